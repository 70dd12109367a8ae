#include "rtc/rtp/h264_packetizer.h"

#include <gtest/gtest.h>

#include "rtc/rtp/test_frames.h"

namespace qv::rtc::rtp {
namespace {

using testing::AnnexB;
using testing::Bytes;
using testing::ExpectWellFormed;
using testing::MakeNal;
using testing::Normalized;
using testing::Views;

constexpr std::size_t kMtu = 1200;

TEST(H264PacketizerTest, RoundTripsFrames) {
  std::vector<Bytes> many_small;
  for (uint32_t i = 0; i < 200; ++i) many_small.push_back(MakeNal({0x41}, 40, i));
  const struct {
    const char* name;
    std::vector<Bytes> nals;
    std::size_t max;
    std::size_t want_packets;
  } kCases[] = {
      {"tiny slice", {MakeNal({0x41}, 20)}, kMtu, 1},
      {"one-byte NAL (end of sequence)", {{0x0a}}, kMtu, 1},
      {"NAL exactly the payload size", {MakeNal({0x41}, kMtu)}, kMtu, 1},
      {"NAL one byte over", {MakeNal({0x65}, kMtu + 1)}, kMtu, 2},
      // SPS + PPS + SEI share a STAP-A; the IDR is 59999 bytes after its
      // header, 1198 per FU-A.
      {"key frame with parameter sets",
       {MakeNal({0x67, 0x64, 0x00, 0x28}, 25), MakeNal({0x68}, 5), MakeNal({0x06}, 600),
        MakeNal({0x65}, 60000)},
       kMtu,
       1 + 51},
      // 28 units of 40 bytes (+2 size) fit behind the STAP-A header.
      {"many small NALs", many_small, kMtu, 8},
      {"AUD kept", {{0x09, 0xf0}, MakeNal({0x41}, 3000)}, kMtu, 4},
      {"smallest payload size", {MakeNal({0x65}, 50)}, 3, 49},
  };
  for (const auto& c : kCases) {
    for (bool mixed : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.name << (mixed ? ", mixed start codes" : ""));
      H264Packetizer packetizer;
      auto payloads = packetizer.Packetize(AnnexB(c.nals, mixed), c.max);
      ASSERT_TRUE(payloads) << payloads.error().Text();
      ExpectWellFormed(*payloads, c.max);
      EXPECT_EQ(payloads->size(), c.want_packets);
      auto frame = H264Depacketizer().Depacketize(Views(*payloads));
      ASSERT_TRUE(frame) << frame.error().Text();
      EXPECT_EQ(*frame, Normalized(c.nals));
    }
  }
}

TEST(H264PacketizerTest, DropsOnlyEmptyNals) {
  // Empty NAL units between start codes, a leading zero byte and trailing
  // zeros after the last unit.
  const Bytes stream = {0, 0, 0,    0,    1, 0x09, 0xf0, 0, 0, 1, 0,
                        0, 1, 0x41, 0xaa, 0, 0,    0,    0, 1, 0, 0};
  auto payloads = H264Packetizer().Packetize(stream, kMtu);
  ASSERT_TRUE(payloads) << payloads.error().Text();
  auto frame = H264Depacketizer().Depacketize(Views(*payloads));
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, Normalized({{0x09, 0xf0}, {0x41, 0xaa}}));
}

TEST(H264PacketizerTest, StapAHeaderCarriesTheHighestNri) {
  auto payloads = H264Packetizer().Packetize(AnnexB({{0x06, 0xaa}, {0x41, 0xbb, 0xcc}}), kMtu);
  ASSERT_TRUE(payloads);
  ASSERT_EQ(payloads->size(), 1u);
  EXPECT_EQ((*payloads)[0].data, (Bytes{0x58, 0, 2, 0x06, 0xaa, 0, 3, 0x41, 0xbb, 0xcc}));

  auto forbidden = H264Packetizer().Packetize(AnnexB({{0x86, 0xaa}, {0x61, 0xbb}}), kMtu);
  ASSERT_TRUE(forbidden);
  EXPECT_EQ((*forbidden)[0].data[0], 0x80 | 0x60 | kH264StapA);
}

TEST(H264PacketizerTest, AggregatesOnlyWhatFits) {
  constexpr std::size_t kMax = 100;
  // STAP-A: 1 + (2 + 10) + (2 + second).
  const struct {
    std::size_t second;
    std::size_t want_packets;
  } kCases[] = {{85, 1}, {86, 2}, {100, 2}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.second);
    auto payloads =
        H264Packetizer().Packetize(AnnexB({MakeNal({0x67}, 10), MakeNal({0x68}, c.second)}), kMax);
    ASSERT_TRUE(payloads);
    ExpectWellFormed(*payloads, kMax);
    ASSERT_EQ(payloads->size(), c.want_packets);
    const uint8_t first_type = (*payloads)[0].data[0] & 0x1f;
    EXPECT_EQ(first_type, c.want_packets == 1 ? kH264StapA : 7);
  }
}

