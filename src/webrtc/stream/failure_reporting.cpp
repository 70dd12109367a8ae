#include "webrtc/stream/failure_reporting.h"

#include <array>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"
#include "video/capture/capture_source.h"

namespace qv::webrtc {

std::optional<std::string> CaptureErrorOperatorReason(
    const Error& err, const platform::PermissionState& permissions) {
  static constexpr std::array<std::string_view, 7> kCaptureFailures = {
      "screen_recording_denied", "screen_capture_content_error", "screen_capture_start_error",
      "screen_capture_timeout",  "capture_session_failed",       "monitor_not_found",
      "screen capture stopped"};
  const std::string& text = err.Text();
  bool known = false;
  for (auto k : kCaptureFailures) known = known || text.find(k) != std::string::npos;
  if (!known) return std::nullopt;
  if (text.find("screen_recording_denied") == std::string::npos && permissions.AllGranted()) {
    return "hostmsg.capture.videoInterrupted";
  }
  return "hostmsg.capture.permissionRevoked";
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
  const platform::PermissionState granted{
      .screen_capture = true, .accessibility = true, .relaunch_needed = false};
  auto code =
      CaptureErrorOperatorReason(err, env_.permissions ? env_.permissions->Read() : granted);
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

}  // namespace qv::webrtc
