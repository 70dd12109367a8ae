// The stack's own pacer: a LeakyBucket driven by a timer on the injected
// clock. Thread-safe: any thread enqueues and sets the rate; packets leave
// through the send function on the clock's timer thread (FakeClock: the
// thread that advances it), one at a time and in queue order, never under the
// pacer's lock, so the send function may call back into the pacer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/clock.h"
#include "core/error.h"
#include "rtc/cc/leaky_bucket.h"
#include "rtc/cc/pacer.h"

namespace qv::rtc::cc {

class LeakyBucketPacer final : public Pacer {
 public:
  using SendFunction = std::function<void(PacedPacket packet)>;

  // The timer is never armed closer than this: finer waits cost wake-ups and
  // the burst allowance absorbs the lateness.
  static constexpr std::chrono::milliseconds kMinWait{1};

  // `clock` must outlive the pacer.
  LeakyBucketPacer(Clock& clock, SendFunction send, LeakyBucketConfig config = {});
  ~LeakyBucketPacer() override;
  LeakyBucketPacer(const LeakyBucketPacer&) = delete;
  LeakyBucketPacer& operator=(const LeakyBucketPacer&) = delete;

  // Pacer:
  void SetPacingRate(std::int64_t bps) override;

  // Queues one packet. Fails with ErrPacerClosed after Close, and with
  // ErrPacerQueueFull when the queue holds its limit.
  Result<void> Enqueue(PacedPacket packet);

  std::int64_t PacingRateBps() const;
  std::size_t QueuedPackets() const;
  std::chrono::nanoseconds QueueAge() const;

  // Idempotent; drops what is still queued and returns how many packets that
  // was. Waits for a send in progress on another thread (never for more than
  // that one send); from inside the send function it returns at once. After
  // it returns the send function is not called again.
  std::size_t Close();

 private:
  void OnTimer();
  void ArmLocked(Clock::MonoTime now);

  Clock& clock_;
  const SendFunction send_;

  mutable std::mutex mu_;
  LeakyBucket bucket_;
  std::atomic<bool> closed_{false};
  std::unique_ptr<Timer> timer_;
  std::optional<Clock::MonoTime> armed_for_;
};

const Error& ErrPacerClosed();
const Error& ErrPacerQueueFull();

}  // namespace qv::rtc::cc
