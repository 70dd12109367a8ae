#include "core/fake_clock.h"

#include <thread>

#include "core/timer_queue.h"

namespace qv {
namespace internal {

// The fake clock's time lives under the queue's mutex, so that a callback's
// deadline and the time it reads are one consistent value.
class FakeTimerQueue final : public TimerQueue {
 public:
  FakeTimerQueue(Clock::WallTime wall, MonoTime mono) : wall_(wall), mono_(mono), target_(mono) {}

  Clock::WallTime Now() const {
    std::lock_guard lock(mu_);
    return wall_;
  }

  MonoTime Monotonic() const {
    std::lock_guard lock(mu_);
    return mono_;
  }

  void SetWall(Clock::WallTime t) {
    std::lock_guard lock(mu_);
    wall_ = t;
  }

  void Advance(std::chrono::nanoseconds d) {
    std::unique_lock lock(mu_);
    target_ = AddClamped(target_, d);
    const MonoTime mine = target_;
    if (pumping_) {
      if (pump_thread_ == std::this_thread::get_id()) return;  // from a callback
      changed_.wait(lock, [&] { return mono_ >= mine; });
      return;
    }
    pumping_ = true;
    pump_thread_ = std::this_thread::get_id();
    // target_ may grow while callbacks run (nested or concurrent Advance).
    while (RunNextDueLocked(lock, target_)) {
    }
    MoveToLocked(target_);
    pumping_ = false;
    pump_thread_ = std::thread::id();
    changed_.notify_all();
  }

  bool AwaitPending(std::size_t n, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, bound, [&] { return PendingCountLocked() >= n; });
  }

 protected:
  // TimerQueue:
  MonoTime NowLocked() const override { return mono_; }
  void OnArmedLocked(bool /*earliest*/) override { changed_.notify_all(); }
  void BeforeRunLocked(MonoTime deadline) override { MoveToLocked(deadline); }

 private:
  void MoveToLocked(MonoTime t) {
    if (t <= mono_) return;
    wall_ += std::chrono::duration_cast<Clock::WallTime::duration>(t - mono_);
    mono_ = t;
  }

  Clock::WallTime wall_;         // guarded by mu_
  MonoTime mono_;                // guarded by mu_
  MonoTime target_;              // guarded by mu_; where Advance calls so far lead
  bool pumping_ = false;         // guarded by mu_
  std::thread::id pump_thread_;  // guarded by mu_
  mutable std::condition_variable changed_;
};

}  // namespace internal

Clock::WallTime FakeClock::DefaultStart() {
  using namespace std::chrono;
  return sys_days{year{2026} / January / 1};
}

Clock::MonoTime FakeClock::MonotonicStart() { return MonoTime(std::chrono::seconds(1)); }

FakeClock::FakeClock(WallTime wall_start)
    : queue_(std::make_shared<internal::FakeTimerQueue>(wall_start, MonotonicStart())) {}

FakeClock::~FakeClock() = default;

Clock::WallTime FakeClock::Now() const { return queue_->Now(); }

Clock::MonoTime FakeClock::Monotonic() const { return queue_->Monotonic(); }

std::unique_ptr<Timer> FakeClock::AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) {
  return queue_->Arm(d, std::move(fn));
}

void FakeClock::Advance(std::chrono::nanoseconds d) { queue_->Advance(d); }

void FakeClock::SetWall(WallTime t) { queue_->SetWall(t); }

std::size_t FakeClock::PendingTimers() const { return queue_->PendingCount(); }

bool FakeClock::AwaitPendingTimers(std::size_t n, std::chrono::milliseconds bound) const {
  return queue_->AwaitPending(n, bound);
}

}  // namespace qv
