// Canary ids of "get_diagnostics" requests and the structured trace lines
// that follow one request through its stages, within a fixed budget per peer
// (128 events, 64 distinct canaries), so that a missing answer can be
// located without letting a viewer fill the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/json.h"

namespace qv::webrtc::diagnostics {

inline constexpr int kTraceEventBudget = 128;
inline constexpr std::size_t kTraceCanaryBudget = 64;

// "diag-canary-" followed by exactly four digits.
bool ValidDiagnosticsCanary(std::string_view text);
// The message's "request_id" when it is a string and a valid canary, else "".
std::string CanaryFromMessage(const json::Value& msg);
// The first valid canary in raw bytes (a message that does not decode, or
// reaches a closed peer), else "".
std::string CanaryFromRaw(std::string_view raw);

// One peer's trace budget. Thread-safe; lines are emitted outside the lock.
class TraceState {
 public:
  using Emit = std::function<void(std::string_view line)>;
  // `emit` empty: lines go to the process log.
  explicit TraceState(Clock& clock, Emit emit = {}) : clock_(clock), emit_(std::move(emit)) {}

  void Record(std::string_view canary, std::string_view stage, std::string_view outcome,
              Clock::MonoTime start);

 private:
  Clock& clock_;
  const Emit emit_;
  std::mutex mu_;
  int events_ = 0;                  // guarded by mu_
  std::set<std::string> canaries_;  // guarded by mu_
  bool exhausted_ = false;          // guarded by mu_
  std::uint64_t seq_ = 0;           // guarded by mu_
};

}  // namespace qv::webrtc::diagnostics
