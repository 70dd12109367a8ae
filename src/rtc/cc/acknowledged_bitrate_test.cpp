#include "rtc/cc/acknowledged_bitrate.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qv::rtc::cc
