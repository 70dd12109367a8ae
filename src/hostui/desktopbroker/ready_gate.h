// A one-shot gate: open until someone publishes a value or fails it, then
// resolved for good. The desktop broker gate waits on one for the broker
// client it captures through. Thread-safe; waiters block without a lock held
// and all wake when the gate resolves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/clock.h"
#include "core/error.h"

namespace qv::desktopbroker {

// "desktopbroker: gate is not ready": a wait reached its limit.
const Error& ErrGateNotReady();

template <class T>
class ReadyGate {
 public:
  // `clock` measures the waits and must outlive the gate.
  explicit ReadyGate(Clock& clock) : clock_(clock) {}

  // Stores the value and resolves the gate; false once it is resolved.
  bool Publish(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      value_ = std::move(value);
      closed_ = true;
    }
    ready_.notify_all();
    return true;
  }

  // Resolves the gate with `err`, unless it is resolved already: the first
  // of Publish and Fail wins.
  void Fail(Error err) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      err_ = std::move(err);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // The published value, the stored failure, or ErrGateNotReady() when
  // `limit` passes first (the gate stays open).
  Result<T> Wait(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mu_);
    if (!WaitFor(clock_, lock, ready_, std::stop_token{}, limit, [&] { return closed_; })) {
      return std::unexpected<Error>(ErrGateNotReady());
    }
    if (err_) return std::unexpected<Error>(*err_);
    return value_;
  }

  // The failure (if any) and whether the gate is resolved.
  std::pair<std::optional<Error>, bool> Outcome() const {
    std::lock_guard lock(mu_);
    return {err_, closed_};
  }

  bool Resolved() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // The value when the gate was published; none while open or after Fail.
  std::optional<T> Peek() const {
    std::lock_guard lock(mu_);
    if (!closed_ || err_) return std::nullopt;
    return value_;
  }

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable_any ready_;
  T value_{};                 // guarded by mu_
  std::optional<Error> err_;  // guarded by mu_
  bool closed_ = false;       // guarded by mu_
};

}  // namespace qv::desktopbroker
