#include "services/input/gate_counters.h"

#include <openssl/sha.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/log.h"

namespace qv::input {
namespace {

bool ShouldLog(std::uint64_t n) { return n <= 5 || n % 1024 == 0; }

// %T and the errno of an error's log line: our errors are qv::Error, and
// an error wraps a system error number when it carries a std::errc value.
struct ErrnoInfo {
  int value = 0;
  bool present = false;
};
ErrnoInfo ErrnoOf(const Error& err) {
  if (const auto* e = As<std::errc>(err)) return {static_cast<int>(*e), true};
  return {};
}

}  // namespace

json::Value InputGateDiagnosticsJson(const InputGateDiagnostics& d) {
  json::Value j;
  j["focusPending"] = d.focus_pending;
  j["missingBinding"] = d.missing_binding;
  j["focusMismatch"] = d.focus_mismatch;
  j["closed"] = d.closed;
  j["controlDisabled"] = d.control_disabled;
  j["controllerNil"] = d.controller_nil;
  j["bindingTransition"] = d.binding_transition;
  j["desktopAdmission"] = d.desktop_admission;
  j["textBusy"] = d.text_busy;
  j["total"] = d.total;
  j["controllerCalls"] = d.controller_calls;
  j["controllerErrors"] = d.controller_errors;
  j["positionalMoveCalls"] = d.positional_move_calls;
  j["positionalMoveErrors"] = d.positional_move_errors;
  j["releaseFailures"] = d.release_failures;
  return j;
}

std::string FocusBindingFingerprint(std::string_view token) {
  if (token.empty()) return "";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "fp:";
  for (int i = 0; i < 8; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

void InputGateCounters::Reject(std::string_view reason, const GateContext& ctx) {
  std::atomic<std::uint64_t>* counter = nullptr;
  if (reason == "focus_pending")
    counter = &focus_pending_;
  else if (reason == "missing_binding")
    counter = &missing_binding_;
  else if (reason == "focus_mismatch")
    counter = &focus_mismatch_;
  else if (reason == "closed")
    counter = &closed_;
  else if (reason == "control_disabled")
    counter = &control_disabled_;
  else if (reason == "controller_nil")
    counter = &controller_nil_;
  else if (reason == "binding_transition")
    counter = &binding_transition_;
  else if (reason == "desktop_admission")
    counter = &desktop_admission_;
  else if (reason == "text_busy")
    counter = &text_busy_;
  if (counter == nullptr) return;
  const std::uint64_t n = counter->fetch_add(1) + 1;
  const std::uint64_t t = total_.fetch_add(1) + 1;
  if (!ShouldLog(n)) return;
  log::Printf(
      "[INPUT_DIAG] reject reason=%s event=%s monitor=%d has_monitor=%t focused=%d "
      "focus_protocol=%t generation=%d binding=%s binding_present=%t count=%d total=%d",
      reason, ctx.event, ctx.monitor, ctx.has_monitor, ctx.focused, ctx.focus_protocol,
      ctx.generation, ctx.binding_fingerprint, ctx.binding_present, n, t);
}

void InputGateCounters::RecordControllerResult(std::string_view event, const Result<void>& result) {
  controller_calls_.fetch_add(1);
  if (result) return;
  const std::uint64_t n = controller_errors_.fetch_add(1) + 1;
  if (!ShouldLog(n)) return;
  const auto e = ErrnoOf(result.error());
  log::Printf(
      "[INPUT_DIAG] controller_error event=%s error_type=%s win32_errno=%d has_errno=%t count=%d",
      event, "*qv.Error", e.value, e.present, n);
}

void InputGateCounters::RecordPositionalMoveResult(std::string_view event,
                                                   const Result<void>& result) {
  positional_calls_.fetch_add(1);
  if (result) return;
  positional_errors_.fetch_add(1);
  std::lock_guard lock(positional_log_mu_);
  const auto now = clock_.Monotonic();
  if (positional_log_at_ && now - *positional_log_at_ < std::chrono::seconds(10)) return;
  positional_log_at_ = now;
  log::Printf("[INPUT] positional move failed before %s: %v", event, result.error());
}

void InputGateCounters::RecordReleaseFailure(const Error& err) {
  const std::uint64_t n = release_failures_.fetch_add(1) + 1;
  if (!ShouldLog(n)) return;
  const auto e = ErrnoOf(err);
  log::Printf("[INPUT_DIAG] release_error error_type=%s win32_errno=%d has_errno=%t count=%d",
              "*qv.Error", e.value, e.present, n);
}

InputGateDiagnostics InputGateCounters::Snapshot() const {
  InputGateDiagnostics d;
  d.focus_pending = focus_pending_.load();
  d.missing_binding = missing_binding_.load();
  d.focus_mismatch = focus_mismatch_.load();
  d.closed = closed_.load();
  d.control_disabled = control_disabled_.load();
  d.controller_nil = controller_nil_.load();
  d.binding_transition = binding_transition_.load();
  d.desktop_admission = desktop_admission_.load();
  d.text_busy = text_busy_.load();
  d.total = total_.load();
  d.controller_calls = controller_calls_.load();
  d.controller_errors = controller_errors_.load();
  d.positional_move_calls = positional_calls_.load();
  d.positional_move_errors = positional_errors_.load();
  d.release_failures = release_failures_.load();
  return d;
}

}  // namespace qv::input
