// A one-way "done" flag that threads can wait on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace qv {

class Clock;

// Closed once, waited on by any number of threads; what Go code does by
// closing a channel. Thread-safe. Not movable: waiters hold on to it.
class DoneSignal {
 public:
  DoneSignal() = default;
  DoneSignal(const DoneSignal&) = delete;
  DoneSignal& operator=(const DoneSignal&) = delete;

  // Returns true for the call that closed it, false for every later one.
  bool Close();
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

  // Blocks until closed or st is stopped. Returns IsClosed().
  bool Wait(std::stop_token st = {});

  // As Wait, also giving up after d on `clock`.
  bool WaitFor(Clock& clock, std::chrono::nanoseconds d, std::stop_token st = {});

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::atomic<bool> closed_{false};  // set under mu_, so that waiters see it before sleeping
};

}  // namespace qv
