#include "rtc/rtcp/report_block.h"

#include <gtest/gtest.h>

#include <optional>

#include "rtc/rtcp/reader.h"
#include "rtc/rtcp/writer.h"

namespace qv::rtc::rtcp {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(NtpTest, ConvertsWallTime) {
  const struct {
    const char* name;
    WallTime t;
    uint64_t ntp;
  } kCases[] = {
      {"Unix epoch", WallTime{}, uint64_t{2208988800} << 32},
      {"half a second later", WallTime{milliseconds(500)},
       (uint64_t{2208988800} << 32) | 0x80000000},
      {"2026-01-01", WallTime{seconds(1767225600)}, uint64_t{1767225600 + 2208988800} << 32},
      {"a quarter second before 1970", WallTime{milliseconds(-250)},
       (uint64_t{2208988799} << 32) | 0xC0000000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToNtp(c.t), c.ntp);
    EXPECT_EQ(FromNtp(c.ntp), c.t);
  }
  // Microseconds survive the trip although 2^32 / 10^6 is not whole.
  for (int64_t us : {1, 7, 999999, 123456789}) {
    const WallTime t{microseconds(1767225600000000 + us)};
    EXPECT_EQ(FromNtp(ToNtp(t)), t) << us;
  }
}

TEST(NtpTest, CompactForm) {
  EXPECT_EQ(CompactNtp(0x1122334455667788), 0x33445566u);
  EXPECT_EQ(CompactNtpToDuration(0x00054000), microseconds(5250000));
  EXPECT_EQ(DurationToCompactNtp(microseconds(5250000)), 0x00054000u);
  EXPECT_EQ(DurationToCompactNtp(microseconds(-5)), 0u);
  EXPECT_EQ(CompactNtpToDuration(1), microseconds(15));  // 15.26 us
}

TEST(RoundTripTimeTest, FromLsrAndDlsr) {
  const struct {
    const char* name;
    uint32_t lsr;
    uint32_t dlsr;
    uint64_t now;
    std::optional<microseconds> want;
  } kCases[] = {
      // RFC 3550 §6.4.1's example: A 46864.500 s, LSR 46853.125 s, DLSR
      // 5.250 s: 6.125 s.
      {"RFC 3550 example", 0xB7052000, 0x00054000, uint64_t{0xB7108000} << 16,
       microseconds(6125000)},
      {"no SR echoed", 0, 0x00054000, uint64_t{0xB7108000} << 16, std::nullopt},
      {"across the 16.16 wrap", 0xFFFF8000, 0x00004000, uint64_t{0x00010000} << 16,
       microseconds(1250000)},
      {"a clock step makes it negative", 0xB7052000, 0x00100000, uint64_t{0xB7108000} << 16,
       microseconds(0)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ReportBlock block{.ssrc = 1,
                      .fraction_lost = 0,
                      .cumulative_lost = 0,
                      .extended_highest_sequence = 0,
                      .jitter = 0,
                      .last_sr = c.lsr,
                      .delay_since_last_sr = c.dlsr};
    EXPECT_EQ(RoundTripTime(block, c.now), c.want);
  }
}

TEST(ReportArithmeticTest, FractionAndCumulativeLoss) {
  const struct {
    int64_t expected, received;
    uint8_t want;
  } kFractions[] = {
      {100, 90, 25},  // 10% = 25.6/256, truncated
      {0, 0, 0},      // nothing expected
      {10, 12, 0},    // duplicates: more arrived than expected
      {1, 0, 255},    // everything lost does not wrap to 0
      {4, 2, 128},
  };
  for (const auto& c : kFractions) {
    EXPECT_EQ(FractionLost(c.expected, c.received), c.want) << c.expected << "/" << c.received;
  }
  EXPECT_EQ(ClampCumulativeLost(0x7FFFFF), 0x7FFFFF);
  EXPECT_EQ(ClampCumulativeLost(0x1000000), 0x7FFFFF);
  EXPECT_EQ(ClampCumulativeLost(-0x800000), -0x800000);
  EXPECT_EQ(ClampCumulativeLost(-0x900000), -0x800000);

  // Out-of-range values written are clamped, not wrapped into the other sign.
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(AppendPacket(ReceiverReport{.sender_ssrc = 1,
                                          .report_blocks = {{.ssrc = 2,
                                                             .fraction_lost = 0,
                                                             .cumulative_lost = 0x1000000,
                                                             .extended_highest_sequence = 0,
                                                             .jitter = 0,
                                                             .last_sr = 0,
                                                             .delay_since_last_sr = 0}}},
                           bytes)
                  .has_value());
  auto parsed = ParseCompound(bytes);
  ASSERT_EQ(parsed.packets.size(), 1u);
  EXPECT_EQ(std::get<ReceiverReport>(parsed.packets[0]).report_blocks[0].cumulative_lost, 0x7FFFFF);
}

class ReceiveStatisticsTest : public ::testing::Test {
 protected:
  // Packets of a 90 kHz source sent every 10 ms, arriving after `transit`.
  void Receive(uint16_t seq, int index, microseconds transit = microseconds(20000)) {
    stats_.OnPacket(seq, static_cast<uint32_t>(1000 + index * 900),
                    microseconds(index * 10000) + transit);
  }
  ReceiveStatistics stats_{90000};
};

TEST_F(ReceiveStatisticsTest, ExtendsSequenceAcrossTheWrap) {
  for (int i = 0; i < 10; ++i) Receive(static_cast<uint16_t>(65530 + i), i);
  EXPECT_EQ(stats_.ExtendedHighestSequence(), 0x10003u);
  EXPECT_EQ(stats_.CumulativeLost(), 0);
  Receive(65535, 5);  // a late duplicate does not move the highest number back
  EXPECT_EQ(stats_.ExtendedHighestSequence(), 0x10003u);
}

TEST_F(ReceiveStatisticsTest, CountsLossPerIntervalAndInTotal) {
  for (int i = 0; i < 10; ++i) {
    if (i != 3 && i != 4) Receive(static_cast<uint16_t>(100 + i), i);
  }
  ReportBlock first = stats_.MakeReportBlock(77, 0);
  EXPECT_EQ(first.ssrc, 77u);
  EXPECT_EQ(first.cumulative_lost, 2);
  EXPECT_EQ(first.fraction_lost, 51);  // 2/10 * 256
  EXPECT_EQ(first.extended_highest_sequence, 109u);
  for (int i = 10; i < 20; ++i) Receive(static_cast<uint16_t>(100 + i), i);
  ReportBlock second = stats_.MakeReportBlock(77, 0);
  EXPECT_EQ(second.fraction_lost, 0);
  EXPECT_EQ(second.cumulative_lost, 2);
  // A late arrival of a lost packet makes the total go down; duplicates may
  // push it below zero, which the signed field carries.
  Receive(103, 3);
  Receive(104, 4);
  Receive(104, 4);
  Receive(104, 4);
  EXPECT_EQ(stats_.CumulativeLost(), -2);
  EXPECT_EQ(stats_.MakeReportBlock(77, 0).cumulative_lost, -2);
}

TEST_F(ReceiveStatisticsTest, JitterFollowsTransitVariation) {
  for (int i = 0; i < 50; ++i) Receive(static_cast<uint16_t>(i), i);
  EXPECT_EQ(stats_.Jitter(), 0u) << "constant transit";
  // Transit alternating by 1 ms (90 units) converges on 90.
  for (int i = 50; i < 500; ++i) {
    Receive(static_cast<uint16_t>(i), i, microseconds(i % 2 ? 21000 : 20000));
  }
  EXPECT_NEAR(stats_.Jitter(), 90, 1);
}

TEST_F(ReceiveStatisticsTest, BelievesAJumpOnlyWhenTheNextPacketFollows) {
  for (int i = 0; i < 5; ++i) Receive(static_cast<uint16_t>(1000 + i), i);
  Receive(30000, 5);  // a stray: ignored
  EXPECT_EQ(stats_.ExtendedHighestSequence(), 1004u);
  Receive(1005, 6);
  Receive(40000, 7);
  Receive(40001, 8);  // the source restarted at 40000
  EXPECT_EQ(stats_.ExtendedHighestSequence(), 40001u);
  EXPECT_EQ(stats_.CumulativeLost(), 0);
}

TEST_F(ReceiveStatisticsTest, AnswersTheLastSenderReport) {
  Receive(1, 0);
  EXPECT_EQ(stats_.MakeReportBlock(1, 0).last_sr, 0u) << "no SR yet";
  const uint64_t sr_ntp = 0x83AA7E8012345678;
  const uint64_t arrival = uint64_t{0xB7052000} << 16;
  stats_.OnSenderReport(SenderReport{.sender_ssrc = 1,
                                     .ntp_time = sr_ntp,
                                     .rtp_timestamp = 0,
                                     .packet_count = 0,
                                     .octet_count = 0,
                                     .report_blocks = {}},
                        arrival);
  const uint64_t now = arrival + (uint64_t{0x00054000} << 16);  // 5.25 s later
  ReportBlock block = stats_.MakeReportBlock(1, now);
  EXPECT_EQ(block.last_sr, 0x7E801234u);
  EXPECT_EQ(block.delay_since_last_sr, 0x00054000u);
  // The SR's sender, reading this block 1 s after it arrived there, sees
  // RTT = (A - LSR - DLSR) with A on its own clock.
  const uint64_t sender_now = sr_ntp + (uint64_t{0x00064000} << 16);
  EXPECT_EQ(RoundTripTime(block, sender_now), microseconds(1000000));
}

}  // namespace
}  // namespace qv::rtc::rtcp
