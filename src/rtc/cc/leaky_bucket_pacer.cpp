#include "rtc/cc/leaky_bucket_pacer.h"

#include <utility>
#include <vector>

#include "core/log.h"

namespace qv::rtc::cc {

const Error& ErrPacerClosed() {
  static const Error err = Error::New("pacer: closed");
  return err;
}

const Error& ErrPacerQueueFull() {
  static const Error err = Error::New("pacer: queue full");
  return err;
}

LeakyBucketPacer::LeakyBucketPacer(Clock& clock, SendFunction send, LeakyBucketConfig config)
    : clock_(clock), send_(std::move(send)), bucket_(config) {}

LeakyBucketPacer::~LeakyBucketPacer() { Close(); }

void LeakyBucketPacer::SetPacingRate(std::int64_t bps) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  const Clock::MonoTime now = clock_.Monotonic();
  bucket_.SetTargetBitrate(bps, now);
  ArmLocked(now);
}

Result<void> LeakyBucketPacer::Enqueue(PacedPacket packet) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrPacerClosed());
  const Clock::MonoTime now = clock_.Monotonic();
  if (!bucket_.Enqueue(std::move(packet), now)) return Fail(ErrPacerQueueFull());
  ArmLocked(now);
  return {};
}

void LeakyBucketPacer::ArmLocked(Clock::MonoTime now) {
  const std::optional<Clock::MonoTime> next = bucket_.NextSendTime(now);
  if (!next) return;
  // An armed timer that fires no later is good enough; a late one would hold
  // a packet the bucket could already send.
  if (armed_for_ && *armed_for_ <= *next) return;
  std::chrono::nanoseconds wait = *next - now;
  if (wait > std::chrono::nanoseconds{0} && wait < kMinWait) wait = kMinWait;
  if (wait < std::chrono::nanoseconds{0}) wait = std::chrono::nanoseconds{0};
  armed_for_ = now + wait;
  if (timer_) {
    timer_->Reset(wait);
  } else {
    timer_ = clock_.AfterFunc(wait, [this] { OnTimer(); });
  }
}

void LeakyBucketPacer::OnTimer() {
  std::vector<PacedPacket> due;
  {
    std::lock_guard lock(mu_);
    armed_for_.reset();
    if (closed_) return;
    const Clock::MonoTime now = clock_.Monotonic();
    due = bucket_.TakeDue(now);
    ArmLocked(now);
  }
  // The clock runs one callback of ours at a time, so packets leave in order
  // even though they are sent outside the lock.
  for (PacedPacket& packet : due) {
    if (closed_) return;
    send_(std::move(packet));
  }
}

std::int64_t LeakyBucketPacer::PacingRateBps() const {
  std::lock_guard lock(mu_);
  return bucket_.PacingRateBps();
}

std::size_t LeakyBucketPacer::QueuedPackets() const {
  std::lock_guard lock(mu_);
  return bucket_.QueuedPackets();
}

std::chrono::nanoseconds LeakyBucketPacer::QueueAge() const {
  std::lock_guard lock(mu_);
  return bucket_.QueueAge(clock_.Monotonic());
}

std::size_t LeakyBucketPacer::Close() {
  std::size_t dropped = 0;
  std::unique_ptr<Timer> timer;
  {
    std::lock_guard lock(mu_);
    if (closed_) return 0;
    closed_ = true;
    dropped = bucket_.Clear().size();
    timer = std::move(timer_);
  }
  // Outside the lock: Stop waits for a running OnTimer, which takes the lock.
  if (timer) timer->Stop();
  if (dropped > 0) log::Printf("[PACER] leaky bucket closed dropped=%d", dropped);
  return dropped;
}

}  // namespace qv::rtc::cc
