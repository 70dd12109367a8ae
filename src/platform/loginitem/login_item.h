// Starting the program when the user signs in.
//
// XdgLoginItem (xdg_login_item.h) keeps an XDG autostart entry; the
// InMemoryLoginItem (below) answers what a test sets. Implementations are
// safe to call from any thread; the operations are not ordered against each
// other beyond what the file system guarantees.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"

namespace qv::platform {

struct LoginStatus {
  bool on = false;  // this copy starts at sign-in
  // Another copy of the program starts at sign-in in its place (its path).
  std::string other;
  // The user turned the start off in the desktop's own list.
  bool user_disabled = false;
  // Registered but waiting for the user's approval (never, on this platform).
  bool needs_approval = false;
  bool operator==(const LoginStatus&) const = default;
};

// What RemoveOwn did: `removed` when this copy's start was on and a removal
// was attempted (true even when it failed, with the error beside it).
struct LoginRemoval {
  bool removed = false;
  std::optional<Error> error;
};

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual Result<LoginStatus> Status() = 0;
  virtual Result<void> Enable() = 0;
  virtual Result<void> Disable() = 0;

  // Turns this copy's start off if it is on; an unreadable status changes
  // nothing.
  LoginRemoval RemoveOwn() {
    auto status = Status();
    if (!status) return {.removed = false, .error = status.error()};
    if (!status->on) return {};
    auto off = Disable();
    return {.removed = true, .error = off ? std::nullopt : std::optional<Error>(off.error())};
  }
};

class InMemoryLoginItem final : public LoginItem {
 public:
  void Set(LoginStatus status) {
    std::lock_guard lock(mu_);
    status_ = std::move(status);
  }
  // Every operation answers `err` until cleared with nullopt.
  void FailWith(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    error_ = std::move(err);
  }
  int changes() const {
    std::lock_guard lock(mu_);
    return changes_;
  }

  // LoginItem:
  Result<LoginStatus> Status() override {
    std::lock_guard lock(mu_);
    if (error_) return Fail(*error_);
    return status_;
  }
  Result<void> Enable() override { return Change(true); }
  Result<void> Disable() override { return Change(false); }

 private:
  Result<void> Change(bool on) {
    std::lock_guard lock(mu_);
    ++changes_;
    if (error_) return Fail(*error_);
    status_ = LoginStatus{};
    status_.on = on;
    return {};
  }

  mutable std::mutex mu_;
  LoginStatus status_;          // guarded by mu_
  std::optional<Error> error_;  // guarded by mu_
  int changes_ = 0;             // guarded by mu_
};

}  // namespace qv::platform
