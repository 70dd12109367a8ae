#include "webrtc/diagnostics/status.h"

#include "core/log.h"

namespace qv::webrtc::diagnostics {

void SendDiagnosticsStatus(std::string_view canary_in, TraceState& trace, Clock& clock,
                           const StatusHooks& hooks) {
  const std::string canary = ValidDiagnosticsCanary(canary_in) ? std::string(canary_in) : "";
  auto now = [&] { return clock.Monotonic(); };
  trace.Record(canary, "recv", "ok", now());
  if (hooks.closed()) {
    trace.Record(canary, "gate", "closed", now());
    return;
  }
  const std::string state = hooks.channel_state();
  if (state != "open") {
    const char* why = state.empty()           ? "no_channel"
                      : state == "connecting" ? "channel_connecting"
                                              : "channel_closed";
    trace.Record(canary, "gate", why, now());
    return;
  }
  trace.Record(canary, "gate", "ok", now());
  trace.Record(canary, "snapshot_begin", "ok", now());
  const auto snapshot_start = now();
  const Diagnostics d = hooks.snapshot();
  trace.Record(canary, "snapshot_end", "ok", snapshot_start);
  trace.Record(canary, "serialize_begin", "ok", now());
  const auto serialize_start = now();
  auto message = BuildDiagnosticsStatus(canary, d);
  if (!message) {
    trace.Record(canary, "serialize", "marshal_error", serialize_start);
    log::Printf("[DIAGNOSTICS] Failed to marshal diagnostics status: %v", message.error());
    return;
  }
  trace.Record(canary, "serialize_end", "ok", serialize_start);
  const auto send_start = now();
  if (auto sent = hooks.send(std::move(*message)); !sent) {
    trace.Record(canary, "send", "send_error", send_start);
    log::Printf("[DIAGNOSTICS] Failed to send diagnostics status: %v", sent.error());
    return;
  }
  trace.Record(canary, "send", "ok", send_start);
}

StatusLoops::~StatusLoops() {
  StopAll();
  std::vector<std::jthread> loops;
  {
    std::lock_guard lock(mu_);
    loops.swap(loops_);
  }
  loops.clear();  // joins
}

bool StatusLoops::Start(int index, std::chrono::nanoseconds interval, std::function<bool()> tick) {
  std::lock_guard lock(mu_);
  if (stopped_ || index < 0 || index >= static_cast<int>(started_.size()) || started_[index]) {
    return false;
  }
  started_[index] = true;
  loops_.emplace_back([this, interval, tick = std::move(tick), st = stop_.get_token()] {
    std::mutex wait_mu;
    std::unique_lock wait_lock(wait_mu);
    std::condition_variable_any cv;
    while (!st.stop_requested()) {
      // Wakes on the interval of the injected clock, or at once on StopAll.
      if (WaitFor(clock_, wait_lock, cv, st, interval, [&] { return st.stop_requested(); })) break;
      wait_lock.unlock();
      const bool again = tick();
      wait_lock.lock();
      if (!again) break;
    }
  });
  return true;
}

void StatusLoops::StopAll() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  stop_.request_stop();
}

}  // namespace qv::webrtc::diagnostics
