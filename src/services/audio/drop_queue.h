// A bounded queue that keeps audio fresh rather than complete: a push into a
// full queue drops the oldest entry, and entries older than the maximum age
// are dropped when taken. Both count in Dropped(). Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "core/clock.h"

namespace qv::audio {

template <class T>
class DropQueue {
 public:
  // `max_age` zero or negative: no age limit. `clock` must outlive the queue.
  DropQueue(std::size_t capacity, std::chrono::nanoseconds max_age, Clock& clock)
      : ring_(capacity == 0 ? 1 : capacity), max_age_(max_age), clock_(clock) {}

  // Adds a value that arrived at `at` (nullopt: now). False only when closed.
  bool Push(T value, std::optional<Clock::WallTime> at = std::nullopt) {
    const Clock::WallTime when = at ? *at : clock_.Now();
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (count_ == ring_.size()) {
        ring_[head_].value.reset();
        head_ = (head_ + 1) % ring_.size();
        --count_;
        ++dropped_;
      }
      ring_[(head_ + count_) % ring_.size()] = Entry{std::move(value), when};
      ++count_;
    }
    cv_.notify_all();
    return true;
  }

  // The oldest fresh value, without waiting; stale ones on the way are
  // dropped and counted.
  std::optional<T> TryPop() {
    const Clock::WallTime now = clock_.Now();
    std::lock_guard lock(mu_);
    return TryPopLocked(now);
  }

  // Waits for a fresh value; nullopt when `st` is stopped or the queue is
  // closed and empty. Values left at close are still handed out.
  std::optional<T> Pop(std::stop_token st) {
    std::unique_lock lock(mu_);
    for (;;) {
      lock.unlock();
      const Clock::WallTime now = clock_.Now();
      lock.lock();
      if (auto v = TryPopLocked(now)) return v;
      if (closed_ || st.stop_requested()) return std::nullopt;
      cv_.wait(lock, st, [&] { return count_ > 0 || closed_; });
    }
  }

  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  std::uint64_t Dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  struct Entry {
    std::optional<T> value;
    Clock::WallTime at;
  };

  std::optional<T> TryPopLocked(Clock::WallTime now) {
    while (count_ > 0) {
      Entry& e = ring_[head_];
      std::optional<T> v = std::move(e.value);
      e.value.reset();
      head_ = (head_ + 1) % ring_.size();
      --count_;
      if (max_age_ > std::chrono::nanoseconds::zero() && now - e.at > max_age_) {
        ++dropped_;
        continue;
      }
      return v;
    }
    return std::nullopt;
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Entry> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  const std::chrono::nanoseconds max_age_;
  Clock& clock_;
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
};

}  // namespace qv::audio
