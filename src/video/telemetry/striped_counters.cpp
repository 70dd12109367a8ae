#include "video/telemetry/striped_counters.h"

namespace qv::video::telemetry_internal {

namespace {

// Lane ownership. Trivially destructible, so it outlives every thread's
// hand-back, the main thread's at exit included.
constinit std::array<std::atomic<bool>, kLanes> lane_taken{};

// Hands the lane back when its thread exits. Anything the thread still
// counts afterwards (from another thread-local's destructor) goes to the
// shared lane. The release store orders the thread's last additions before
// the next owner's first load of the lane.
struct LaneLease {
  int lane = -1;
  ~LaneLease() {
    tls_lane = kLanes;
    if (lane >= 0 && lane < kLanes) {
      lane_taken[static_cast<std::size_t>(lane)].store(false, std::memory_order_release);
    }
  }
};
thread_local LaneLease lease;

}  // namespace

int AcquireLane() {
  int lane = kLanes;
  for (int i = 0; i < kLanes; ++i) {
    auto& taken = lane_taken[static_cast<std::size_t>(i)];
    if (!taken.load(std::memory_order_relaxed) &&
        !taken.exchange(true, std::memory_order_acquire)) {
      lane = i;
      break;
    }
  }
  lease.lane = lane;
  tls_lane = lane;
  return lane;
}

}  // namespace qv::video::telemetry_internal
