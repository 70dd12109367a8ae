#include "rtc/cc/aimd_rate_control.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/fake_clock.h"

namespace qv::rtc::cc {
namespace {

using std::chrono::milliseconds;

class AimdTest : public ::testing::Test {
 protected:
  // Feeds `usage` every 50 ms for `d`; the acknowledged rate follows the
  // estimate unless `acked` pins it.
  void Run(AimdRateControl& aimd, BandwidthUsage usage, milliseconds d,
           std::optional<std::int64_t> acked = std::nullopt) {
    for (milliseconds t{0}; t < d; t += milliseconds(50)) {
      now_ += milliseconds(50);
      aimd.Update(usage, acked.value_or(aimd.Estimate()), now_);
    }
  }

  Clock::MonoTime now_ = FakeClock::MonotonicStart();
};

TEST_F(AimdTest, GrowsEightPercentASecondWhileCapacityIsUnknown) {
  AimdRateControl aimd(1'000'000, 100'000, 50'000'000);
  Run(aimd, BandwidthUsage::kNormal, milliseconds(5000));
  EXPECT_EQ(aimd.LastAction(), RateControlState::kIncrease);
  EXPECT_NEAR(static_cast<double>(aimd.Estimate()), 1e6 * std::pow(1.08, 4.95), 1e6 * 0.01);
}

TEST_F(AimdTest, GrowthStopsAtOneAndAHalfTimesTheThroughput) {
  AimdRateControl aimd(1'000'000, 100'000, 50'000'000);
  Run(aimd, BandwidthUsage::kNormal, milliseconds(10000), 1'000'000);
  EXPECT_EQ(aimd.Estimate(), 1'510'000);
}

TEST_F(AimdTest, OveruseDecreasesToBetaTimesThroughputThenGrowsAdditively) {
  AimdRateControl aimd(2'000'000, 100'000, 50'000'000);
  now_ += milliseconds(50);
  aimd.Update(BandwidthUsage::kOverusing, 1'800'000, now_);
  EXPECT_EQ(aimd.Estimate(), static_cast<std::int64_t>(0.85 * 1'800'000));
  EXPECT_EQ(aimd.LastAction(), RateControlState::kDecrease);
  EXPECT_TRUE(aimd.HasLinkCapacity());

  // Near the capacity just found, growth is about a packet per response time
  // (default 200 ms RTT + 100 ms), far below 8 % a second.
  const std::int64_t after_decrease = aimd.Estimate();
  Run(aimd, BandwidthUsage::kNormal, milliseconds(5000));
  const double per_second = static_cast<double>(aimd.Estimate() - after_decrease) / 5;
  EXPECT_NEAR(per_second, aimd.NearMaxIncreaseBpsPerSecond(), 0.1 * per_second);
  EXPECT_LT(per_second, 0.03 * static_cast<double>(after_decrease));
}

TEST_F(AimdTest, FurtherDecreasesWaitARoundTrip) {
  AimdRateControl aimd(4'000'000, 100'000, 50'000'000);
  aimd.SetRtt(milliseconds(100));
  now_ += milliseconds(10);
  aimd.Update(BandwidthUsage::kOverusing, 4'000'000, now_);
  EXPECT_FALSE(aimd.TimeToReduceFurther(now_ + milliseconds(50), 3'000'000));
  EXPECT_TRUE(aimd.TimeToReduceFurther(now_ + milliseconds(100), 3'000'000));
  // Unless the throughput collapsed below half the estimate.
  EXPECT_TRUE(aimd.TimeToReduceFurther(now_ + milliseconds(50), 1'000'000));
}

TEST_F(AimdTest, UnderuseHolds) {
  AimdRateControl aimd(2'000'000, 100'000, 50'000'000);
  Run(aimd, BandwidthUsage::kUnderusing, milliseconds(2000));
  EXPECT_EQ(aimd.Estimate(), 2'000'000);
  EXPECT_EQ(aimd.LastAction(), RateControlState::kHold);
}

TEST_F(AimdTest, ClampsToRange) {
  AimdRateControl high(2'000'000, 1'000'000, 2'500'000);
  Run(high, BandwidthUsage::kNormal, milliseconds(10000));
  EXPECT_EQ(high.Estimate(), 2'500'000);

  AimdRateControl low(2'000'000, 1'000'000, 2'500'000);
  now_ += milliseconds(50);
  low.Update(BandwidthUsage::kOverusing, 300'000, now_);
  EXPECT_EQ(low.Estimate(), 1'000'000);
}

TEST_F(AimdTest, AdditiveGrowthSlowsWithLongerRoundTrips) {
  const struct {
    milliseconds rtt;
    std::int64_t bps;
    double want;  // bits per second per second
  } kCases[] = {
      // 3 Mb/s at 30 fps: 100 kbit frames of 11 packets, ~9091 bit each.
      {milliseconds(0), 3'000'000, 9090.9 / 0.1},
      {milliseconds(100), 3'000'000, 9090.9 / 0.2},
      {milliseconds(900), 3'000'000, 9090.9 / 1.0},
      // A tiny stream still grows at the 4 kb/s floor.
      {milliseconds(900), 100'000, 4000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rtt.count());
    AimdRateControl aimd(c.bps, 10'000, 50'000'000);
    aimd.SetRtt(c.rtt);
    EXPECT_NEAR(aimd.NearMaxIncreaseBpsPerSecond(), c.want, 1);
  }
}

}  // namespace
}  // namespace qv::rtc::cc
