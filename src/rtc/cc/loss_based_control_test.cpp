#include "rtc/cc/loss_based_control.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/fake_clock.h"

namespace qv::rtc::cc {
namespace {

using std::chrono::milliseconds;

TEST(LossBasedControlTest, LossBands) {
  const struct {
    const char* name;
    int lost_per_100;
    double want;  // estimate after 1 s of updates every 50 ms, from 1 Mb/s
    RateControlState action;
  } kCases[] = {
      {"no loss", 0, 1e6 * std::pow(1.08, 0.95), RateControlState::kIncrease},
      {"1 % is noise", 1, 1e6 * std::pow(1.08, 0.95), RateControlState::kIncrease},
      {"5 % holds", 5, 1e6, RateControlState::kHold},
      {"10 % still holds", 10, 1e6, RateControlState::kHold},
      // 300 ms + 100 ms RTT between decreases: at 0, 400 and 800 ms.
      {"20 % decreases", 20, 1e6 * std::pow(0.9, 3), RateControlState::kDecrease},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LossBasedControl loss(1'000'000, 100'000, 10'000'000);
    loss.SetRtt(milliseconds(100));
    Clock::MonoTime now = FakeClock::MonotonicStart();
    for (int i = 0; i < 20; ++i) {
      loss.OnPacketResults(c.lost_per_100, 100, now);
      loss.Update(now, 50'000'000);
      now += milliseconds(50);
    }
    EXPECT_NEAR(static_cast<double>(loss.Estimate()), c.want, 1000);
    EXPECT_NEAR(loss.AverageLoss(), c.lost_per_100 / 100.0, 1e-9);
    EXPECT_EQ(loss.LastAction(), c.action);
  }
}

TEST(LossBasedControlTest, SmallFeedbacksArePooledIntoOneSample) {
  LossBasedControl loss(1'000'000, 100'000, 10'000'000);
  const Clock::MonoTime now = FakeClock::MonotonicStart();
  // One loss in a feedback of ten is not 10 % loss yet.
  loss.OnPacketResults(1, 10, now);
  EXPECT_FALSE(loss.HasLoss());
  for (int i = 0; i < 4; ++i) loss.OnPacketResults(0, 10, now);
  ASSERT_TRUE(loss.HasLoss());
  EXPECT_DOUBLE_EQ(loss.AverageLoss(), 0.02);
  // A slow stream still gets a sample once a second.
  loss.OnPacketResults(1, 2, now + milliseconds(10));
  loss.OnPacketResults(0, 2, now + milliseconds(1010));
  EXPECT_DOUBLE_EQ(loss.AverageLoss(), 0.7 * 0.02 + 0.3 * 0.25);
}

TEST(LossBasedControlTest, NeverAboveTheDelayBasedRate) {
  LossBasedControl loss(5'000'000, 100'000, 10'000'000);
  Clock::MonoTime now = FakeClock::MonotonicStart();
  loss.OnPacketResults(0, 100, now);
  EXPECT_EQ(loss.Update(now, 3'000'000), 3'000'000);
  now += milliseconds(500);
  loss.OnPacketResults(0, 100, now);
  EXPECT_EQ(loss.Update(now, 3'050'000), 3'050'000);
  // Room above: it grows at its own pace, not up to the delay-based rate.
  now += milliseconds(500);
  loss.OnPacketResults(0, 100, now);
  EXPECT_NEAR(static_cast<double>(loss.Update(now, 9'000'000)), 3'050'000 * std::sqrt(1.08), 2);
  // Without any loss measurement it only follows the delay-based rate down.
  LossBasedControl blind(2'000'000, 100'000, 10'000'000);
  EXPECT_EQ(blind.Update(now, 9'000'000), 2'000'000);
  EXPECT_EQ(blind.Update(now, 1'500'000), 1'500'000);
}

TEST(LossBasedControlTest, IgnoresNonsense) {
  LossBasedControl loss(1'000'000, 100'000, 10'000'000);
  const Clock::MonoTime now = FakeClock::MonotonicStart();
  loss.OnPacketResults(5, 0, now);
  loss.OnPacketResults(-1, 100, now);
  loss.OnLossFraction(std::nan(""));
  EXPECT_FALSE(loss.HasLoss());
  loss.OnLossFraction(7);  // more than everything
  EXPECT_DOUBLE_EQ(loss.AverageLoss(), 1.0);
  loss.OnPacketResults(500, 100, now);  // more lost than reported
  EXPECT_DOUBLE_EQ(loss.AverageLoss(), 1.0);
}

}  // namespace
}  // namespace qv::rtc::cc
