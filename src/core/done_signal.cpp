#include "core/done_signal.h"

#include "core/clock.h"

namespace qv {

bool DoneSignal::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_.load(std::memory_order_relaxed)) return false;
    closed_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
  return true;
}

bool DoneSignal::Wait(std::stop_token st) {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, std::move(st), [this] { return IsClosed(); });
}

bool DoneSignal::WaitFor(Clock& clock, std::chrono::nanoseconds d, std::stop_token st) {
  std::unique_lock lock(mu_);
  return clock.WaitFor(lock, cv_, std::move(st), d, [this] { return IsClosed(); });
}

}  // namespace qv
