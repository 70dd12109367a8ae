// Time as every component sees it: wall time, monotonic time and timers come
// from one injected Clock, so a test drives all three with FakeClock::Advance
// instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

namespace qv {

// A one-shot call scheduled on a Clock. All methods are thread-safe.
// Destroying a Timer stops it (with Stop's waiting rule).
//
// The clocks here run the callbacks of one clock one at a time, so a callback
// never overlaps another callback of the same clock, its own rearmed run
// included. A callback must not block on something only a later timer of the
// same clock would release.
class Timer {
 public:
  virtual ~Timer() = default;

  // Prevents the pending call. Returns true when this call prevented it; false
  // when the callback already ran, is running, or the timer was stopped.
  //
  // When the callback is running on another thread, Stop waits until it has
  // returned, so that once Stop returns whatever the callback touches may be
  // destroyed. Called from inside the callback itself, Stop cannot wait for its
  // own caller: it cancels a pending rearm and returns at once.
  virtual bool Stop() = 0;

  // Arms the timer to call again `d` from now on its clock, whether or not it
  // already ran or was stopped. Returns true when it replaced a pending call.
  // Does not wait for a running callback.
  virtual bool Reset(std::chrono::nanoseconds d) = 0;
};

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  virtual WallTime Now() const = 0;
  virtual MonoTime Monotonic() const = 0;

  // Calls fn once, `d` from now on this clock's monotonic time, on a thread
  // other than the caller's (SystemClock: its timer thread; FakeClock: the
  // thread that calls Advance). A non-positive d means "as soon as possible".
  virtual std::unique_ptr<Timer> AfterFunc(std::chrono::nanoseconds d,
                                           std::function<void()> fn) = 0;

  // With `lock` held on entry and on return, waits on `cv` until pred() holds,
  // `d` has passed on this clock, or `st` is stopped; returns pred() as last
  // evaluated. Whoever makes pred() true must notify `cv` after changing the
  // state under lock's mutex. The default arms a timer of this clock to end
  // the wait, which is how a FakeClock's Advance wakes waiters.
  virtual bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                       std::stop_token st, std::chrono::nanoseconds d, std::function<bool()> pred);

  // Sleeps `d` on this clock. Returns false when st was stopped first.
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token st = {});
};

// Clock::WaitFor for any predicate; for loops and blocking queues that must
// wake on the injected clock and on stop alike.
template <class Pred>
bool WaitFor(Clock& clock, std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
             std::stop_token st, std::chrono::nanoseconds d, Pred&& pred) {
  return clock.WaitFor(lock, cv, std::move(st), d, std::function<bool()>(std::forward<Pred>(pred)));
}

// The operating system's clocks. Stateless: its timers are served by one
// process-wide timer thread, started on first use, ordered by deadline (ties in
// arming order). At exit the thread is stopped after finishing the callback in
// progress; timers still pending then never fire, while Now, Monotonic, WaitFor
// and SleepFor keep working, since waits do not go through the timer thread.
class SystemClock final : public Clock {
 public:
  // Clock:
  WallTime Now() const override;
  MonoTime Monotonic() const override;
  std::unique_ptr<Timer> AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) override;
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
               std::stop_token st, std::chrono::nanoseconds d, std::function<bool()> pred) override;
};

// The process's SystemClock, for main() to hand down. Never destroyed.
Clock& RealClock();

}  // namespace qv
