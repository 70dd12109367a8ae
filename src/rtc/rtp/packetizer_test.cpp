#include "rtc/rtp/packetizer.h"

#include <gtest/gtest.h>

#include <optional>

#include "rtc/rtp/h264_packetizer.h"
#include "rtc/rtp/test_frames.h"

namespace qv::rtc::rtp {
namespace {

using testing::AnnexB;
using testing::Bytes;
using testing::MakeNal;

TEST(SplitAnnexBTest, FindsNalUnits) {
  const struct {
    const char* name;
    Bytes stream;
    std::optional<std::vector<Bytes>> want;  // nullopt: refused
  } kCases[] = {
      {"empty", {}, std::vector<Bytes>{}},
      {"zeros only", {0, 0, 0}, std::vector<Bytes>{}},
      {"4-byte start code", {0, 0, 0, 1, 0x41, 2}, std::vector<Bytes>{{0x41, 2}}},
      {"3-byte start code", {0, 0, 1, 0x41, 2}, std::vector<Bytes>{{0x41, 2}}},
      {"mixed, trailing zeros dropped",
       {0, 0, 1, 0x67, 0, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 0, 0},
       std::vector<Bytes>{{0x67}, {0x68, 3}, {0x65}}},
      {"zero inside a unit kept",
       {0, 0, 1, 0x41, 0, 2, 0, 0, 3, 9},
       std::vector<Bytes>{{0x41, 0, 2, 0, 0, 3, 9}}},
      {"empty units dropped", {0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0x41}, std::vector<Bytes>{{0x41}}},
      {"start code at the very end", {0, 0, 1, 0x41, 0, 0, 1}, std::vector<Bytes>{{0x41}}},
      {"no start code", {0x41, 2, 3}, std::nullopt},
      {"junk before the start code", {0, 5, 0, 0, 1, 0x41}, std::nullopt},
      {"00 00 02 is not a start code", {0, 0, 2, 0x41}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = SplitAnnexB(c.stream);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    std::vector<Bytes> nals;
    for (auto nal : *got) nals.emplace_back(nal.begin(), nal.end());
    EXPECT_EQ(nals, *c.want);
  }
}

class FrameOverRtpTest : public ::testing::Test {
 protected:
  // A key frame of three packets after the STAP-A: sequence numbers start
  // just below the wrap.
  void SetUp() override {
    nals_ = {MakeNal({0x67}, 12), MakeNal({0x68}, 4), MakeNal({0x65}, 2500)};
    auto payloads = H264Packetizer().Packetize(AnnexB(nals_), 1000);
    ASSERT_TRUE(payloads);
    uint16_t next = 65534;
    packets_ = WrapPayloads(std::move(*payloads), {0x11223344, 102}, 90000, next);
    EXPECT_EQ(next, static_cast<uint16_t>(65534 + packets_.size()));
  }

  std::vector<Bytes> nals_;
  std::vector<RtpPacket> packets_;
};

TEST_F(FrameOverRtpTest, WrapsPayloadsForOneStream) {
  ASSERT_EQ(packets_.size(), 4u);
  const uint16_t kWantSeq[] = {65534, 65535, 0, 1};
  for (std::size_t i = 0; i < packets_.size(); ++i) {
    const RtpHeader& h = packets_[i].header;
    EXPECT_EQ(h.sequence_number, kWantSeq[i]);
    EXPECT_EQ(h.ssrc, 0x11223344u);
    EXPECT_EQ(h.payload_type, 102);
    EXPECT_EQ(h.timestamp, 90000u);
    EXPECT_EQ(h.marker, i == 3);
  }
  // Through the wire and back.
  std::vector<RtpPacket> received;
  for (const auto& p : packets_) {
    auto bytes = SerializeRtp(p);
    ASSERT_TRUE(bytes);
    auto parsed = ParseRtpPacket(*bytes);
    ASSERT_TRUE(parsed);
    received.push_back(std::move(*parsed));
  }
  auto frame = DepacketizeFrame(received, H264Depacketizer());
  ASSERT_TRUE(frame) << frame.error().Text();
  EXPECT_EQ(*frame, testing::Normalized(nals_));
}

TEST_F(FrameOverRtpTest, RefusesIncompleteFrames) {
  auto without = [&](std::size_t i) {
    auto copy = packets_;
    copy.erase(copy.begin() + static_cast<std::ptrdiff_t>(i));
    return copy;
  };
  auto changed = [&](std::size_t i, auto change) {
    auto copy = packets_;
    change(copy[i].header);
    return copy;
  };
  const struct {
    const char* name;
    std::vector<RtpPacket> packets;
  } kCases[] = {
      {"none", {}},
      // A middle FU-A fragment leaves a well-formed FU run; only the
      // sequence numbers tell.
      {"middle fragment lost", without(2)},
      {"last packet lost", without(3)},
      {"reordered",
       [&] {
         auto copy = packets_;
         std::swap(copy[1], copy[2]);
         return copy;
       }()},
      {"marker inside", changed(1, [](RtpHeader& h) { h.marker = true; })},
      {"other timestamp", changed(2, [](RtpHeader& h) { h.timestamp += 3000; })},
      {"other SSRC", changed(2, [](RtpHeader& h) { h.ssrc ^= 1; })},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DepacketizeFrame(c.packets, H264Depacketizer()));
  }
  // The middle loss really is invisible to the payload layer alone.
  const auto lossy = without(2);
  std::vector<std::span<const uint8_t>> payloads;
  for (const auto& p : lossy) payloads.emplace_back(p.payload);
  EXPECT_TRUE(H264Depacketizer().Depacketize(payloads));
}

}  // namespace
}  // namespace qv::rtc::rtp
