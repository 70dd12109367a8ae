#include "rtc/rtp/h265_packetizer.h"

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

constexpr std::size_t kH265Mtu = 1200;

// NAL unit headers: type in bits 1..6 of the first byte, layer id 0, TID 1.
Bytes Vps() { return MakeNal({0x40, 0x01}, 24); }
Bytes Sps() { return MakeNal({0x42, 0x01}, 40); }
Bytes Pps() { return MakeNal({0x44, 0x01}, 8); }

TEST(H265PacketizerTest, RoundTripsFrames) {
  std::vector<Bytes> many_small;
  for (uint32_t i = 0; i < 150; ++i) many_small.push_back(MakeNal({0x02, 0x01}, 60, i));
  const struct {
    const char* name;
    std::vector<Bytes> nals;
    std::size_t max;
    std::size_t want_packets;
  } kCases[] = {
      {"tiny slice", {MakeNal({0x02, 0x01}, 20)}, kH265Mtu, 1},
      {"NAL exactly the payload size", {MakeNal({0x02, 0x01}, kH265Mtu)}, kH265Mtu, 1},
      {"NAL one byte over", {MakeNal({0x26, 0x01}, kH265Mtu + 1)}, kH265Mtu, 2},
      // VPS + SPS + PPS in one AP; the IDR's 79998 bytes after its header go
      // 1197 per FU.
      {"key frame with parameter sets",
       {Vps(), Sps(), Pps(), MakeNal({0x26, 0x01}, 80000)},
       kH265Mtu,
       1 + 67},
      // 2 + 19 × 62 = 1180.
      {"many small NALs", many_small, kH265Mtu, 8},
      {"smallest payload size", {MakeNal({0x26, 0x01}, 12)}, 4, 10},
  };
  for (const auto& c : kCases) {
    for (bool mixed : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.name << (mixed ? ", mixed start codes" : ""));
      H265Packetizer packetizer;
      auto payloads = packetizer.Packetize(AnnexB(c.nals, mixed), c.max);
      ASSERT_TRUE(payloads) << payloads.error().Text();
      ExpectWellFormed(*payloads, c.max);
      EXPECT_EQ(payloads->size(), c.want_packets);
      auto frame = H265Depacketizer().Depacketize(Views(*payloads));
      ASSERT_TRUE(frame) << frame.error().Text();
      EXPECT_EQ(*frame, Normalized(c.nals));
    }
  }
}

TEST(H265PacketizerTest, ApHeaderTakesLowestLayerAndTid) {
  // Layer 1 TID 2, then layer 0 TID 3 with the F bit.
  const Bytes a = {0x03, 0x0a, 0xaa};
  const Bytes b = {0x82, 0x03, 0xbb};
  auto payloads = H265Packetizer().Packetize(AnnexB({a, b}), kH265Mtu);
  ASSERT_TRUE(payloads);
  ASSERT_EQ(payloads->size(), 1u);
  EXPECT_EQ((*payloads)[0].data,
            (Bytes{0x80 | (kH265Ap << 1), 0x02, 0, 3, 0x03, 0x0a, 0xaa, 0, 3, 0x82, 0x03, 0xbb}));
}

TEST(H265PacketizerTest, FuCarriesTheNalHeader) {
  constexpr std::size_t kMax = 100;
  // IDR_W_RADL (19), layer id 1, TID 1.
  const Bytes nal = MakeNal({0x27, 0x01}, 3 * (kMax - 3) + 2);
  auto payloads = H265Packetizer().Packetize(AnnexB({nal}), kMax);
  ASSERT_TRUE(payloads);
  ExpectWellFormed(*payloads, kMax);
  ASSERT_EQ(payloads->size(), 3u);
  const uint8_t want_fu[] = {0x80 | 19, 19, 0x40 | 19};
  for (std::size_t i = 0; i < 3; ++i) {
    const Bytes& p = (*payloads)[i].data;
    EXPECT_EQ(p[0], (kH265Fu << 1) | 0x01) << i;
    EXPECT_EQ(p[1], 0x01) << i;
    EXPECT_EQ(p[2], want_fu[i]) << i;
    EXPECT_EQ(p.size(), kMax) << i;
  }
  auto frame = H265Depacketizer().Depacketize(Views(*payloads));
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, Normalized({nal}));
}

TEST(H265PacketizerTest, RefusesInputItCannotSend) {
  const struct {
    const char* name;
    Bytes frame;
    std::size_t max;
  } kCases[] = {
      {"empty", {}, kH265Mtu},
      {"one-byte NAL", AnnexB({{0x02}}), kH265Mtu},
      {"NAL type 48 in the input", AnnexB({{0x60, 0x01, 1}}), kH265Mtu},
      {"NAL type 63 in the input", AnnexB({{0x7e, 0x01, 1}}), kH265Mtu},
      {"payload size 3", AnnexB({{0x02, 0x01, 1}}), 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(H265Packetizer().Packetize(c.frame, c.max));
  }
}

TEST(H265DepacketizerTest, RefusesBrokenFrames) {
  const uint8_t fu0 = kH265Fu << 1;
  const struct {
    const char* name;
    std::vector<Bytes> payloads;
  } kCases[] = {
      {"no payloads", {}},
      {"one byte", {{0x02}}},
      {"FU start without end", {{fu0, 1, 0x93, 1}}},
      {"FU end without start", {{fu0, 1, 0x53, 1}}},
      {"FU start then single", {{fu0, 1, 0x93, 1}, {0x02, 0x01, 1}}},
      {"FU start and end in one", {{fu0, 1, 0xd3, 1}}},
      {"FU without data", {{fu0, 1, 0x93}, {fu0, 1, 0x53, 1}}},
      {"FU type changes", {{fu0, 1, 0x93, 1}, {fu0, 1, 0x41, 1}}},
      {"AP empty", {{0x60, 0x01}}},
      {"AP unit shorter than a header", {{0x60, 0x01, 0, 1, 0x02}}},
      {"AP size past the end", {{0x60, 0x01, 0, 9, 0x02, 0x01}}},
      {"PACI", {{0x64, 0x01, 0, 0, 0x02, 0x01}}},
      {"type 63", {{0x7e, 0x01, 1}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto frame = H265Depacketizer().Depacketize(Views(c.payloads));
    EXPECT_FALSE(frame);
    if (!frame) {
      EXPECT_EQ(frame.error().Text().rfind("h265: ", 0), 0u) << frame.error().Text();
    }
  }
}

}  // namespace
}  // namespace qv::rtc::rtp
