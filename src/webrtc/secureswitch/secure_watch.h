// The secure-desktop watch of one peer: every 200 ms it reads the screen's
// lock state and suggests the capture source that fits.
// - On "session" with a fast-mode variant to come back to, a lock of 300 ms
//   hints "service" ("secure_desktop"), once until the screen unlocks; an
//   unlocked stretch of 1 s after the secure desktop ended the GPU path
//   resumes it, once per stretch.
// - On "service" while the session is away for the secure desktop, an
//   unlocked stretch of 1 s hints "session" ("user_desktop"), again every
//   10 s while the viewer does not answer.
// - Anything else ends the watch.
// A hint that cannot be sent is dropped, so the next tick tries again.
//
// The lock probe is the platform's (logind's LockedHint on Linux, where no
// lock source counts as unlocked; a fake in tests). At most one watch task
// runs per peer.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/clock.h"
#include "webrtc/secureswitch/secure_switch.h"

namespace qv::webrtc::secureswitch {

struct WatchSettings {
  std::chrono::milliseconds tick{200};
  std::chrono::milliseconds locked_dwell{300};
  std::chrono::milliseconds unlocked_dwell{1000};
};

struct WatchHooks {
  // true: locked; false or nullopt (no answer): unlocked.
  std::function<std::optional<bool>()> locked;
  std::function<bool()> closed;
  // The variant to come back to: "normal" (the operator's CPU choice),
  // "fast" (the GPU path, or the CPU path the secure desktop forced), or
  // "" for none.
  std::function<std::string()> variant;
  // Sends a "capture_source_hint"; true when it went out.
  std::function<bool(std::string_view source, std::string_view reason)> send_hint;
  // The secure desktop ended the GPU path (CPU path, reason
  // "secure_desktop", not the operator's choice).
  std::function<bool()> ended_fast;
  // Resumes the GPU path; must start its work on a task of its own.
  std::function<void()> resume;
};

// The watch's decisions, one tick at a time (the task calls Tick).
class WatchSteps {
 public:
  WatchSteps(Clock& clock, SecureSwitch& sw, std::string_view kind, WatchSettings settings,
             const WatchHooks& hooks);
  // false: the watch ends.
  bool Tick();

 private:
  bool TickService(bool locked, Clock::MonoTime now);
  bool TickSession(bool locked, Clock::MonoTime now);

  Clock& clock_;
  SecureSwitch& sw_;
  const std::string kind_;
  const WatchSettings settings_;
  const WatchHooks& hooks_;
  std::optional<Clock::MonoTime> locked_since_, unlocked_since_;
  bool hinted_ = false;
  bool resumed_ = false;
};

// One peer's watch task.
class SecureWatch {
 public:
  SecureWatch(Clock& clock, SecureSwitch& sw, WatchHooks hooks, WatchSettings settings = {});
  ~SecureWatch();
  SecureWatch(const SecureWatch&) = delete;
  SecureWatch& operator=(const SecureWatch&) = delete;

  // Starts the task for the capture-source kind unless one runs; true when
  // it started.
  bool Start(std::string_view capture_source);
  bool Watching() const { return watching_.load(); }
  // Stops and joins the task.
  void Stop();

 private:
  void Run(std::stop_token st, std::string kind);

  Clock& clock_;
  SecureSwitch& sw_;
  const WatchHooks hooks_;
  const WatchSettings settings_;
  std::atomic<bool> watching_{false};
  std::mutex mu_;        // over thread_
  std::jthread thread_;  // guarded by mu_
};

}  // namespace qv::webrtc::secureswitch
