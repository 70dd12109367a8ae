#include "rtc/cc/trendline.h"

#include <gtest/gtest.h>

namespace qv::rtc::cc {
namespace {

// Feeds `n` groups sent 5 ms apart whose arrival spacing exceeds the send
// spacing by `drift_ms` each (a queue growing, or shrinking when negative).
void Feed(TrendlineEstimator& t, int n, double drift_ms, double& arrival_ms) {
  for (int i = 0; i < n; ++i) {
    arrival_ms += 5 + drift_ms;
    t.Update(5 + drift_ms, 5, arrival_ms);
  }
}

TEST(TrendlineTest, UsageFollowsTheDelayTrend) {
  const struct {
    const char* name;
    double drift_ms;
    BandwidthUsage want;
  } kCases[] = {
      {"steady delay", 0, BandwidthUsage::kNormal},
      {"slight drift stays under the lowest threshold", 0.1, BandwidthUsage::kNormal},
      {"growing queue", 1, BandwidthUsage::kOverusing},
      {"draining queue", -1, BandwidthUsage::kUnderusing},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TrendlineEstimator t;
    double arrival = 1000;
    Feed(t, 200, c.drift_ms, arrival);
    EXPECT_EQ(t.State(), c.want);
  }
}

TEST(TrendlineTest, NeedsAFullWindowBeforeItJudges) {
  TrendlineEstimator t;
  double arrival = 0;
  Feed(t, 19, 3, arrival);
  EXPECT_EQ(t.State(), BandwidthUsage::kNormal);
  Feed(t, 3, 3, arrival);
  EXPECT_EQ(t.State(), BandwidthUsage::kOverusing);
}

TEST(TrendlineTest, ThresholdAdapts) {
  TrendlineEstimator quiet;
  double arrival = 0;
  Feed(quiet, 400, 0, arrival);
  EXPECT_DOUBLE_EQ(quiet.ThresholdMs(), TrendlineEstimator::kMinThresholdMs);

  // A steady trend a little above the threshold (4 x 60 x 0.1 / 5.1 ~ 18.8 ms)
  // raises the threshold toward it, so the detector stops firing on it.
  TrendlineEstimator modest;
  arrival = 0;
  Feed(modest, 200, 0.4, arrival);
  const double raised = modest.ThresholdMs();
  EXPECT_GT(raised, 12.5);
  EXPECT_LE(raised, 4 * 60 * 0.4 / 5.4 + 0.5);

  // A trend far above the threshold (a route change, a stalled sender) does
  // not teach it: were it learnt, the threshold would climb toward the trend
  // within a few samples and hide the next real overuse.
  TrendlineEstimator spiky;
  arrival = 0;
  Feed(spiky, 200, 10, arrival);
  EXPECT_EQ(spiky.State(), BandwidthUsage::kOverusing);
  EXPECT_GT(spiky.ModifiedTrend(), 100);
  EXPECT_LT(spiky.ThresholdMs(), 30);
}

}  // namespace
}  // namespace qv::rtc::cc
