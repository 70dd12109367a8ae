// Pushback: a stream skips captured frames before fitting and encoding while
// the pacer's queue is too old, so the encoder does not pile more data onto a
// full queue. One gate per peer; one PushbackState per stream loop.
//
// The gate is thread-safe (every stream loop and the diagnostics read it);
// a PushbackState is private to its loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace qv::webrtc {

inline constexpr const char* kPushbackEnvVar = "QUORVANE_PUSHBACK";

// True when `value` (the variable's value, null when unset), trimmed of
// white space, is "off" in any letter case.
bool PushbackDisabledFromValue(const char* value);
bool PushbackDisabledFromEnv();
// Logs "[PUSHBACK] disabled by QUORVANE_PUSHBACK=off" once per process when
// `disabled`.
void NotePushbackDisabled(bool disabled);

class PushbackGate {
 public:
  struct Options {
    std::chrono::nanoseconds enter = std::chrono::milliseconds(200);
    std::chrono::nanoseconds exit = std::chrono::milliseconds(100);
    std::chrono::nanoseconds max_skip = std::chrono::seconds(2);
    std::chrono::nanoseconds log_interval = std::chrono::seconds(2);
  };
  // `queue_age`: the pacer's current queue age (empty: no pacer, age 0).
  PushbackGate(Clock& clock, std::function<std::chrono::nanoseconds()> queue_age, bool disabled,
               Options options);
  PushbackGate(Clock& clock, std::function<std::chrono::nanoseconds()> queue_age, bool disabled)
      : PushbackGate(clock, std::move(queue_age), disabled, Options{}) {}

  struct Stats {
    std::int64_t total_skipped = 0;
    bool any_skipping = false;
  };
  Stats stats() const;
  int active_count() const { return active_count_.load(); }
  bool disabled() const { return disabled_; }

 private:
  friend class PushbackState;
  // Throttled across every stream of the gate.
  void LogTransition(const std::string& line);

  Clock& clock_;
  std::function<std::chrono::nanoseconds()> queue_age_;
  const bool disabled_;
  const Options options_;
  std::mutex log_mu_;
  Clock::MonoTime last_log_;  // guarded by log_mu_
  std::atomic<std::int64_t> total_skipped_{0};
  std::atomic<int> active_count_{0};
};

class PushbackState {
 public:
  // `gate` may be null (no pushback); it must outlive the state.
  explicit PushbackState(PushbackGate* gate) : gate_(gate) {}
  ~PushbackState() { Release(); }
  PushbackState(const PushbackState&) = delete;
  PushbackState& operator=(const PushbackState&) = delete;

  // Once per captured frame, before fitting and encoding: whether to drop it.
  bool ShouldSkip();
  // The stream loop ends: stop skipping.
  void Release();

  std::int64_t skipped() const { return skipped_; }
  bool skipping() const { return skipping_; }

 private:
  PushbackGate* gate_;
  bool skipping_ = false;
  Clock::MonoTime run_start_;
  std::int64_t skipped_ = 0;
};

}  // namespace qv::webrtc
