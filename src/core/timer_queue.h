// The timer bookkeeping shared by SystemClock and FakeClock. Not for use
// outside the clocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/clock.h"

namespace qv::internal {

using MonoTime = std::chrono::steady_clock::time_point;

// `t + d`, with a negative d taken as zero and the sum clamped to the largest
// time point instead of overflowing.
MonoTime AddClamped(MonoTime t, std::chrono::nanoseconds d);

// Timers ordered by deadline, ties in arming order, with qv::Timer's Stop and
// Reset rules. The owning clock supplies "now" and decides who runs callbacks
// that fall due: SystemClock's timer thread or FakeClock::Advance. Handles keep
// the queue alive, so a Timer may outlive its clock (it then never fires).
class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  virtual ~TimerQueue() = default;

  std::unique_ptr<Timer> Arm(std::chrono::nanoseconds d, std::function<void()> fn);
  std::size_t PendingCount() const;

 protected:
  virtual MonoTime NowLocked() const = 0;
  // A timer was armed; `earliest` when it now has the first deadline.
  virtual void OnArmedLocked(bool earliest) { (void)earliest; }
  // The timer with this deadline is about to run.
  virtual void BeforeRunLocked(MonoTime deadline) { (void)deadline; }

  std::optional<MonoTime> NextDeadlineLocked() const;
  std::size_t PendingCountLocked() const { return pending_.size(); }

  // Runs the first timer when its deadline is at or before `until`, with the
  // lock released during the call. Returns false when none was due.
  bool RunNextDueLocked(std::unique_lock<std::mutex>& lock, MonoTime until);

  mutable std::mutex mu_;

 private:
  struct Entry;
  class Handle;
  using Key = std::pair<MonoTime, std::uint64_t>;

  bool Stop(const std::shared_ptr<Entry>& entry);
  bool Reset(const std::shared_ptr<Entry>& entry, std::chrono::nanoseconds d);
  void InsertLocked(const std::shared_ptr<Entry>& entry, std::chrono::nanoseconds d);

  std::map<Key, std::shared_ptr<Entry>> pending_;  // guarded by mu_
  std::uint64_t next_seq_ = 0;                     // guarded by mu_
  std::condition_variable callback_returned_;
};

}  // namespace qv::internal
