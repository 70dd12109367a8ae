#include "rtc/rtcp/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rtc/rtcp/test_util.h"
#include "rtc/rtcp/writer.h"

namespace qv::rtc::rtcp {
namespace {

using testing::Bytes;
using testing::Concat;

// One packet with a correct length field for `content` (a whole number of
// words); `first` is the first header byte (version, padding, count).
std::vector<uint8_t> Pkt(int first, int type, std::vector<uint8_t> content) {
  const size_t words = content.size() / 4;
  auto out = Bytes({first, type, static_cast<int>(words >> 8), static_cast<int>(words & 0xFF)});
  return Concat(out, content);
}

const std::vector<uint8_t> kPli = Pkt(0x81, 206, Bytes({0, 0, 0, 1, 0, 0, 0, 2}));

// A receiver's compound as a browser sends it: RR with one block, SDES with
// its 16-character CNAME, REMB; laid out by hand.
const std::vector<uint8_t> kBrowserCompound = Bytes({
    0x81, 0xC9, 0x00, 0x07,  // RR, one block
    0x00, 0x00, 0x00, 0x01,  // sender SSRC
    0x3A, 0x4B, 0x5C, 0x6D,  // source
    0x0C, 0x00, 0x00, 0x2A,  // fraction 12/256, 42 lost
    0x00, 0x01, 0x13, 0x88,  // cycle 1, highest 5000
    0x00, 0x00, 0x00, 0x5A,  // jitter 90
    0xB7, 0x05, 0x20, 0x00,  // LSR
    0x00, 0x05, 0x40, 0x00,  // DLSR 5.25 s
    0x81, 0xCA, 0x00, 0x06,  // SDES, one chunk
    0x00, 0x00, 0x00, 0x01,  //
    0x01, 0x10, 'J',  'q',  'C', 'k', 'H', 'h', 'Q',  '5',
    'Q',  '/',  'S',  'X',  'C', 's', 'V', '0', 0x00, 0x00,  // end item, null
    0x8F, 0xCE, 0x00, 0x05,                                  // PSFB application layer
    0x00, 0x00, 0x00, 0x01,                                  //
    0x00, 0x00, 0x00, 0x00,                                  //
    'R',  'E',  'M',  'B',                                   //
    0x01, 0x0B, 0xD0, 0x90,                                  // 1 SSRC, 0x3D090 << 2 = 1000000
    0x3A, 0x4B, 0x5C, 0x6D,
});

TEST(ReaderTest, ReadsABrowserCompound) {
  auto parsed = ParseCompound(kBrowserCompound);
  ASSERT_FALSE(parsed.error) << parsed.error->Text();
  ASSERT_EQ(parsed.packets.size(), 3u);
  const auto& rr = std::get<ReceiverReport>(parsed.packets[0]);
  EXPECT_EQ(rr.sender_ssrc, 1u);
  ASSERT_EQ(rr.report_blocks.size(), 1u);
  const ReportBlock want{.ssrc = 0x3A4B5C6D,
                         .fraction_lost = 12,
                         .cumulative_lost = 42,
                         .extended_highest_sequence = 0x11388,
                         .jitter = 90,
                         .last_sr = 0xB7052000,
                         .delay_since_last_sr = 0x54000};
  EXPECT_EQ(rr.report_blocks[0], want);
  EXPECT_EQ(std::get<SourceDescription>(parsed.packets[1]),
            (SourceDescription{.chunks = {{1, "JqCkHhQ5Q/SXCsV0"}}}));
  EXPECT_EQ(std::get<Remb>(parsed.packets[2]),
            (Remb{.sender_ssrc = 1, .bitrate_bps = 1000000, .ssrcs = {0x3A4B5C6D}}));
}

TEST(ReaderTest, SkipsWhatItDoesNotReadByItsLength) {
  const auto datagram = Concat(
      Concat(Concat(Pkt(0x80, 207, Bytes({0, 0, 0, 1, 5, 0, 0, 1, 0, 0, 0, 0})),           // XR
                    Pkt(0x81, 204, Bytes({0, 0, 0, 1, 'n', 'a', 'm', 'e', 1, 2, 3, 4}))),  // APP
             Concat(Pkt(0x8F, 206, Bytes({0, 0, 0, 1, 0, 0, 0, 0, 'X', 'Y', 'Z', 'W'})),   // ALFB
                    Pkt(0x83, 205, Bytes({0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0})))),         // TMMBR
      Concat(Pkt(0x82, 206, Bytes({0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0})),                  // SLI
             kPli));
  auto parsed = ParseCompound(datagram);
  ASSERT_FALSE(parsed.error) << parsed.error->Text();
  EXPECT_EQ(parsed.skipped, 5u);
  ASSERT_EQ(parsed.packets.size(), 1u);
  EXPECT_EQ(std::get<Pli>(parsed.packets[0]), (Pli{.sender_ssrc = 1, .media_ssrc = 2}));
}

TEST(ReaderTest, PassesOverSdesItemsAndReportExtensions) {
  // SDES: a TOOL item before the CNAME, a NOTE after it. SR: four bytes of
  // profile-specific extension after its block.
  const auto sdes = Pkt(
      0x81, 202, Bytes({0, 0, 0, 5, 6, 2, 't', 'l', 1, 3, 'c', 'n', 'm', 7, 1, 'n', 0, 0, 0, 0}));
  std::vector<uint8_t> sr_content =
      Bytes({0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6});
  const std::vector<uint8_t> block =
      Bytes({0, 0, 0, 9, 1, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6});
  sr_content = Concat(Concat(sr_content, block), Bytes({0xEE, 0xEE, 0xEE, 0xEE}));
  auto parsed = ParseCompound(Concat(Pkt(0x81, 200, sr_content), sdes));
  ASSERT_FALSE(parsed.error) << parsed.error->Text();
  ASSERT_EQ(parsed.packets.size(), 2u);
  const auto& sr = std::get<SenderReport>(parsed.packets[0]);
  EXPECT_EQ(sr.ntp_time, 0x0000000200000003u);
  ASSERT_EQ(sr.report_blocks.size(), 1u);
  EXPECT_EQ(sr.report_blocks[0].cumulative_lost, 2);
  EXPECT_EQ(sr.report_blocks[0].delay_since_last_sr, 6u);
  EXPECT_EQ(std::get<SourceDescription>(parsed.packets[1]),
            (SourceDescription{.chunks = {{5, "cnm"}}}));
}

TEST(ReaderTest, PaddingBitRemovesItsCount) {
  // BYE with a reason, padded by four bytes marked with the padding bit.
  const auto bye = Pkt(0xA1, 203, Bytes({0, 0, 0, 7, 2, 'o', 'k', 0, 0, 0, 0, 4}));
  auto parsed = ParseCompound(bye);
  ASSERT_FALSE(parsed.error) << parsed.error->Text();
  ASSERT_EQ(parsed.packets.size(), 1u);
  EXPECT_EQ(std::get<Bye>(parsed.packets[0]), (Bye{.ssrcs = {7}, .reason = "ok"}));
}

struct MalformedCase {
  const char* name;
  std::vector<uint8_t> in;
  size_t kept;   // packets still read
  bool framing;  // ErrTruncated: reading stopped at the bad header
};

TEST(ReaderTest, MalformedInput) {
  const auto rr = Pkt(0x80, 201, Bytes({0, 0, 0, 9}));
  const MalformedCase kCases[] = {
      {"empty datagram", {}, 0, true},
      {"three bytes", Bytes({0x80, 201, 0}), 0, true},
      {"version 1", Bytes({0x41, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}), 0, false},
      {"version 0 after a PLI", Concat(kPli, Bytes({0x01, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2})), 1,
       false},
      {"length one word past the end", Bytes({0x81, 206, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2}), 0, true},
      {"length 65535 after an RR", Concat(rr, Bytes({0x81, 206, 0xFF, 0xFF, 0, 0, 0, 1})), 1, true},
      {"two stray bytes after a PLI", Concat(kPli, Bytes({0x80, 0})), 1, true},
      {"zero-length RR, then a PLI", Concat(Bytes({0x80, 201, 0, 0}), kPli), 1, false},
      {"zero-length SR", Bytes({0x80, 200, 0, 0}), 0, false},
      {"zero-length PLI", Bytes({0x81, 206, 0, 0}), 0, false},
      {"zero-length transport feedback", Bytes({0x8F, 205, 0, 0}), 0, false},
      {"SR counting 2 blocks, room for 1",
       Pkt(0x82, 200, Concat(std::vector<uint8_t>(24, 0), std::vector<uint8_t>(24, 0))), 0, false},
      {"RR counting 31 blocks, none there", Pkt(0x9F, 201, Bytes({0, 0, 0, 1})), 0, false},
      {"SDES counting 2 chunks, one there", Pkt(0x82, 202, Bytes({0, 0, 0, 1, 1, 1, 'a', 0})), 0,
       false},
      {"SDES item longer than the packet", Pkt(0x81, 202, Bytes({0, 0, 0, 1, 1, 200, 'a', 'b'})), 0,
       false},
      {"SDES chunk without its end item", Pkt(0x81, 202, Bytes({0, 0, 0, 1, 1, 2, 'a', 'b'})), 0,
       false},
      {"BYE counting 5 sources, one there", Pkt(0x85, 203, Bytes({0, 0, 0, 1})), 0, false},
      {"BYE reason longer than the packet", Pkt(0x81, 203, Bytes({0, 0, 0, 1, 9, 'a', 'b', 'c'})),
       0, false},
      {"NACK without entries", Pkt(0x81, 205, Bytes({0, 0, 0, 1, 0, 0, 0, 2})), 0, false},
      {"FIR entry cut in half", Pkt(0x84, 206, Bytes({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5})), 0,
       false},
      {"REMB counting 5 SSRCs, one there",
       Pkt(0x8F, 206, Bytes({0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 5, 0, 0, 1, 0, 0, 0, 9})),
       0, false},
      {"REMB without its bitrate",
       Pkt(0x8F, 206, Bytes({0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B'})), 0, false},
      {"REMB bitrate past 64 bits",
       Pkt(0x8F, 206, Bytes({0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 0, 0xFF, 0xFF, 0xFF})), 0,
       false},
      {"transport feedback counting 1000 statuses, one chunk",
       Pkt(0x8F, 205,
           Bytes({0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0x03, 0xE8, 0, 0, 0, 0, 0x80, 0x01, 1, 0})),
       0, false},
      {"padding count 0", Concat(Pkt(0xA1, 206, Bytes({0, 0, 0, 1, 0, 0, 0, 0})), kPli), 1, false},
      {"padding count past the content", Pkt(0xA1, 206, Bytes({0, 0, 0, 1, 0, 0, 0, 9})), 0, false},
      {"padding bit on a bare header", Bytes({0xA0, 201, 0, 0}), 0, false},
      {"padding eats the PLI's SSRCs", Pkt(0xA1, 206, Bytes({0, 0, 0, 1, 0, 0, 0, 8})), 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseCompound(c.in);
    ASSERT_TRUE(parsed.error.has_value());
    EXPECT_TRUE(Is(*parsed.error, ErrMalformed())) << parsed.error->Text();
    EXPECT_EQ(Is(*parsed.error, ErrTruncated()), c.framing) << parsed.error->Text();
    EXPECT_EQ(parsed.packets.size(), c.kept) << parsed.error->Text();
  }
}

TEST(ReaderTest, ErrorsOfSeveralPacketsAreAllReported) {
  const auto datagram = Concat(Concat(Bytes({0x80, 200, 0, 0}), kPli), Bytes({0x85, 203, 0, 0}));
  auto parsed = ParseCompound(datagram);
  ASSERT_TRUE(parsed.error.has_value());
  EXPECT_EQ(parsed.packets.size(), 1u);
  EXPECT_NE(parsed.error->Text().find("packet 1 (type 200)"), std::string::npos)
      << parsed.error->Text();
  EXPECT_NE(parsed.error->Text().find("packet 3 (type 203)"), std::string::npos)
      << parsed.error->Text();
}

// A NACK whose every entry asks for 17 packets, filling a 1500-byte datagram.
std::vector<uint8_t> NackFlood(size_t entries) {
  std::vector<uint8_t> content = Bytes({0, 0, 0, 1, 0, 0, 0, 2});
  for (size_t i = 0; i < entries; ++i) {
    const auto pid = static_cast<uint16_t>(i * 17);
    content.insert(content.end(),
                   {static_cast<uint8_t>(pid >> 8), static_cast<uint8_t>(pid), 0xFF, 0xFF});
  }
  return Pkt(0x81, 205, content);
}

TEST(ReaderTest, NackFloodsAreCapped) {
  const struct {
    const char* name;
    std::vector<uint8_t> in;
    size_t cap;
    std::vector<size_t> sizes;  // numbers kept per NACK
    std::vector<bool> capped;
  } kCases[] = {
      {"one packet under the cap", NackFlood(4), 1024, {68}, {false}},
      {"one datagram-sized packet", NackFlood(370), 1024, {1024}, {true}},
      {"the cap spans the compound",
       Concat(NackFlood(50), NackFlood(50)),
       1024,
       {850, 174},
       {false, true}},
      {"exactly the cap", NackFlood(2), 34, {34}, {false}},
      {"a cap of zero", NackFlood(1), 0, {0}, {true}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseCompound(c.in, {.max_nack_sequence_numbers = c.cap});
    ASSERT_FALSE(parsed.error) << parsed.error->Text();
    ASSERT_EQ(parsed.packets.size(), c.sizes.size());
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      const auto& nack = std::get<Nack>(parsed.packets[i]);
      EXPECT_EQ(nack.sequence_numbers.size(), c.sizes[i]);
      EXPECT_EQ(nack.capped, c.capped[i]);
      // Each flood starts at 0; entries follow on by 17, so the numbers run on.
      for (size_t k = 0; k < nack.sequence_numbers.size(); ++k) {
        ASSERT_EQ(nack.sequence_numbers[k], static_cast<uint16_t>(k));
      }
    }
  }
}

// A feedback that reports `count` lost packets in run-length chunks: 8191
// statuses for every two bytes.
std::vector<uint8_t> LostRun(int count) {
  std::vector<uint8_t> content =
      Bytes({0, 0, 0, 1, 0, 0, 0, 2, 0, 0, count >> 8, count & 0xFF, 0, 0, 0, 0});
  for (int left = count; left > 0; left -= 8191) {
    const int run = std::min(left, 8191);
    content.insert(content.end(), {static_cast<uint8_t>(run >> 8), static_cast<uint8_t>(run)});
  }
  while (content.size() % 4 != 0) content.push_back(0);
  return Pkt(0x8F, 205, content);
}

TEST(ReaderTest, TransportFeedbackStatusesAreBudgetedPerDatagram) {
  const struct {
    const char* name;
    std::vector<uint8_t> in;
    size_t budget;
    size_t kept;
    bool refused;
  } kCases[] = {
      {"one feedback within", LostRun(16384), 16384, 1, false},
      {"one feedback past", LostRun(16385), 16384, 0, true},
      {"the second of two overdraws", Concat(LostRun(10000), LostRun(10000)), 16384, 1, true},
      {"two that fit together", Concat(LostRun(8192), LostRun(8192)), 16384, 2, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseCompound(c.in, {.max_twcc_status_count = c.budget});
    EXPECT_EQ(parsed.packets.size(), c.kept);
    ASSERT_EQ(parsed.error.has_value(), c.refused);
    if (c.refused) {
      EXPECT_TRUE(Is(*parsed.error, ErrMalformed())) << parsed.error->Text();
    }
  }
}

TEST(ReaderTest, NackExpandsPidAndBitmask) {
  // PID 65535 with BLP bits 0 and 15: 65535, 0 (wrapped) and 15.
  auto parsed =
      ParseCompound(Pkt(0x81, 205, Bytes({0, 0, 0, 1, 0, 0, 0, 2, 0xFF, 0xFF, 0x80, 0x01})));
  ASSERT_FALSE(parsed.error);
  ASSERT_EQ(parsed.packets.size(), 1u);
  EXPECT_EQ(std::get<Nack>(parsed.packets[0]).sequence_numbers,
            (std::vector<uint16_t>{65535, 0, 15}));
}

}  // namespace
}  // namespace qv::rtc::rtcp
