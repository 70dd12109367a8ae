// The desktop-wide side of input injection, shared by the controllers of
// every peer: the poster, the active monitor geometry, the cached
// permission answer and the display polling thread (reference counted: the
// first controller starts it, the last one's Close stops it).
//
// One per process, owned by whoever owns the controllers and outliving
// them. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "core/loop.h"
#include "platform/capture/display_list.h"
#include "platform/input/event_poster.h"

namespace qv::input {

// The monitor that input goes to: origin in screen pixels, scale (1.0 on
// X11) and native size.
struct ActiveGeometry {
  std::uint32_t display_id = 0;  // 0: none loaded
  int origin_x = 0;
  int origin_y = 0;
  double scale = 1.0;
  int native_width = 1920;
  int native_height = 1080;
};

struct NativeInputOptions {
  std::chrono::milliseconds ready_ttl{250};
  std::chrono::milliseconds poll_interval{2000};
};

class NativeInput {
 public:
  NativeInput(platform::EventPoster& poster, platform::DisplayList& displays, Clock& clock,
              NativeInputOptions options = {});
  ~NativeInput();  // stops the polling thread if still running
  NativeInput(const NativeInput&) = delete;
  NativeInput& operator=(const NativeInput&) = delete;

  platform::EventPoster& poster() { return poster_; }
  Clock& clock() { return clock_; }

  // Whether events may be posted (XTEST present, display reachable); the
  // answer is kept for ready_ttl since every event asks.
  bool Ready();

  // Loads the geometry of `display_id`; false (geometry unchanged) when no
  // monitor has that id.
  bool LoadMonitor(std::uint32_t display_id);
  ActiveGeometry Active() const;
  // The monitors as last listed (by LoadMonitor or a poll step; listed now
  // when neither has run yet).
  std::vector<platform::NativeMonitor> Monitors();

  void StartPolling();
  void StopPolling();
  int polling_refs() const;

  // One poll step of the polling thread; public so tests drive it.
  void PollOnce();
  bool TakeMonitorsChanged() { return monitors_changed_.exchange(false); }
  bool TakeActiveMonitorRemoved() { return active_removed_.exchange(false); }

 private:
  std::optional<std::vector<platform::NativeMonitor>> ListMonitors();
  void StoreGeometryLocked(const platform::NativeMonitor& m);

  platform::EventPoster& poster_;
  platform::DisplayList& displays_;
  Clock& clock_;
  const NativeInputOptions options_;

  std::mutex ready_mu_;
  bool ready_ = false;          // under ready_mu_
  Clock::MonoTime ready_at_{};  // under ready_mu_; epoch: never asked

  mutable std::mutex geometry_mu_;
  ActiveGeometry active_;                          // under geometry_mu_
  std::vector<platform::NativeMonitor> monitors_;  // under geometry_mu_
  bool listed_ = false;                            // under geometry_mu_

  // Written by the polling thread, read and cleared by controllers.
  std::atomic<bool> monitors_changed_{false};
  std::atomic<bool> active_removed_{false};
  // The display count last seen, and whether one was; one poll step at a
  // time (the thread's, or a test's).
  std::mutex poll_mu_;
  bool count_seen_ = false;     // under poll_mu_
  std::size_t last_count_ = 0;  // under poll_mu_

  mutable std::mutex observer_mu_;
  int refs_ = 0;  // under observer_mu_
  Loop poller_;   // under observer_mu_
};

}  // namespace qv::input
