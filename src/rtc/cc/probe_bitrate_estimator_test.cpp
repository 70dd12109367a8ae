#include "rtc/cc/probe_bitrate_estimator.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

namespace qv::rtc::cc {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// A cluster of `packets` 1000-byte packets sent `send_gap` apart and
// arriving `arrival_gap` apart (on the receiver's clock), the packets in
// `lost` never arriving. Returns the last result.
struct ClusterRun {
  int packets;
  microseconds send_gap;
  microseconds arrival_gap;
  std::set<int> lost;
};

std::optional<std::int64_t> RunCluster(ProbeBitrateEstimator& est, const ProbeCluster& cluster,
                                       const ClusterRun& run, microseconds arrival_base) {
  std::optional<std::int64_t> result;
  const microseconds send_base = std::chrono::seconds(100);
  for (int i = 0; i < run.packets; ++i) {
    if (run.lost.contains(i)) continue;
    result = est.OnReceivedPacket(cluster, send_base + i * run.send_gap,
                                  arrival_base + i * run.arrival_gap, 1000);
  }
  return result;
}

TEST(ProbeBitrateEstimatorTest, ProvesWhatTheLinkCarried) {
  // 1000-byte packets 1 ms apart are 8 Mb/s.
  const ProbeCluster cluster{.id = 1, .bps = 8'000'000, .min_packets = 5, .min_bytes = 10'000};
  const struct {
    const char* name;
    ClusterRun run;
    std::optional<double> want_bps;  // nullopt: no result
  } kCases[] = {
      {"link faster than the probe: the send rate",
       {12, microseconds(1000), microseconds(1000), {}},
       8'000'000},
      {"arrivals a little slower: the receive rate",
       {12, microseconds(1000), microseconds(1050), {}},
       8'000'000 / 1.05},
      {"a link at half the probe: a little under the receive rate",
       {12, microseconds(1000), microseconds(2000), {}},
       0.95 * 4'000'000},
      // Lost after the bottleneck: their slots carry nothing the receiver
      // got, 9 of the 11 packets' worth after the first arrival.
      {"two of twelve lost after the bottleneck",
       {12, microseconds(1000), microseconds(2000), {3, 8}},
       0.95 * 4e6 * 9 / 11},
      {"too little arrived",
       {12, microseconds(1000), microseconds(1000), {1, 2, 3, 4, 5}},
       std::nullopt},
      {"too few packets", {3, microseconds(4000), microseconds(4000), {}}, std::nullopt},
      {"arrivals compressed far beyond the send rate",
       {12, microseconds(1000), microseconds(400), {}},
       std::nullopt},
      {"all in one instant", {12, microseconds(0), microseconds(0), {}}, std::nullopt},
      {"spread over more than a second",
       {12, microseconds(200'000), microseconds(200'000), {}},
       std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ProbeBitrateEstimator est;
    const auto got = RunCluster(est, cluster, c.run, std::chrono::hours(2));
    ASSERT_EQ(got.has_value(), c.want_bps.has_value());
    if (got) {
      EXPECT_NEAR(static_cast<double>(*got), *c.want_bps, 0.01 * *c.want_bps);
    }
  }
}

TEST(ProbeBitrateEstimatorTest, TellsWhatAResultWasReadFrom) {
  const ProbeCluster cluster{.id = 7, .bps = 8'000'000, .min_packets = 5, .min_bytes = 10'000};
  ProbeBitrateEstimator est;
  EXPECT_FALSE(est.ReadingOf(7));
  // Twelve sent 1 ms apart, arriving 2 ms apart, the 4th and the last lost:
  // the intervals span the packets that arrived, first to last.
  RunCluster(est, cluster, {12, microseconds(1000), microseconds(2000), {3, 11}},
             std::chrono::hours(2));
  const auto reading = est.ReadingOf(7);
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->packets, 10);
  EXPECT_EQ(reading->bytes, 10'000);
  EXPECT_EQ(reading->send_interval, microseconds(10'000));
  EXPECT_EQ(reading->receive_interval, microseconds(20'000));
  EXPECT_FALSE(est.ReadingOf(8));
}

TEST(ProbeBitrateEstimatorTest, ClustersDoNotMix) {
  const ProbeCluster fast{.id = 1, .bps = 8'000'000, .min_packets = 5, .min_bytes = 5'000};
  const ProbeCluster slow{.id = 2, .bps = 4'000'000, .min_packets = 5, .min_bytes = 5'000};
  ProbeBitrateEstimator est;
  const microseconds t0 = std::chrono::hours(1);
  std::optional<std::int64_t> fast_result;
  std::optional<std::int64_t> slow_result;
  // Interleaved: the fast cluster 1 ms apart, the slow one 2 ms apart.
  for (int i = 0; i < 8; ++i) {
    fast_result =
        est.OnReceivedPacket(fast, microseconds(i * 1000), t0 + microseconds(i * 1000), 1000);
    slow_result =
        est.OnReceivedPacket(slow, microseconds(i * 2000), t0 + microseconds(i * 2000 + 500), 1000);
  }
  ASSERT_TRUE(fast_result && slow_result);
  EXPECT_NEAR(static_cast<double>(*fast_result), 8e6, 8e4);
  EXPECT_NEAR(static_cast<double>(*slow_result), 4e6, 4e4);
}

TEST(ProbeBitrateEstimatorTest, ForgetsAClusterNotHeardOfForASecond) {
  const ProbeCluster old{.id = 1, .bps = 8'000'000, .min_packets = 5, .min_bytes = 5'000};
  const ProbeCluster other{.id = 2, .bps = 8'000'000, .min_packets = 5, .min_bytes = 5'000};
  ProbeBitrateEstimator est;
  const microseconds t0 = std::chrono::hours(1);
  // Three packets of the first cluster: not enough yet.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(
        est.OnReceivedPacket(old, microseconds(i * 1000), t0 + microseconds(i * 1000), 1000));
  }
  // Another cluster's packet 2 s later drops it; its late packets start over.
  est.OnReceivedPacket(other, microseconds(0), t0 + std::chrono::seconds(2), 1000);
  for (int i = 3; i < 5; ++i) {
    EXPECT_FALSE(est.OnReceivedPacket(old, microseconds(i * 1000),
                                      t0 + std::chrono::seconds(2) + microseconds(i * 1000), 1000));
  }
}

}  // namespace
}  // namespace qv::rtc::cc
