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

bool AutoQualityWorker::DueNowLocked() {
  if (closed_ || !pending_ || running_) return false;  // a running worker takes it next
  const Clock::MonoTime due = DueLocked(*pending_);
  if (clock_.Monotonic() < due) {
    ArmLocked(due);
    return false;
  }
  return true;
}

void AutoQualityWorker::Offer(const AutoTarget& target) {
  if (target.bps <= 0 || target.fps <= 0 || target.scale <= 0) return;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (admitting_) {
      admitting_->bps = target.bps;
      admitting_->fps = target.fps;
      admitting_->scale = target.scale;
      admitting_->down = target.down;
      return;
    }
    // A waiting target keeps the request it answers; only its values move.
    std::optional<AutoRequest> request = pending_ ? pending_->request : std::nullopt;
    pending_ = target;
    if (!pending_->request) pending_->request = std::move(request);
    if (!DueNowLocked()) return;
  }
  Kick();
}

std::string AutoQualityWorker::InflightKey(const QualityAnswerKey& key) {
  std::string k = key.epoch;
  k.push_back('\0');
  k += key.request_id;
  return k;
}

bool AutoQualityWorker::Claim(const QualityAnswerKey& key) {
  std::lock_guard lock(mu_);
  return inflight_.insert(InflightKey(key)).second;
}

void AutoQualityWorker::Release(const QualityAnswerKey& key) {
  std::lock_guard lock(mu_);
  inflight_.erase(InflightKey(key));
}

void AutoQualityWorker::BeginAdmission(AutoRequest request) {
  std::lock_guard lock(mu_);
  admitting_ = AutoTarget{.request = std::move(request)};
}

AutoQualityWorker::AdmissionEnd AutoQualityWorker::EndAdmission(bool invalidated) {
  AdmissionEnd end;
  {
    std::lock_guard lock(mu_);
    std::optional<AutoTarget> admitted = std::move(admitting_);
    admitting_.reset();
    // Close drops the admission: the request is then as stale as one whose
    // ownership moved.
    if (closed_ || invalidated || !admitted) {
      if (admitted) inflight_.erase(InflightKey(admitted->request->key));
      end.invalidated = true;
      return end;
    }
    const AutoRequest request = *admitted->request;
    auto usable = [](const AutoTarget& t) { return t.bps > 0 && t.fps > 0 && t.scale > 0; };
    AutoTarget target = *admitted;
    if (!usable(target) && pending_) {
      // The request takes over the waiting target, direction included: a
      // step down keeps its shorter spacing.
      target.bps = pending_->bps;
      target.fps = pending_->fps;
      target.scale = pending_->scale;
      target.down = pending_->down;
    }
    if (!usable(target)) {
      inflight_.erase(InflightKey(request.key));
      return end;
    }
    if (pending_ && pending_->request &&
        InflightKey(pending_->request->key) != InflightKey(request.key)) {
      end.displaced = pending_->request;
      inflight_.erase(InflightKey(end.displaced->key));
    }
    pending_ = std::move(target);
    end.scheduled = true;
    if (!DueNowLocked()) return end;
  }
  Kick();
  return end;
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
  admitting_.reset();
  inflight_.clear();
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

std::optional<AutoRequest> AutoQualityWorker::DropPending() {
  std::lock_guard lock(mu_);
  std::optional<AutoRequest> request = pending_ ? pending_->request : std::nullopt;
  pending_.reset();
  if (request) inflight_.erase(InflightKey(request->key));
  return request;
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
