// Keep-awake and the screen lock of this login session.
//
// Power holds the display awake while a one-connection pre-approval is armed;
// Session tells whether the user's screen is locked and locks it. LogindPower
// and LogindSession (logind.h) answer through logind on the system bus;
// ScriptedPower and ScriptedSession (below) answer what a test sets.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "core/error.h"

namespace qv::platform {

// What the keep-awake hold tells the system it is for.
inline constexpr std::string_view kKeepAwakeReason = "Zelmiranth one-connection advance consent";

// Thread-safe. Each acquire is its own hold: holds never displace each other.
class Power {
 public:
  virtual ~Power() = default;
  // Takes a hold that keeps the session from going idle (screen blanking,
  // idle lock, idle suspend) and answers its release. When the system
  // refuses, nothing is held and the release does nothing. A release drops
  // its own hold once; calling it again does nothing. It may outlive this
  // object and be called from any thread.
  virtual std::function<void()> AcquireKeepAwake() = 0;
};

// Thread-safe.
class Session {
 public:
  virtual ~Session() = default;
  // True when this session's screen is locked, and when a lock source that
  // answered before cannot answer now; false where no lock source exists.
  virtual bool Locked() = 0;
  // Locks this session's screen.
  virtual Result<void> Lock() = 0;
};

class ScriptedPower final : public Power {
 public:
  // While refused, acquires hold nothing.
  void SetRefused(bool refused) { refused_.store(refused); }
  int held() const { return held_.load(); }
  int acquires() const { return acquires_.load(); }

  // Power:
  std::function<void()> AcquireKeepAwake() override {
    acquires_.fetch_add(1);
    if (refused_.load()) return [] {};
    held_.fetch_add(1);
    auto once = std::make_shared<std::once_flag>();
    return [this, once] { std::call_once(*once, [this] { held_.fetch_sub(1); }); };
  }

 private:
  std::atomic<bool> refused_{false};
  std::atomic<int> held_{0};
  std::atomic<int> acquires_{0};
};

class ScriptedSession final : public Session {
 public:
  void SetLocked(bool locked) { locked_.store(locked); }
  // Lock answers `err` from now on (nullopt: succeeds and locks).
  void FailLock(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    lock_error_ = std::move(err);
  }
  int locks() const { return locks_.load(); }

  // Session:
  bool Locked() override { return locked_.load(); }
  Result<void> Lock() override {
    locks_.fetch_add(1);
    std::lock_guard lock(mu_);
    if (lock_error_) return Fail(*lock_error_);
    locked_.store(true);
    return {};
  }

 private:
  std::atomic<bool> locked_{false};
  std::atomic<int> locks_{0};
  std::mutex mu_;
  std::optional<Error> lock_error_;  // guarded by mu_
};

}  // namespace qv::platform
