#include "video/telemetry/striped_counters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace qv::video::telemetry_internal {
namespace {

TEST(StripedCountersTest, ExactWithMoreThreadsThanLanes) {
  StripedCounters<2> counters;
  constexpr int kThreads = 2 * kLanes + 3;  // some must share the overflow lane
  constexpr std::uint64_t kPerThread = 20000;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // All threads hold their lanes at once, so the lanes run out.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (std::uint64_t i = 0; i < kPerThread; ++i) {
        counters.Add(0, 1);
        counters.Add(1, 3);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counters.Sum(0), kThreads * kPerThread);
  EXPECT_EQ(counters.Sum(1), 3 * kThreads * kPerThread);
}

TEST(StripedCountersTest, LanesOfExitedThreadsAreReusedWithoutLosingCounts) {
  StripedCounters<1> counters;
  constexpr int kGenerations = 10 * kLanes;  // far more threads than lanes, one after another
  std::vector<int> lanes;
  for (int g = 0; g < kGenerations; ++g) {
    std::thread([&] {
      for (int i = 0; i < 1000; ++i) counters.Add(0, 1);
      lanes.push_back(ThisThreadLane());
    }).join();
  }
  EXPECT_EQ(counters.Sum(0), std::uint64_t{kGenerations} * 1000);
  // Short-lived threads get exclusive lanes back rather than piling onto the
  // shared one.
  for (int lane : lanes) EXPECT_LT(lane, kLanes);
}

TEST(StripedCountersTest, SumSeesConcurrentAdditionsOnlyGrow) {
  StripedCounters<1> counters;
  std::atomic<bool> done{false};
  std::thread adder([&] {
    for (int i = 0; i < 200000; ++i) counters.Add(0, 1);
    done = true;
  });
  std::uint64_t last = 0;
  while (!done.load()) {
    const std::uint64_t now = counters.Sum(0);
    ASSERT_GE(now, last);
    last = now;
  }
  adder.join();
  EXPECT_EQ(counters.Sum(0), 200000u);
}

}  // namespace
}  // namespace qv::video::telemetry_internal
