#include "rtc/cc/trendline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace qv::rtc::cc {
namespace {

// A run of groups: how many, their send spacing, and the arrival spacing's
// excess over it (a queue growing, steady or draining).
struct Phase {
  int groups;
  double send_ms;
  double drift_ms;
};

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

TEST(TrendlineTest, CountsHowLongTheTrendHasBeenOverTheThreshold) {
  const struct {
    const char* name;
    std::vector<Phase> phases;
    bool goes_over;
  } kCases[] = {
      {"steady: never over", {{200, 5, 0}}, false},
      {"a queue grows, then drains", {{100, 5, 0}, {30, 5, 2}, {60, 5, -2}}, true},
      {"one late group, then steady", {{100, 5, 0}, {1, 40, 60}, {40, 10, 0}}, true},
      {"two bursts of growth with a pause",
       {{100, 5, 0}, {15, 5, 3}, {40, 5, -1}, {15, 8, 3}},
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TrendlineEstimator t;
    double arrival = 1000;
    int want_samples = 0;
    double want_ms = 0;
    int longest = 0;
    for (const Phase& p : c.phases) {
      for (int i = 0; i < p.groups; ++i) {
        // The verdict compares the trend with the threshold as it stood
        // before this sample adapted it.
        const double threshold = t.ThresholdMs();
        arrival += p.send_ms + p.drift_ms;
        t.Update(p.send_ms + p.drift_ms, p.send_ms, arrival);
        if (t.ModifiedTrend() > threshold) {
          ++want_samples;
          want_ms += p.send_ms;
        } else {
          want_samples = 0;
          want_ms = 0;
        }
        longest = std::max(longest, want_samples);
        ASSERT_EQ(t.OverThresholdSamples(), want_samples);
        ASSERT_NEAR(t.OverThresholdMs(), want_ms, 1e-9);
      }
    }
    // The cases that go over stay over for a while, so each of them checks
    // a run and not only its first sample.
    if (c.goes_over) {
      EXPECT_GT(longest, 1);
    } else {
      EXPECT_EQ(longest, 0);
    }
  }
}

TEST(TrendlineTest, OveruseNeedsTimeASecondSampleAndARisingTrend) {
  // After a steady start, groups whose arrival spacing exceeds the send
  // spacing by `drift_ms`. Each verdict is checked against the published
  // rule, applied to the trend and the threshold the detector showed: over
  // the threshold for more than 10 ms of send time (the first sample
  // counting half its spacing) and more than one sample, with the trend not
  // falling, is an overuse, after which the count starts again; a trend
  // over the threshold that does not meet it leaves the verdict as it was.
  const struct {
    const char* name;
    std::vector<Phase> phases;
    bool overuse;       // reaches an overuse
    bool falling_over;  // has a falling trend over the threshold long enough
  } kCases[] = {
      {"wide groups: time at once, a second sample still needed",
       {{100, 5, 0}, {20, 30, 6}},
       true,
       false},
      {"6 ms groups: the first sample counts half", {{100, 6, 0}, {20, 6, 3}}, true, false},
      {"close groups: the 10 ms take several samples", {{100, 5, 0}, {40, 2, 0.6}}, true, false},
      {"a queue that grows, stops and drains",
       {{100, 5, 0}, {20, 5, 2}, {20, 5, 0}, {30, 5, -2}},
       true,
       true},
      {"one late group, then a slow drain: the trend falls while over",
       {{100, 2, 0}, {1, 2, 4}, {40, 2, -0.5}},
       false,
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TrendlineEstimator t;
    double arrival = 1000;
    BandwidthUsage want = BandwidthUsage::kNormal;
    bool counting = false;
    double over_ms = 0;
    int over_samples = 0;
    double prev_trend = 0;
    int overuses = 0;
    int held = 0;  // samples that met time and count but fell
    int group = 0;
    for (const Phase& p : c.phases) {
      for (int i = 0; i < p.groups; ++i, ++group) {
        const double threshold = t.ThresholdMs();
        arrival += p.send_ms + p.drift_ms;
        t.Update(p.send_ms + p.drift_ms, p.send_ms, arrival);
        const double trend = t.ModifiedTrend();
        if (group < 100) {
          // The steady start: no verdict is examined while the sample
          // count still scales the trend.
          prev_trend = trend;
          continue;
        }
        if (trend > threshold) {
          over_ms = counting ? over_ms + p.send_ms : p.send_ms / 2;
          counting = true;
          ++over_samples;
          if (over_ms > TrendlineEstimator::kOverusingTimeMs && over_samples > 1) {
            if (trend >= prev_trend) {
              over_ms = 0;
              over_samples = 0;
              want = BandwidthUsage::kOverusing;
              ++overuses;
            } else {
              ++held;
            }
          }
        } else {
          counting = false;
          over_samples = 0;
          want = trend < -threshold ? BandwidthUsage::kUnderusing : BandwidthUsage::kNormal;
        }
        prev_trend = trend;
        ASSERT_EQ(t.State(), want) << "group " << group;
      }
    }
    // Each case reaches the part of the rule it is there for.
    EXPECT_EQ(overuses > 0, c.overuse);
    EXPECT_EQ(held > 0, c.falling_over);
  }
}

}  // namespace
}  // namespace qv::rtc::cc
