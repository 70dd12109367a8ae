#include "core/clock.h"

#include <pthread.h>

#include <algorithm>
#include <thread>

#include "core/timer_queue.h"

namespace qv {

bool Clock::WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                    std::stop_token st, std::chrono::nanoseconds d, std::function<bool()> pred) {
  if (pred()) return true;
  if (d <= std::chrono::nanoseconds::zero() || st.stop_requested()) return false;
  // The timer and the caller's stop both end the wait through one stop source,
  // whose wake-up condition_variable_any delivers without losing it. Neither
  // callback touches the caller's mutex, so dropping the timer while holding
  // the lock (Stop may wait for a running callback) cannot deadlock.
  std::stop_source wake;
  std::stop_callback forward_stop(st, [&wake] { wake.request_stop(); });
  std::unique_ptr<Timer> timer = AfterFunc(d, [&wake] { wake.request_stop(); });
  return cv.wait(lock, wake.get_token(), pred);
}

bool Clock::SleepFor(std::chrono::nanoseconds d, std::stop_token st) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  WaitFor(lock, cv, st, d, [] { return false; });
  return !st.stop_requested();
}

namespace {

// Serves SystemClock's timers from one lazily started thread.
class SystemTimerQueue final : public internal::TimerQueue {
 public:
  // Stops the thread after the callback in progress. Later timers never fire.
  void Shutdown() {
    std::thread thread;
    {
      std::lock_guard lock(mu_);
      shut_down_ = true;
      thread = std::move(thread_);
      wake_.notify_all();
    }
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // exit() called from a timer callback
    } else {
      thread.join();
    }
  }

 protected:
  // internal::TimerQueue:
  internal::MonoTime NowLocked() const override { return std::chrono::steady_clock::now(); }
  void OnArmedLocked(bool earliest) override {
    if (shut_down_) return;
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { Run(); });
      pthread_setname_np(thread_.native_handle(), "qv-timer");
    } else if (earliest) {
      wake_.notify_one();
    }
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (!shut_down_) {
      const auto now = std::chrono::steady_clock::now();
      const std::optional<internal::MonoTime> next = NextDeadlineLocked();
      if (!next) {
        wake_.wait(lock);
      } else if (*next > now) {
        // Bounded so that a far deadline never reaches the platform's limits.
        wake_.wait_until(lock, std::min(*next, internal::AddClamped(now, std::chrono::hours(1))));
      } else {
        RunNextDueLocked(lock, now);
      }
    }
  }

  std::condition_variable wake_;
  std::thread thread_;      // guarded by mu_
  bool shut_down_ = false;  // guarded by mu_
};

// Stops the timer thread during exit, before the statics a callback might use
// are gone. The queue itself is leaked on purpose: timers owned by statics that
// are destroyed later still reach it.
class TimerService {
 public:
  TimerService()
      : queue_(*new std::shared_ptr<SystemTimerQueue>(std::make_shared<SystemTimerQueue>())) {}
  ~TimerService() { queue_->Shutdown(); }
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  internal::TimerQueue& queue() { return *queue_; }

 private:
  std::shared_ptr<SystemTimerQueue>& queue_;
};

internal::TimerQueue& SystemTimers() {
  static TimerService service;
  return service.queue();
}

}  // namespace

Clock::WallTime SystemClock::Now() const { return std::chrono::system_clock::now(); }

Clock::MonoTime SystemClock::Monotonic() const { return std::chrono::steady_clock::now(); }

std::unique_ptr<Timer> SystemClock::AfterFunc(std::chrono::nanoseconds d,
                                              std::function<void()> fn) {
  return SystemTimers().Arm(d, std::move(fn));
}

bool SystemClock::WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                          std::stop_token st, std::chrono::nanoseconds d,
                          std::function<bool()> pred) {
  if (pred()) return true;
  if (d <= std::chrono::nanoseconds::zero()) return false;
  const auto now = std::chrono::steady_clock::now();
  return cv.wait_until(lock, std::move(st), internal::AddClamped(now, d), pred);
}

Clock& RealClock() {
  static SystemClock* const clock = new SystemClock();
  return *clock;
}

}  // namespace qv
