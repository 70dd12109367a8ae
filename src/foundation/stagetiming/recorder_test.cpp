#include "foundation/stagetiming/recorder.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace qv::stagetiming {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(RecorderTest, WindowPercentiles) {
  const struct {
    const char* name;
    std::vector<Duration> samples;
    std::string want;
  } kCases[] = {
      {"one sample", {milliseconds(7)}, "s=1:7.0/7.0/7.0"},
      {"two samples: p50 and p95 are the smaller",
       {milliseconds(2), milliseconds(1)},
       "s=2:1.0/1.0/2.0"},
      {"four samples: p95 is the third, not the largest",
       {milliseconds(40), milliseconds(10), milliseconds(30), milliseconds(20)},
       "s=4:20.0/30.0/40.0"},
      {"zero counts", {Duration::zero()}, "s=1:0.0/0.0/0.0"},
      {"one decimal, ties to even as printf does",
       {microseconds(1250), microseconds(1350), microseconds(1350)},
       "s=3:1.4/1.4/1.4"},
      {"exact tie", {microseconds(1250)}, "s=1:1.2/1.2/1.2"},
      {"sub-microsecond", {Duration(49'999)}, "s=1:0.0/0.0/0.0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    for (Duration d : c.samples) r.Observe("s", d);
    EXPECT_EQ(r.Window(), c.want);
  }
}

TEST(RecorderTest, OverfullWindowCountsAllButRanksTheNewest256) {
  Recorder r;
  for (int i = 1; i <= 300; ++i) r.Observe("encode", milliseconds(i));
  // The newest 256 are 45..300 ms: index 127 is 172 ms, index 242 is 287 ms.
  EXPECT_EQ(r.Window(), "encode=300:172.0/287.0/300.0");
  EXPECT_EQ(r.Total(), "encode=300:150.5/300.0");
}

TEST(RecorderTest, NewWindowForgetsTheOldSlots) {
  Recorder r;
  for (int i = 0; i < 5; ++i) r.Observe("fit", milliseconds(100));
  EXPECT_EQ(r.Window(), "fit=5:100.0/100.0/100.0");
  EXPECT_EQ(r.Window(), "");
  r.Observe("fit", milliseconds(1));
  r.Observe("fit", milliseconds(2));
  EXPECT_EQ(r.Window(), "fit=2:1.0/1.0/2.0");
  EXPECT_EQ(r.Total(), "fit=7:71.9/100.0");
}

TEST(RecorderTest, IgnoresNegativeDurationsAndEmptyNames) {
  Recorder r;
  r.Observe("capture", Duration(-1));
  r.Observe("", milliseconds(5));
  EXPECT_EQ(r.Window(), "");
  EXPECT_EQ(r.Total(), "");
  r.Observe("capture", milliseconds(3));
  r.Observe("capture", milliseconds(-3));
  EXPECT_EQ(r.Window(), "capture=1:3.0/3.0/3.0");
}

TEST(RecorderTest, StagesInFirstSeenOrderAndTotalsKeepEveryStage) {
  Recorder r;
  r.Observe("write", milliseconds(4));
  r.Observe("capture", milliseconds(1));
  r.Observe("encode", milliseconds(2));
  r.Observe("capture", milliseconds(3));
  EXPECT_EQ(r.Window(), "write=1:4.0/4.0/4.0 capture=2:1.0/1.0/3.0 encode=1:2.0/2.0/2.0");

  r.Observe("encode", milliseconds(6));
  EXPECT_EQ(r.Window(), "encode=1:6.0/6.0/6.0");  // stages without samples are left out
  EXPECT_EQ(r.Total(), "write=1:4.0/4.0 capture=2:2.0/3.0 encode=2:4.0/6.0");
  EXPECT_EQ(r.Total(), "write=1:4.0/4.0 capture=2:2.0/3.0 encode=2:4.0/6.0");
}

TEST(RecorderTest, HugeDurationsDoNotOverflowTheSum) {
  Recorder r;
  const Duration max(std::numeric_limits<Duration::rep>::max());
  r.Observe("stuck", max);
  r.Observe("stuck", max);
  // Saturated at the largest sum: half of it per sample.
  EXPECT_EQ(r.Total(), "stuck=2:4611686018427.4/9223372036854.8");
}

TEST(RecorderTest, ConcurrentObserversAndReporters) {
  Recorder r;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  // Stages are listed in first-seen order; fix that order before the race.
  r.Observe("even", microseconds(0));
  r.Observe("odd", microseconds(0));
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&r, t] {
        for (int i = 0; i < kPerThread; ++i) r.Observe(t % 2 ? "odd" : "even", microseconds(i));
      });
    }
    threads.emplace_back([&r] {
      for (int i = 0; i < 200; ++i) r.Window();
    });
  }
  const std::string want_each = std::to_string(kThreads / 2 * kPerThread + 1);
  EXPECT_EQ(r.Total(), "even=" + want_each + ":1.0/2.0 odd=" + want_each + ":1.0/2.0");
}

}  // namespace
}  // namespace qv::stagetiming
