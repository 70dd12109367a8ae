// What the desktop lets this process do, as the operator's messages need
// to know it: whether the screen can be captured, whether input can be
// injected, and whether a capture grant only takes effect after a restart.
// A capture failure with both granted and no restart pending is an
// interruption; otherwise it is told as a revoked permission.
//
// X11Permissions (x11_permissions.h) reads the X display; ScriptedPermissions
// (below) answers what a test sets.
#pragma once

#include <atomic>
#include <mutex>

namespace qv::platform {

struct PermissionState {
  bool screen_capture = false;
  bool accessibility = false;  // input injection
  bool relaunch_needed = false;

  bool AllGranted() const { return screen_capture && accessibility && !relaunch_needed; }
  friend bool operator==(const PermissionState&, const PermissionState&) = default;
};

// Thread-safe. Read asks afresh each time: a grant can change while the
// process runs.
class Permissions {
 public:
  virtual ~Permissions() = default;
  virtual PermissionState Read() = 0;
};

// Answers the state last set (all granted at first) and counts the reads.
class ScriptedPermissions final : public Permissions {
 public:
  void Set(PermissionState state) {
    std::lock_guard lock(mu_);
    state_ = state;
  }
  PermissionState Read() override {
    reads_.fetch_add(1);
    std::lock_guard lock(mu_);
    return state_;
  }
  int reads() const { return reads_.load(); }

 private:
  std::mutex mu_;
  PermissionState state_{.screen_capture = true, .accessibility = true};  // guarded by mu_
  std::atomic<int> reads_{0};
};

}  // namespace qv::platform
