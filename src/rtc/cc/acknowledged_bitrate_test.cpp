#include "rtc/cc/acknowledged_bitrate.h"

#include <gtest/gtest.h>

#include <optional>

namespace qv::rtc::cc {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// 1000-byte packets arriving evenly at `bps` for `d`, from `t` on.
void Arrive(AcknowledgedBitrate& acked, microseconds& t, std::int64_t bps, milliseconds d) {
  const microseconds gap(std::int64_t{1000} * 8 * 1'000'000 / bps);
  const microseconds end = t + d;
  for (; t < end; t += gap) acked.OnPacket(t, 1000);
}

TEST(AcknowledgedBitrateTest, FollowsTheReceivedRate) {
  AcknowledgedBitrate acked;
  microseconds t = std::chrono::hours(3);  // the receiver's own epoch
  Arrive(acked, t, 2'000'000, milliseconds(400));
  EXPECT_FALSE(acked.BitrateBps().has_value());  // the first window is 500 ms
  Arrive(acked, t, 2'000'000, milliseconds(1600));
  ASSERT_TRUE(acked.BitrateBps().has_value());
  EXPECT_NEAR(static_cast<double>(*acked.BitrateBps()), 2e6, 0.03 * 2e6);

  // A step down is followed within a second or two.
  Arrive(acked, t, 1'000'000, milliseconds(2000));
  EXPECT_NEAR(static_cast<double>(*acked.BitrateBps()), 1e6, 0.05 * 1e6);
}

TEST(AcknowledgedBitrateTest, IdleGapsAndClockStepsBack) {
  AcknowledgedBitrate acked;
  microseconds t{0};
  Arrive(acked, t, 4'000'000, milliseconds(2000));
  const std::int64_t before = *acked.BitrateBps();
  // The link went idle for a second: that window is not a rate of zero.
  t += milliseconds(1000);
  Arrive(acked, t, 4'000'000, milliseconds(500));
  EXPECT_NEAR(static_cast<double>(*acked.BitrateBps()), static_cast<double>(before), 0.05 * 4e6);
  // Arrivals from before the last one restart the window, not the estimate.
  t -= milliseconds(10'000);
  Arrive(acked, t, 4'000'000, milliseconds(100));
  EXPECT_NEAR(static_cast<double>(*acked.BitrateBps()), static_cast<double>(before), 0.05 * 4e6);
}

// The unsmoothed rate of the last quarter second: the rate of what arrived,
// whatever came before, and nothing from arrivals bunched into too short a
// span to measure a link.
TEST(RecentReceiveRateTest, MeasuresTheLastQuarterSecond) {
  const struct {
    const char* name;
    std::int64_t quiet_bps;  // for 2 s first (0: nothing)
    std::int64_t bps;
    milliseconds d;
    std::optional<double> want;  // nullopt: no rate
  } kCases[] = {
      {"steady 3 Mb/s", 0, 3'000'000, milliseconds(2000), 3e6},
      {"3 Mb/s after a quiet start", 16'000, 3'000'000, milliseconds(600), 3e6},
      {"2 Mb/s after 10 Mb/s", 10'000'000, 2'000'000, milliseconds(600), 2e6},
      {"too short a span", 0, 3'000'000, milliseconds(100), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RecentReceiveRate rate;
    microseconds t = std::chrono::hours(2);
    const auto feed = [&](std::int64_t bps, milliseconds d) {
      const microseconds gap(std::int64_t{1000} * 8 * 1'000'000 / bps);
      for (const microseconds end = t + d; t < end; t += gap) rate.OnPacket(t, 1000);
    };
    if (c.quiet_bps > 0) feed(c.quiet_bps, milliseconds(2000));
    feed(c.bps, c.d);
    if (!c.want) {
      EXPECT_FALSE(rate.BitrateBps().has_value());
      continue;
    }
    ASSERT_TRUE(rate.BitrateBps().has_value());
    EXPECT_NEAR(static_cast<double>(*rate.BitrateBps()), *c.want, 0.03 * *c.want);
  }
}

TEST(RecentReceiveRateTest, StartsOverWhenTheReceiverClockGoesBack) {
  RecentReceiveRate rate;
  microseconds t = std::chrono::hours(2);
  for (int i = 0; i < 500; ++i, t += milliseconds(1)) rate.OnPacket(t, 1000);  // 8 Mb/s
  ASSERT_TRUE(rate.BitrateBps().has_value());
  t -= milliseconds(5000);
  for (int i = 0; i < 400; ++i, t += milliseconds(2)) rate.OnPacket(t, 1000);  // 4 Mb/s
  ASSERT_TRUE(rate.BitrateBps().has_value());
  EXPECT_NEAR(static_cast<double>(*rate.BitrateBps()), 4e6, 0.03 * 4e6);
}

}  // namespace
}  // namespace qv::rtc::cc
