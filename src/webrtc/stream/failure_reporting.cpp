#include "webrtc/stream/failure_reporting.h"

#include <array>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"
#include "video/capture/capture_source.h"

namespace qv::webrtc {

std::optional<std::string> CaptureErrorOperatorReason(const Error& err, bool permissions_granted) {
  static constexpr std::array<std::string_view, 7> kCaptureFailures = {
      "screen_recording_denied", "screen_capture_content_error", "screen_capture_start_error",
      "screen_capture_timeout",  "capture_session_failed",       "monitor_not_found",
      "screen capture stopped"};
  const std::string& text = err.Text();
  bool known = false;
  for (auto k : kCaptureFailures) known = known || text.find(k) != std::string::npos;
  if (!known) return std::nullopt;
  if (text.find("screen_recording_denied") == std::string::npos && permissions_granted) {
    return "hostmsg.capture.videoInterrupted";
  }
  return "hostmsg.capture.permissionRevoked";
}

std::optional<std::string> InputErrorOperatorReason(const Error& err) {
  const std::string& text = err.Text();
  if (text.find("Accessibility permission is not granted") != std::string::npos ||
      text.find("Accessibility permission is required") != std::string::npos) {
    return "hostmsg.input.permissionRevoked";
  }
  return std::nullopt;
}

void SendQualityError(ControlChannel& ch, std::string_view code,
                      const std::map<std::string, std::string>& params, std::string_view detail) {
  json::Value error = json::Value::object();
  error["code"] = code;
  if (!params.empty()) {
    json::Value p = json::Value::object();
    for (const auto& [k, v] : params) p[k] = v;
    error["params"] = std::move(p);
  }
  if (!detail.empty()) error["detail"] = detail;
  json::Value msg = json::Value::object();
  msg["error"] = std::move(error);
  msg["type"] = "quality_error";
  if (auto ok = ch.Send(json::Write(msg)); !ok) {
    log::Printf("[QUALITY] Failed to send quality_error: %v", ok.error());
    return;
  }
  log::Printf("[QUALITY] Sent quality_error: %s", code);
}

FailureReporter::FailureReporter(Env env) : env_(std::move(env)) {
  if (env_.clock == nullptr) env_.clock = &RealClock();
}

// ---- Capture ----------------------------------------------------------------------

void FailureReporter::ReportCaptureError(const Error& err, ControlChannel* ch) {
  if (ch == nullptr) return;
  {
    std::lock_guard lock(error_mu_);
    if (err.Text() == capture_last_msg_) return;
    capture_last_msg_ = err.Text();
  }
  const bool granted = !env_.permissions_granted || env_.permissions_granted();
  auto code = CaptureErrorOperatorReason(err, granted);
  if (!code) return;
  {
    std::lock_guard lock(error_mu_);
    if (*code == capture_reported_) return;
    capture_reported_ = *code;
  }
  SendQualityError(*ch, *code, {}, err.Text());
}

void FailureReporter::MarkCaptureHealthy() {
  std::lock_guard lock(error_mu_);
  capture_reported_.clear();
  capture_last_msg_.clear();
}

bool FailureReporter::SyncCaptureSignal(video::CaptureSource& source,
                                        std::shared_ptr<ControlChannel> ch,
                                        const Error* capture_error) {
  if (!ch && env_.control_reliable) ch = env_.control_reliable();
  if (!ch) return false;
  bool usable = false;
  bool graced = false;
  std::string reason = "unknown";
  if (auto* rec = dynamic_cast<video::ReconcileableCaptureSource*>(&source)) {
    auto life = rec->Lifecycle();
    usable = life.usable;
    if (auto* sig = dynamic_cast<video::CaptureUnavailableSignaler*>(&source)) {
      reason = sig->CaptureUnavailableSignal();
    }
  } else if (auto* unavailable = dynamic_cast<video::CaptureErrorSource*>(&source)) {
    usable = capture_error == nullptr;
    graced = true;
    if (!unavailable->reason().empty()) reason = unavailable->reason();
  } else {
    return false;
  }
  bool announce = false;
  bool restore = false;
  {
    std::lock_guard lock(signal_mu_);
    if (signal_channel_ != ch.get()) {
      signal_channel_ = ch.get();
      unavailable_announced_ = false;
      failure_since_.reset();
    }
    const auto now = env_.clock->Monotonic();
    if (usable) {
      failure_since_.reset();
    } else if (!failure_since_) {
      failure_since_ = now;
    }
    const bool in_grace = !usable && graced && now - *failure_since_ < kCaptureUnavailableGrace;
    if (!usable && !in_grace && !unavailable_announced_) {
      announce = unavailable_announced_ = true;
    } else if (usable && unavailable_announced_) {
      restore = true;
      unavailable_announced_ = false;
    }
    if (announce || restore) source_failing_ = !usable;
  }
  if (announce) {
    json::Value m = json::Value::object();
    m["reason"] = reason;
    m["type"] = "capture_unavailable";
    if (auto ok = ch->Send(json::Write(m)); ok) {
      log::Printf("[CAPTURE] sent capture_unavailable reason=%s", reason);
    } else {
      log::Printf("[CAPTURE] capture_unavailable send failed: %v", ok.error());
    }
  }
  if (restore) {
    if (auto ok = ch->Send(R"({"type":"capture_restored"})"); ok) {
      log::Print("[CAPTURE] sent capture_restored");
    } else {
      log::Printf("[CAPTURE] capture_restored send failed: %v", ok.error());
    }
  }
  return restore;
}

bool FailureReporter::CaptureSourceFailing() const {
  std::lock_guard lock(signal_mu_);
  return source_failing_;
}

// ---- Input --------------------------------------------------------------------------

void FailureReporter::RecordControllerResult(std::string_view kind, const Result<void>& result) {
  // The controller's "nothing to do" answer is no result at all.
  if (!result && result.error().Text() == "input: key event ignored") return;
  {
    std::lock_guard lock(error_mu_);
    ++input_results_[std::string(kind) + (result ? "" : "/failed")];
  }
  if (!result) {
    ReportInputError(result.error());
    return;
  }
  if (MarkInputHealthy() && env_.control_reliable) {
    if (auto ch = env_.control_reliable()) SendQualityError(*ch, "hostmsg.input.restored", {}, "");
  }
}

void FailureReporter::ReportInputError(const Error& err) {
  auto code = InputErrorOperatorReason(err);
  if (!code || !env_.control_reliable) return;
  auto ch = env_.control_reliable();
  if (!ch) return;
  if (!ShouldReportInputError(*code, env_.clock->Monotonic())) return;
  SendQualityError(*ch, *code, {}, err.Text());
}

bool FailureReporter::ShouldReportInputError(std::string_view code, Clock::MonoTime now) {
  if (code.empty()) return false;
  std::lock_guard lock(error_mu_);
  if (code == input_reported_ && now - input_last_sent_ < kInputErrorRepeat) return false;
  input_reported_ = std::string(code);
  input_last_sent_ = now;
  return true;
}

bool FailureReporter::MarkInputHealthy() {
  std::lock_guard lock(error_mu_);
  const bool had = !input_reported_.empty();
  input_reported_.clear();
  input_last_sent_ = {};
  return had;
}

std::uint64_t FailureReporter::InputResults(std::string_view kind, bool failed) const {
  std::lock_guard lock(error_mu_);
  auto it = input_results_.find(std::string(kind) + (failed ? "/failed" : ""));
  return it == input_results_.end() ? 0 : it->second;
}

// ---- The reporting controller --------------------------------------------------

Result<void> ReportingInputController::Record(std::string_view kind, Result<void> r) {
  reporter_->RecordControllerResult(kind, r);
  return r;
}

Result<void> ReportingInputController::KeyDown(std::string_view key, std::string_view code,
                                               int modifiers) {
  return Record("key_down", inner_->KeyDown(key, code, modifiers));
}
Result<void> ReportingInputController::KeyUp(std::string_view key, std::string_view code,
                                             int modifiers) {
  return Record("key_up", inner_->KeyUp(key, code, modifiers));
}
Result<void> ReportingInputController::MouseDown(int button) {
  return Record("mouse_down", inner_->MouseDown(button));
}
Result<void> ReportingInputController::MouseUp(int button) {
  return Record("mouse_up", inner_->MouseUp(button));
}
Result<void> ReportingInputController::MoveTo(double x, double y) {
  return Record("mouse_move", inner_->MoveTo(x, y));
}
Result<void> ReportingInputController::Scroll(double dx, double dy) {
  return Record("scroll", inner_->Scroll(dx, dy));
}

}  // namespace qv::webrtc