TEST(H264PacketizerTest, AggregatesOnlyWhatItsSizeFieldsCanSay) {
  // A payload size far above any MTU: a unit over 65535 bytes cannot be
  // described in a STAP-A and goes alone.
  const std::vector<Bytes> nals = {MakeNal({0x65}, 70000), MakeNal({0x41}, 10),
                                   MakeNal({0x41}, 10)};
  auto payloads = H264Packetizer().Packetize(AnnexB(nals), 200000);
  ASSERT_TRUE(payloads);
  ASSERT_EQ(payloads->size(), 2u);
  EXPECT_EQ((*payloads)[0].data.size(), 70000u);
  EXPECT_EQ((*payloads)[1].data[0] & 0x1f, kH264StapA);
  auto frame = H264Depacketizer().Depacketize(Views(*payloads));
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, Normalized(nals));
}

TEST(H264PacketizerTest, FragmentsAtFuABoundaries) {
  constexpr std::size_t kMax = 100;
  constexpr std::size_t kRoom = kMax - 2;  // after FU indicator and header
  const struct {
    std::size_t nal_size;
    std::size_t want_fragments;
  } kCases[] = {{kMax + 1, 2}, {2 * kRoom + 1, 2}, {2 * kRoom + 2, 3}, {10 * kRoom + 1, 10}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.nal_size);
    const Bytes nal = MakeNal({0x65}, c.nal_size);  // NRI 3, IDR
    auto payloads = H264Packetizer().Packetize(AnnexB({nal}), kMax);
    ASSERT_TRUE(payloads);
    ExpectWellFormed(*payloads, kMax);
    ASSERT_EQ(payloads->size(), c.want_fragments);
    std::size_t smallest = kMax, largest = 0;
    for (std::size_t i = 0; i < payloads->size(); ++i) {
      const Bytes& p = (*payloads)[i].data;
      EXPECT_EQ(p[0], 0x60 | kH264FuA);
      const uint8_t want_header =
          (i == 0 ? 0x80 : 0) | (i + 1 == payloads->size() ? 0x40 : 0) | 0x05;
      EXPECT_EQ(p[1], want_header) << "fragment " << i;
      smallest = std::min(smallest, p.size());
      largest = std::max(largest, p.size());
    }
    EXPECT_LE(largest - smallest, 1u) << "fragments are not balanced";
  }
}

TEST(H264PacketizerTest, RefusesInputItCannotSend) {
  const struct {
    const char* name;
    Bytes frame;
    std::size_t max;
  } kCases[] = {
      {"empty", {}, kMtu},
      {"only zeros", {0, 0, 0, 0}, kMtu},
      {"only start codes", {0, 0, 1, 0, 0, 0, 1}, kMtu},
      {"no start code", {0x41, 1, 2, 3}, kMtu},
      {"garbage before the start code", {7, 0, 0, 1, 0x41, 1}, kMtu},
      {"NAL type 24 in the input", AnnexB({{0x78, 1, 2}}), kMtu},
      {"NAL type 28 in the input", AnnexB({{0x7c, 1, 2}}), kMtu},
      {"NAL type 0 in the input", AnnexB({{0x00, 1, 2}}), kMtu},
      {"payload size 2", AnnexB({{0x41, 1}}), 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(H264Packetizer().Packetize(c.frame, c.max));
  }
}

TEST(H264DepacketizerTest, RefusesBrokenFrames) {
  const struct {
    const char* name;
    std::vector<Bytes> payloads;
  } kCases[] = {
      {"no payloads", {}},
      {"empty payload", {{}}},
      {"FU-A start without end", {{0x7c, 0x85, 1}}},
      {"FU-A end without start", {{0x7c, 0x45, 1}}},
      {"FU-A middle alone", {{0x7c, 0x05, 1}}},
      {"FU-A start then a single NAL", {{0x7c, 0x85, 1}, {0x41, 1}}},
      {"FU-A start twice", {{0x7c, 0x85, 1}, {0x7c, 0x85, 1}, {0x7c, 0x45, 1}}},
      {"FU-A start and end in one", {{0x7c, 0xc5, 1}}},
      {"FU-A without data", {{0x7c, 0x85}, {0x7c, 0x45, 1}}},
      {"FU-A type changes", {{0x7c, 0x85, 1}, {0x7c, 0x41, 1}}},
      {"STAP-A empty", {{0x78}}},
      {"STAP-A size past the end", {{0x78, 0, 5, 0x41, 1}}},
      {"STAP-A unit of size 0", {{0x78, 0, 0}}},
      {"STAP-A size cut in half", {{0x78, 0, 2, 0x41, 1, 0}}},
      {"STAP-B", {{0x79, 0, 0, 0, 2, 0x41, 1}}},
      {"MTAP16", {{0x7a, 0, 0, 0, 2, 0x41, 1}}},
      {"MTAP24", {{0x7b, 0, 0, 0, 2, 0x41, 1}}},
      {"FU-B", {{0x7d, 0x85, 0, 0, 1}}},
      {"type 0", {{0x00, 1}}},
      {"type 30", {{0x1e, 1}}},
      {"type 31", {{0x1f, 1}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto frame = H264Depacketizer().Depacketize(Views(c.payloads));
    EXPECT_FALSE(frame);
    if (!frame) {
      EXPECT_EQ(frame.error().Text().rfind("h264: ", 0), 0u) << frame.error().Text();
    }
  }
}

}  // namespace
}  // namespace qv::rtc::rtp
