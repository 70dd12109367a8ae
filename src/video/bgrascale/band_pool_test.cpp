#include "video/bgrascale/band_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace qv::bgrascale {
namespace {

TEST(BandPoolTest, RunsEveryBandOnceAndBandZeroOnTheCaller) {
  BandPool pool;
  for (int bands : {1, 3, 8, 2, 8}) {
    SCOPED_TRACE(bands);
    std::vector<std::atomic<int>> runs(bands);
    std::vector<std::thread::id> ids(bands);
    auto fn = [&](int band) {
      runs[band].fetch_add(1);
      ids[band] = std::this_thread::get_id();
    };
    pool.Run(bands, fn);
    for (int b = 0; b < bands; ++b) EXPECT_EQ(runs[b].load(), 1) << b;
    EXPECT_EQ(ids[0], std::this_thread::get_id());
    EXPECT_EQ(std::set<std::thread::id>(ids.begin(), ids.end()).size(),
              static_cast<std::size_t>(bands));
  }
  // Threads are kept between calls, never one per call.
  EXPECT_EQ(pool.Threads(), 7);
}

TEST(BandPoolTest, ReturnsOnlyAfterEveryBandFinished) {
  BandPool pool;
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> finished{0};
    auto fn = [&](int band) {
      if (band != 0) std::this_thread::yield();
      finished.fetch_add(1);
    };
    pool.Run(4, fn);
    ASSERT_EQ(finished.load(), 4) << round;
  }
  EXPECT_EQ(pool.Threads(), 3);
}

}  // namespace
}  // namespace qv::bgrascale
