// A Clock that moves only when a test says so.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "core/clock.h"

namespace qv {

namespace internal {
class FakeTimerQueue;
}  // namespace internal

// Time for tests. The wall clock starts at the given time and the monotonic
// clock at a fixed small value; both move only by Advance (SetWall moves the
// wall clock alone, as a user changing the system time would).
//
// Timer callbacks run on the thread that calls Advance, one at a time, in
// deadline order (ties in arming order), each with the clock standing at its
// own deadline. A timer armed with a non-positive delay runs on the next
// Advance, Advance(0) included. Advance from several threads is safe: one of
// them runs the callbacks while the others wait until time has reached their
// target. Advance from inside a callback extends the advance in progress and
// returns at once; time moves on after the callback returns.
//
// Waits (Clock::WaitFor, SleepFor) hold a pending timer while they wait, so a
// test can tell that another thread is waiting with AwaitPendingTimers before
// advancing past its deadline.
class FakeClock final : public Clock {
 public:
  // 2026-01-01T00:00:00Z.
  static WallTime DefaultStart();
  // Where the monotonic clock starts: a little after zero, so that a default
  // constructed time point never looks like "now".
  static MonoTime MonotonicStart();

  explicit FakeClock(WallTime wall_start = DefaultStart());
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  // Clock:
  WallTime Now() const override;
  MonoTime Monotonic() const override;
  std::unique_ptr<Timer> AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) override;

  // Moves both clocks forward by d (a negative d counts as zero), running every
  // timer that falls due on the way, including timers that callbacks arm
  // within the span.
  void Advance(std::chrono::nanoseconds d);

  // Sets the wall clock only; monotonic time and timers are untouched.
  void SetWall(WallTime t);

  std::size_t PendingTimers() const;

  // Waits in real time, at most `bound`, until at least n timers are pending.
  // Returns whether they are.
  bool AwaitPendingTimers(std::size_t n,
                          std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

 private:
  const std::shared_ptr<internal::FakeTimerQueue> queue_;
};

}  // namespace qv
