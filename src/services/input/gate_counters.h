// The input gate's counters: refusals by reason, controller results,
// positional moves and release failures, with their rate-limited log lines
// and the copy published in the session diagnostics under "inputGate".
// Thread-safe: every counter is an atomic addition.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace qv::input {

struct InputGateDiagnostics {
  std::uint64_t focus_pending = 0;
  std::uint64_t missing_binding = 0;
  std::uint64_t focus_mismatch = 0;
  std::uint64_t closed = 0;
  std::uint64_t control_disabled = 0;
  std::uint64_t controller_nil = 0;
  std::uint64_t binding_transition = 0;
  std::uint64_t desktop_admission = 0;
  std::uint64_t text_busy = 0;
  std::uint64_t total = 0;
  std::uint64_t controller_calls = 0;
  std::uint64_t controller_errors = 0;
  std::uint64_t positional_move_calls = 0;
  std::uint64_t positional_move_errors = 0;
  std::uint64_t release_failures = 0;
  friend bool operator==(const InputGateDiagnostics&, const InputGateDiagnostics&) = default;
};

// The object under "inputGate", keys in declared order.
json::Value InputGateDiagnosticsJson(const InputGateDiagnostics& d);

// Where a refused event was going, for its log line.
struct GateContext {
  std::string event;
  std::int64_t monitor = 0;
  bool has_monitor = false;
  std::int64_t focused = 0;
  bool focus_protocol = false;
  std::uint64_t generation = 0;
  std::string binding_fingerprint;  // never the token itself
  bool binding_present = false;
};

// "" for an empty token, else "fp:" and 16 hex digits of its SHA-256.
std::string FocusBindingFingerprint(std::string_view token);

class InputGateCounters {
 public:
  explicit InputGateCounters(Clock& clock) : clock_(clock) {}

  // Counts and logs a refusal; reasons without a counter ("join_guard")
  // do nothing.
  void Reject(std::string_view reason, const GateContext& ctx);
  void RecordControllerResult(std::string_view event, const Result<void>& result);
  void RecordPositionalMoveResult(std::string_view event, const Result<void>& result);
  void RecordReleaseFailure(const Error& err);
  InputGateDiagnostics Snapshot() const;

 private:
  Clock& clock_;
  std::atomic<std::uint64_t> focus_pending_{0}, missing_binding_{0}, focus_mismatch_{0}, closed_{0},
      control_disabled_{0}, controller_nil_{0}, binding_transition_{0}, desktop_admission_{0},
      text_busy_{0}, total_{0}, controller_calls_{0}, controller_errors_{0}, positional_calls_{0},
      positional_errors_{0}, release_failures_{0};
  std::mutex positional_log_mu_;
  std::optional<Clock::MonoTime> positional_log_at_;  // under positional_log_mu_
};

}  // namespace qv::input
