// The fuzz entry points' bodies, built into the ordinary tests and fed a
// table of nasty inputs; they abort when what parses does not round-trip.
#define QV_RTCP_FUZZ_NO_ENTRY_POINT
#include <gtest/gtest.h>

#include <vector>

#include "rtc/rtcp/rtcp_fuzz.cc"
#include "rtc/rtcp/test_util.h"
#include "rtc/rtcp/twcc_fuzz.cc"

namespace qv::rtc::rtcp {
namespace {

using std::chrono::microseconds;
using testing::Bytes;
using testing::Concat;

// The content of a feedback with `count` statuses and then `tail`.
std::vector<uint8_t> TwccContent(int count, std::vector<uint8_t> tail) {
  return Concat(
      Bytes({0, 0, 0, 1, 0, 0, 0, 2, 0xFF, 0xF0, count >> 8, count & 0xFF, 0x80, 0, 0, 9}), tail);
}

TEST(FuzzTest, NastyCompoundsPassTheEntryPoint) {
  std::vector<uint8_t> nack_flood = Bytes({0x81, 205, 0x01, 0x00, 0, 0, 0, 1, 0, 0, 0, 2});
  for (int i = 0; i < 255; ++i) nack_flood.insert(nack_flood.end(), {0, 0, 0xFF, 0xFF});
  std::vector<Packet> packets = {
      SenderReport{.sender_ssrc = 1,
                   .ntp_time = 2,
                   .rtp_timestamp = 3,
                   .packet_count = 4,
                   .octet_count = 5,
                   .report_blocks = {ReportBlock{.ssrc = 9,
                                                 .fraction_lost = 1,
                                                 .cumulative_lost = -3,
                                                 .extended_highest_sequence = 4,
                                                 .jitter = 5,
                                                 .last_sr = 6,
                                                 .delay_since_last_sr = 7}}},
      SourceDescription{.chunks = {{1, "cname"}}},
      Nack{.sender_ssrc = 1,
           .media_ssrc = 2,
           .sequence_numbers = {3, 1, 2, 2, 40000},
           .capped = false},
      *BuildTransportFeedback({}, {{{5, microseconds(0)}, {9, microseconds(-100000)}}}),
  };
  const std::vector<uint8_t> kCases[] = {
      {},
      Bytes({0x80}),
      Bytes({0xFF, 0xFF, 0xFF, 0xFF}),
      Bytes({0x80, 201, 0xFF, 0xFF}),
      Bytes({0xBF, 200, 0, 0}),
      Bytes({0x9F, 202, 0, 1, 0, 0, 0, 1}),
      Bytes({0x81, 205, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 5, 0, 5}),  // two entries, overlapping
      nack_flood,
      Concat(nack_flood, nack_flood),
      Bytes({0x8F, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 0, 0xB3, 0xFF, 0xFF}),
      Bytes({0x8F, 205, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}),
      *WriteCompound(packets),
      std::vector<uint8_t>(1500, 0x80),
      std::vector<uint8_t>(4096, 0x00),
  };
  for (const auto& in : kCases) {
    EXPECT_EQ(FuzzCompound(in.data(), in.size()), 0);
  }
}

TEST(FuzzTest, NastyTransportFeedbackPassesTheEntryPoint) {
  std::vector<uint8_t> run_of_runs;
  for (int i = 0; i < 8; ++i) run_of_runs.insert(run_of_runs.end(), {0x1F, 0xFF});
  const std::vector<uint8_t> kCases[] = {
      {},
      TwccContent(0, {}),
      TwccContent(1, Bytes({0x20, 0x01, 0xFF, 0, 0, 0})),
      TwccContent(65535, run_of_runs),
      TwccContent(16384, run_of_runs),
      TwccContent(2, Bytes({0xFF, 0xFF, 0x12, 0x34, 0x56, 0x78})),  // reserved past the count
      TwccContent(7, Bytes({0xD5, 0x55, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})),  // 7 large
      TwccContent(14, Bytes({0xBF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14})),
      TwccContent(3, Bytes({0x40, 0x03, 0x80, 0x00, 0x7F, 0xFF, 0x80, 0x00})),  // large extremes
      TwccContent(20, Bytes({0x00, 0x0A, 0x20, 0x0A, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1})),
      std::vector<uint8_t>(300, 0xFF),
  };
  for (const auto& in : kCases) {
    EXPECT_EQ(FuzzTransportFeedback(in.data(), in.size()), 0);
  }
}

}  // namespace
}  // namespace qv::rtc::rtcp
