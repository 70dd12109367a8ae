#include "rtc/cc/probe_controller.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::rtc::cc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using MonoTime = ProbeController::MonoTime;

std::vector<std::int64_t> Rates(const std::vector<ProbeCluster>& clusters) {
  std::vector<std::int64_t> out;
  for (const ProbeCluster& c : clusters) out.push_back(c.bps);
  return out;
}

TEST(ProbeControllerTest, StartsAtThreeAndSixTimesTheStartRateUnderTheMax) {
  const struct {
    const char* name;
    std::int64_t start;
    std::int64_t max;
    std::vector<std::int64_t> want;
  } kCases[] = {
      {"wide range", 1'000'000, 100'000'000, {3'000'000, 6'000'000}},
      {"the second capped", 1'000'000, 4'000'000, {3'000'000, 4'000'000}},
      {"both capped to one", 1'000'000, 2'500'000, {2'500'000}},
      {"already at the max", 2'000'000, 2'000'000, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ProbeController pc(c.max);
    const MonoTime t0{seconds(10)};
    const auto clusters = pc.OnStart(c.start, t0);
    EXPECT_EQ(Rates(clusters), c.want);
    for (const ProbeCluster& cl : clusters) {
      EXPECT_EQ(cl.min_packets, ProbeController::kMinProbePackets);
      // 15 ms at the cluster's rate.
      EXPECT_EQ(cl.min_bytes, cl.bps * 15 / 8 / 1000);
      ASSERT_TRUE(pc.Find(cl.id).has_value());
      EXPECT_EQ(pc.Find(cl.id)->bps, cl.bps);
    }
    EXPECT_TRUE(pc.OnStart(c.start, t0).empty());
  }
}

TEST(ProbeControllerTest, ProbesFurtherWhileResultsShowTheLinkTookMostOfIt) {
  const struct {
    const char* name;
    std::int64_t result;
    std::vector<std::int64_t> want;
  } kCases[] = {
      {"took it all: twice the result", 6'000'000, {12'000'000}},
      {"took 70 %", 4'200'000, {8'400'000}},
      {"took less: done", 4'000'000, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ProbeController pc(100'000'000);
    const MonoTime t0{seconds(10)};
    pc.OnStart(1'000'000, t0);
    EXPECT_EQ(Rates(pc.OnProbeResult(c.result, t0 + milliseconds(200))), c.want);
    // A second result of the same round asks for nothing more.
    if (c.want.empty()) {
      EXPECT_TRUE(pc.OnProbeResult(c.result, t0 + milliseconds(250)).empty());
    }
  }
}

TEST(ProbeControllerTest, ProbesBackToTheRateBeforeACutOnceTheDetectorHeldNormal) {
  const MonoTime t0{seconds(100)};
  const struct {
    const char* name;
    BandwidthUsage usage_after;  // the verdict from the cut on
    milliseconds last_call;      // last Process call after the cut
    std::int64_t estimate;       // estimate after the cut
    std::int64_t acked;          // at the cut, of 5 Mb/s before it
    std::vector<std::int64_t> want;
  } kCases[] = {
      {"normal for a second",
       BandwidthUsage::kNormal,
       milliseconds(1200),
       3'000'000,
       3'500'000,
       {5'000'000}},
      {"not yet a second", BandwidthUsage::kNormal, milliseconds(900), 3'000'000, 3'500'000, {}},
      {"still overusing", BandwidthUsage::kOverusing, milliseconds(3000), 3'000'000, 3'500'000, {}},
      {"a small cut: not worth it",
       BandwidthUsage::kNormal,
       milliseconds(1200),
       4'700'000,
       3'500'000,
       {}},
      {"the sender filled its estimate: a real queue",
       BandwidthUsage::kNormal,
       milliseconds(1200),
       4'000'000,
       4'600'000,
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ProbeController pc(100'000'000);
    pc.OnDelayCut(5'000'000, c.acked, t0);
    std::vector<std::int64_t> got;
    for (milliseconds t{50}; t <= c.last_call; t += milliseconds(50)) {
      for (auto r : Rates(pc.Process(t0 + t, c.estimate, c.usage_after, false))) got.push_back(r);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(ProbeControllerTest, TheChanceAfterACutLapses) {
  ProbeController pc(100'000'000);
  const MonoTime t0{seconds(100)};
  pc.OnDelayCut(5'000'000, 3'500'000, t0);
  // Overusing for six seconds, then normal: too late for the rate before.
  for (milliseconds t{50}; t <= seconds(6); t += milliseconds(50)) {
    EXPECT_TRUE(pc.Process(t0 + t, 3'000'000, BandwidthUsage::kOverusing, false).empty());
  }
  for (milliseconds t{6050}; t <= seconds(9); t += milliseconds(50)) {
    EXPECT_TRUE(pc.Process(t0 + t, 3'000'000, BandwidthUsage::kNormal, false).empty());
  }
}

TEST(ProbeControllerTest, ProbesPeriodicallyOnlyWhileTheSenderSendsLess) {
  const struct {
    const char* name;
    bool app_limited;
    BandwidthUsage usage;
    std::int64_t estimate;
    std::int64_t max;
    std::vector<std::int64_t> want;  // over 7 s
  } kCases[] = {
      {"sending less",
       true,
       BandwidthUsage::kNormal,
       2'000'000,
       100'000'000,
       {4'000'000, 4'000'000, 4'000'000}},
      {"capped by the max",
       true,
       BandwidthUsage::kNormal,
       2'000'000,
       3'000'000,
       {3'000'000, 3'000'000, 3'000'000}},
      {"at the max", true, BandwidthUsage::kNormal, 3'000'000, 3'000'000, {}},
      {"filling the estimate", false, BandwidthUsage::kNormal, 2'000'000, 100'000'000, {}},
      {"overusing", true, BandwidthUsage::kOverusing, 2'000'000, 100'000'000, {}},
      {"underusing", true, BandwidthUsage::kUnderusing, 2'000'000, 100'000'000, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ProbeController pc(c.max);
    const MonoTime t0{seconds(100)};
    std::vector<std::int64_t> got;
    for (milliseconds t{0}; t < seconds(7); t += milliseconds(50)) {
      for (auto r : Rates(pc.Process(t0 + t, c.estimate, c.usage, c.app_limited))) got.push_back(r);
    }
    // At 0, 3 and 6 s.
    EXPECT_EQ(got, c.want);
  }
}

TEST(ProbeControllerTest, OneRoundAtATime) {
  ProbeController pc(100'000'000);
  const MonoTime t0{seconds(10)};
  ASSERT_FALSE(pc.OnStart(1'000'000, t0).empty());
  // The start's round awaits its result: no periodic probe meanwhile...
  for (milliseconds t{0}; t <= milliseconds(1000); t += milliseconds(50)) {
    EXPECT_TRUE(pc.Process(t0 + t, 1'000'000, BandwidthUsage::kNormal, true).empty());
  }
  // ...until the round times out and the periodic interval has passed.
  std::vector<std::int64_t> got;
  for (milliseconds t{1050}; t <= seconds(4); t += milliseconds(50)) {
    for (auto r : Rates(pc.Process(t0 + t, 1'000'000, BandwidthUsage::kNormal, true))) {
      got.push_back(r);
    }
  }
  EXPECT_EQ(got, std::vector<std::int64_t>{2'000'000});
  // Clusters are forgotten once their results can no longer come.
  EXPECT_FALSE(pc.Find(1).has_value());
}

}  // namespace
}  // namespace qv::rtc::cc
