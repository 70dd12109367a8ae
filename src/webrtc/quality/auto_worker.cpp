#include "webrtc/quality/auto_worker.h"

namespace qv::webrtc {

AutoQualityWorker::AutoQualityWorker(Env env)
    : env_(std::move(env)), clock_(env_.clock != nullptr ? *env_.clock : RealClock()) {
  if (!env_.run) {
    own_ = std::make_unique<SerialExecutor>("qv-quality-worker");
    env_.run = [ex = own_.get()](std::function<void()> task) { return ex->Post(std::move(task)); };
  }
}

AutoQualityWorker::~AutoQualityWorker() { Close(); }

Clock::MonoTime AutoQualityWorker::DueLocked(const AutoTarget& t) const {
  const std::optional<Clock::MonoTime> last =
      env_.last_rebuild ? env_.last_rebuild() : std::nullopt;
  if (!last) return Clock::MonoTime{};
  return *last + (t.down ? std::chrono::nanoseconds(kAutoSpacingDown)
                         : std::chrono::nanoseconds(kAutoSpacingUp));
}

void AutoQualityWorker::ArmLocked(Clock::MonoTime due) {
  if (closed_) return;
  // A timer that fires no later stays.
  if (timer_due_ && *timer_due_ <= due) return;
  timer_due_ = due;
  const auto wait = std::max(std::chrono::nanoseconds(0), due - clock_.Monotonic());
  if (timer_) {
    timer_->Reset(wait);
    return;
  }
  timer_ = clock_.AfterFunc(wait, [this] {
    {
      std::lock_guard lock(mu_);
      timer_due_.reset();
    }
    Kick();
  });
}

void AutoQualityWorker::Offer(const AutoTarget& target) {
  if (target.bps <= 0 || target.fps <= 0 || target.scale <= 0) return;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    pending_ = target;
    if (running_) return;  // the running worker takes it next
    const Clock::MonoTime due = DueLocked(target);
    if (clock_.Monotonic() < due) {
      ArmLocked(due);
      return;
    }
  }
  Kick();
}

void AutoQualityWorker::Kick() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || running_ || !pending_) return;
    running_ = true;
  }
  if (!env_.run([this] { Run(); })) {
    std::lock_guard lock(mu_);
    running_ = false;
    cv_.notify_all();
  }
}

void AutoQualityWorker::Run() {
  for (;;) {
    AutoTarget target;
    {
      std::lock_guard lock(mu_);
      if (closed_ || !pending_) {
        running_ = false;
        cv_.notify_all();
        return;
      }
      const Clock::MonoTime due = DueLocked(*pending_);
      if (clock_.Monotonic() < due) {
        ArmLocked(due);
        running_ = false;
        cv_.notify_all();
        return;
      }
      target = *pending_;
      pending_.reset();
    }
    if (env_.execute) env_.execute(target);
  }
}

void AutoQualityWorker::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  pending_.reset();
  timer_due_.reset();
  std::unique_ptr<Timer> timer = std::move(timer_);
  lock.unlock();
  // Stop waits for a callback in progress, which takes mu_.
  if (timer) timer->Stop();
  lock.lock();
  cv_.wait(lock, [&] { return !running_; });
  lock.unlock();
  if (own_) own_->Close();
}

void AutoQualityWorker::DropPending() {
  std::lock_guard lock(mu_);
  pending_.reset();
}

std::optional<AutoTarget> AutoQualityWorker::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

std::optional<Clock::MonoTime> AutoQualityWorker::due() const {
  std::lock_guard lock(mu_);
  if (!pending_) return std::nullopt;
  return DueLocked(*pending_);
}

}  // namespace qv::webrtc
