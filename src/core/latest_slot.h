// A one-value mailbox where a newer value replaces an unread one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/clock.h"

namespace qv {

// Latest wins: producers never wait, and a slow consumer sees only the newest
// value (a settings change, a "frame ready" note, a size to apply). Any number
// of producers and consumers, from any threads.
template <class T>
class LatestSlot {
 public:
  LatestSlot() = default;
  LatestSlot(const LatestSlot&) = delete;
  LatestSlot& operator=(const LatestSlot&) = delete;

  // Stores value. Returns true when it replaced a value nobody had taken.
  // After Close the value is dropped and Offer returns false.
  bool Offer(T value) {
    std::optional<T> replaced;  // destroyed after the lock is released
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (slot_) replaced.emplace(std::move(*slot_));
      slot_.emplace(std::move(value));
    }
    cv_.notify_one();
    return replaced.has_value();
  }

  // Blocks until a value is there, then takes it. Returns nullopt when st is
  // stopped first, or when the slot is closed and empty: a value offered before
  // Close is still delivered.
  std::optional<T> Take(std::stop_token st = {}) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, std::move(st), [this] { return slot_.has_value() || closed_; });
    return TakeLocked();
  }

  // As Take, also giving up after d on `clock`.
  std::optional<T> TakeFor(Clock& clock, std::chrono::nanoseconds d, std::stop_token st = {}) {
    std::unique_lock lock(mu_);
    clock.WaitFor(lock, cv_, std::move(st), d, [this] { return slot_.has_value() || closed_; });
    return TakeLocked();
  }

  std::optional<T> TryTake() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  // Refuses later offers and wakes every waiting Take.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::optional<T> TakeLocked() {
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    return out;
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> slot_;  // guarded by mu_
  bool closed_ = false;    // guarded by mu_
};

}  // namespace qv
