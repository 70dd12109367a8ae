#include "rtc/cc/aimd_rate_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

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

TEST_F(AimdTest, OveruseDecreasesToBetaTimesThroughput) {
  AimdRateControl aimd(2'000'000, 100'000, 50'000'000);
  now_ += milliseconds(50);
  aimd.Update(BandwidthUsage::kOverusing, 1'800'000, now_);
  EXPECT_EQ(aimd.Estimate(), static_cast<std::int64_t>(0.85 * 1'800'000));
  EXPECT_EQ(aimd.LastAction(), RateControlState::kDecrease);
  EXPECT_TRUE(aimd.HasLinkCapacity());
}

// After an overuse has shown a capacity, growth is additive (about a packet
// per response time: default 200 ms RTT + 100 ms) only once the estimate is
// within the capacity's spread (3 deviations, about 80 kb/s at 1.8 Mb/s).
// Under it (after a cut, or under a capacity read from a burst above the
// estimate) the estimate is far from the capacity and grows 8 % a second;
// a throughput over the spread forgets the capacity, and growth is 8 % again.
TEST_F(AimdTest, GrowsAdditivelyOnlyNearTheCapacityAnOveruseShowed) {
  const struct {
    const char* name;
    std::int64_t overuse_throughput_bps;
    std::optional<std::int64_t> acked_after;  // nullopt: follows the estimate
    // Measure only once the estimate has regrown to this (0: at once).
    std::int64_t measure_from_bps;
    bool additive;
  } kCases[] = {
      {"just cut to 0.85 x 1.8 Mb/s", 1'800'000, std::nullopt, 0, false},
      {"just cut, throughput still at the capacity", 1'800'000, 1'800'000, 0, false},
      {"regrown to within the spread of 1.8 Mb/s", 1'800'000, 1'800'000, 1'720'000, true},
      {"overuse at 4.4 Mb/s above a 2 Mb/s estimate, which it leaves", 4'400'000, std::nullopt, 0,
       false},
      {"throughput over the capacity's spread", 1'800'000, 2'500'000, 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AimdRateControl aimd(2'000'000, 100'000, 50'000'000);
    now_ += milliseconds(50);
    aimd.Update(BandwidthUsage::kOverusing, c.overuse_throughput_bps, now_);
    ASSERT_TRUE(aimd.HasLinkCapacity());
    // The first normal verdict leaves hold.
    Run(aimd, BandwidthUsage::kNormal, milliseconds(50), c.acked_after);
    for (int i = 0; i < 200 && aimd.Estimate() < c.measure_from_bps; ++i) {
      Run(aimd, BandwidthUsage::kNormal, milliseconds(50), c.acked_after);
    }
    ASSERT_GE(aimd.Estimate(), c.measure_from_bps);
    const std::int64_t before = aimd.Estimate();
    const double near_max = aimd.NearMaxIncreaseBpsPerSecond();
    Run(aimd, BandwidthUsage::kNormal, milliseconds(1000), c.acked_after);
    const double grown = static_cast<double>(aimd.Estimate() - before);
    if (c.additive) {
      // The packet size, and with it the step, changes as frames cross a
      // packet boundary.
      EXPECT_NEAR(grown, near_max, 0.2 * near_max);
      EXPECT_LT(grown, 0.03 * static_cast<double>(before));
    } else {
      EXPECT_NEAR(grown, 0.08 * static_cast<double>(before), 0.01 * static_cast<double>(before));
    }
  }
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
