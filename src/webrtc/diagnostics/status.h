// Answering "get_diagnostics" with its trace, and the peer's two status
// loops ("agent_stats" and the quality status, each every 2 s).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "webrtc/diagnostics/messages.h"
#include "webrtc/diagnostics/trace.h"

namespace qv::webrtc::diagnostics {

inline constexpr std::chrono::seconds kStatusInterval{2};

// What answering needs of the peer; every hook is required.
struct StatusHooks {
  std::function<bool()> closed;
  // The reliable control channel's state: "" (none), "connecting", "open",
  // "closing" or "closed".
  std::function<std::string()> channel_state;
  std::function<Diagnostics()> snapshot;
  std::function<Result<void>(std::string message)> send;
};

// Answers one "get_diagnostics" (a canary that is not valid counts as none).
// No answer on a closed peer or without an open channel; with a canary the
// trace says why.
void SendDiagnosticsStatus(std::string_view canary, TraceState& trace, Clock& clock,
                           const StatusHooks& hooks);

// A peer's status loops. Each index starts once; a loop ticks every
// interval on the clock until its tick answers false or StopAll. StopAll
// does not wait; the destructor joins.
class StatusLoops {
 public:
  explicit StatusLoops(Clock& clock) : clock_(clock) {}
  ~StatusLoops();
  StatusLoops(const StatusLoops&) = delete;
  StatusLoops& operator=(const StatusLoops&) = delete;

  bool Start(int index, std::chrono::nanoseconds interval, std::function<bool()> tick);
  void StopAll();

 private:
  Clock& clock_;
  std::mutex mu_;
  bool stopped_ = false;             // guarded by mu_
  std::array<bool, 2> started_{};    // guarded by mu_
  std::stop_source stop_;            // shared by every loop
  std::vector<std::jthread> loops_;  // guarded by mu_
};

}  // namespace qv::webrtc::diagnostics
