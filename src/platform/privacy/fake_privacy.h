// A PrivacyShell for tests: answers the grants and results a test sets and
// records every request, pane, link and relaunch it was asked for, in order.
// Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/privacy/privacy.h"

namespace qv::platform {

class RecordingPrivacy final : public PrivacyShell {
 public:
  void SetPermissions(PermissionState state) {
    std::lock_guard lock(mu_);
    state_ = state;
  }
  void SetTranslocated(bool on) {
    std::lock_guard lock(mu_);
    translocated_ = on;
  }
  // The next calls of each kind fail with `err` until cleared (nullopt).
  void FailSettings(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    settings_error_ = std::move(err);
  }
  void FailRequests(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    request_error_ = std::move(err);
  }

  // Each call as "<what> <argument>": "request screen", "settings
  // accessibility", "url https://x", "relaunch".
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // PrivacyShell:
  PermissionState Permissions() override {
    std::lock_guard lock(mu_);
    return state_;
  }
  bool Translocated() override {
    std::lock_guard lock(mu_);
    return translocated_;
  }
  Result<void> OpenSettings(const std::string& kind) override {
    return Record("settings " + kind, settings_error_);
  }
  Result<void> RequestPermission(const std::string& kind) override {
    return Record("request " + kind, request_error_);
  }
  Result<void> OpenURL(const std::string& link) override {
    const int code = CheckOpenableURL(link);
    std::optional<Error> err;
    if (code != kOpenURLOk) err = OpenURLError(code);
    return Record("url " + link, err);
  }
  Result<void> Relaunch() override { return Record("relaunch", std::nullopt); }

 private:
  Result<void> Record(std::string call, const std::optional<Error>& err) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    if (err) return Fail(*err);
    return {};
  }

  mutable std::mutex mu_;
  PermissionState state_{.screen_capture = true, .accessibility = true};  // guarded by mu_
  bool translocated_ = false;                                             // guarded by mu_
  std::optional<Error> settings_error_;                                   // guarded by mu_
  std::optional<Error> request_error_;                                    // guarded by mu_
  std::vector<std::string> calls_;                                        // guarded by mu_
};

}  // namespace qv::platform
