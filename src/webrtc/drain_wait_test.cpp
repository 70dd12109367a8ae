#include "webrtc/drain_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace qv::webrtc {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr DrainWait kWait{milliseconds(5), milliseconds(50)};
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

TEST(DrainWaitTest, SleepFollowsTheDrainSeen) {
  const struct {
    const char* name;
    std::uint64_t before, now;
    nanoseconds slept;
    std::uint64_t resume;
    nanoseconds want;
  } kCases[] = {
      {"first reading", 0, 4 * kMiB + 1, nanoseconds(0), 2 * kMiB, milliseconds(5)},
      {"nothing drained", 3 * kMiB, 3 * kMiB, milliseconds(5), 2 * kMiB, milliseconds(5)},
      {"queue grew", 3 * kMiB, 3 * kMiB + 10, milliseconds(5), 2 * kMiB, milliseconds(5)},
      // 64 KiB in 5 ms, 1 MiB to go: 80 ms at that rate, three quarters 60,
      // over the bound.
      {"far above, slow", 3 * kMiB + 64 * 1024, 3 * kMiB, milliseconds(5), 2 * kMiB,
       milliseconds(50)},
      // 1 MiB in 20 ms, 1 MiB to go: 20 ms at that rate, three quarters 15.
      {"within the bound", 4 * kMiB, 3 * kMiB, milliseconds(20), 2 * kMiB, milliseconds(15)},
      // 1 MiB in 20 ms, 64 KiB to go: under the shortest sleep.
      {"near the resume level", 2 * kMiB + 64 * 1024 + kMiB, 2 * kMiB + 64 * 1024, milliseconds(20),
       2 * kMiB, milliseconds(5)},
      {"already down", 3 * kMiB, 2 * kMiB, milliseconds(20), 2 * kMiB, milliseconds(5)},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(NextDrainSleep(kWait, c.before, c.now, c.slept, c.resume), c.want) << c.name;
  }
}

// A drain at a steady rate reaches the resume level in a few readings, not
// one per shortest sleep, and the last reading is at most one shortest
// sleep's drain past it.
TEST(DrainWaitTest, SteadyDrainTakesFewReadings) {
  const struct {
    double bytes_per_ms;
    int most_readings;
  } kRates[] = {{200.0, 220}, {2'000.0, 30}, {20'000.0, 8}};
  for (const auto& r : kRates) {
    std::uint64_t queued = 4 * kMiB;
    std::uint64_t before = 0;
    nanoseconds slept{0};
    int readings = 0;
    while (queued > 2 * kMiB) {
      slept = NextDrainSleep(kWait, before, queued, slept, 2 * kMiB);
      before = queued;
      const auto drained = static_cast<std::uint64_t>(
          r.bytes_per_ms * std::chrono::duration<double, std::milli>(slept).count());
      queued -= std::min(queued, drained);
      ++readings;
    }
    const double fixed_polls = 2.0 * kMiB / (r.bytes_per_ms * 5);
    EXPECT_LE(readings, r.most_readings) << r.bytes_per_ms << " B/ms";
    EXPECT_LT(readings, fixed_polls) << r.bytes_per_ms << " B/ms";
    EXPECT_GE(queued + static_cast<std::uint64_t>(r.bytes_per_ms * 5), 2 * kMiB)
        << r.bytes_per_ms << " B/ms";
  }
}

}  // namespace
}  // namespace qv::webrtc
