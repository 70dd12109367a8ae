// Exact counters that cost a counting thread no locked instruction.
//
// A locked read-modify-write costs several nanoseconds even when no other
// core touches the line, and a frame passes a dozen counters on its way from
// capture to the wire. So each counter set keeps one lane per counting
// thread: a thread owns a lane index for its whole life (handed back when it
// exits), and only the owner writes that lane, with a plain relaxed load and
// store. Threads beyond kLanes share one overflow lane and add with
// fetch_add. Readers sum the lanes; every lane is an atomic, so a read that
// races an addition is defined and sees either side of it. A total is exact
// once the additions it should include have happened before the read.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qv::video::telemetry_internal {

// Exclusive lanes; lane kLanes is the shared overflow lane.
inline constexpr int kLanes = 16;

// The calling thread's lane, taken on first use.
int AcquireLane();
inline thread_local int tls_lane = -1;
inline int ThisThreadLane() {
  const int lane = tls_lane;
  return lane >= 0 ? lane : AcquireLane();
}

template <std::size_t N>
class StripedCounters {
 public:
  void Add(std::size_t counter, std::uint64_t n) {
    const int lane = ThisThreadLane();
    std::atomic<std::uint64_t>& c = lanes_[static_cast<std::size_t>(lane)].values[counter];
    if (lane < kLanes) {
      c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    } else {
      c.fetch_add(n, std::memory_order_relaxed);
    }
  }

  std::uint64_t Sum(std::size_t counter) const {
    std::uint64_t total = 0;
    for (const Lane& lane : lanes_) total += lane.values[counter].load(std::memory_order_relaxed);
    return total;
  }

 private:
  // A lane per cache line (or two), so lanes of different threads never
  // share one.
  struct alignas(64) Lane {
    std::array<std::atomic<std::uint64_t>, N> values{};
  };
  std::array<Lane, kLanes + 1> lanes_{};
};

}  // namespace qv::video::telemetry_internal
