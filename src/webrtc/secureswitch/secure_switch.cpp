#include "webrtc/secureswitch/secure_switch.h"

#include <nlohmann/json.hpp>

namespace qv::webrtc::secureswitch {

std::string_view NormalizeKind(std::string_view kind) {
  if (kind == "console" || kind == "session") return kind;
  return "service";
}

std::string CaptureSourceHintMessage(std::string_view source, std::string_view reason) {
  json::Value v = json::Value::object();
  v["type"] = "capture_source_hint";
  v["source"] = source;
  v["reason"] = reason;
  return json::Write(v);
}

void SecureSwitch::NoteHint(std::string_view source, std::string_view variant) {
  const auto now = clock_.Now();
  std::lock_guard lock(mu_);
  hint_ = source;
  hint_at_ = now;
  hint_variant_ = variant;
}

void SecureSwitch::DropHint(std::string_view source) {
  std::lock_guard lock(mu_);
  if (hint_ != source) return;
  hint_.clear();
  hint_at_ = {};
  hint_variant_.clear();
}

bool SecureSwitch::OutstandingLocked() const {
  return !hint_.empty() && clock_.Now() - hint_at_ <= kHintWindow;
}

bool SecureSwitch::HintOutstanding() const {
  std::lock_guard lock(mu_);
  return inflight_ || OutstandingLocked();
}

void SecureSwitch::ClearLocked() {
  hint_.clear();
  hint_at_ = {};
  hint_variant_.clear();
  inflight_ = false;
  away_ = false;
  variant_.clear();
  restore_normal_ = false;
}

bool SecureSwitch::ClassifySelect(std::string_view target) {
  const std::string_view kind = NormalizeKind(target);
  std::lock_guard lock(mu_);
  const bool automatic = OutstandingLocked() && hint_ == kind;
  hint_.clear();
  hint_at_ = {};
  if (automatic) {
    inflight_ = true;
    return true;
  }
  ClearLocked();
  return false;
}

void SecureSwitch::Settle(std::string_view target, bool automatic, bool accepted) {
  if (!automatic) return;
  const std::string_view kind = NormalizeKind(target);
  std::lock_guard lock(mu_);
  inflight_ = false;
  if (kind == "service") {
    if (accepted) {
      away_ = true;
      variant_ = hint_variant_;
      hint_variant_.clear();
    } else {
      ClearLocked();
    }
  } else if (kind == "session" && accepted) {
    restore_normal_ = variant_ == "normal";
    away_ = false;
    variant_.clear();
  }
}

bool SecureSwitch::IsAway() const {
  std::lock_guard lock(mu_);
  return away_;
}

bool SecureSwitch::TakeRestoreNormal() {
  std::lock_guard lock(mu_);
  return std::exchange(restore_normal_, false);
}

}  // namespace qv::webrtc::secureswitch
