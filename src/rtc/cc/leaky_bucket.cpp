#include "rtc/cc/leaky_bucket.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace qv::rtc::cc {
namespace {

double BucketSeconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

// Absorbs rounding in the debt arithmetic, so that a wake-up at the computed
// time does send.
constexpr double kSlackBytes = 1e-3;

}  // namespace

LeakyBucket::LeakyBucket(LeakyBucketConfig config) : config_(config), pacing_bps_(0) {
  SetTargetBitrate(config.initial_bps, MonoTime{});
}

void LeakyBucket::SetTargetBitrate(std::int64_t bps, MonoTime now) {
  // Debt accrued at the old rate is paid at the old rate.
  if (last_drain_) Drain(now);
  const double pacing = static_cast<double>(std::max<std::int64_t>(bps, 0)) * config_.multiplier;
  pacing_bps_ = std::max(config_.min_pacing_bps, static_cast<std::int64_t>(std::min(pacing, 1e15)));
}

double LeakyBucket::BurstBytes() const {
  return static_cast<double>(pacing_bps_) / 8 * BucketSeconds(config_.max_burst);
}

void LeakyBucket::Drain(MonoTime now) {
  if (last_drain_ && now > *last_drain_) {
    debt_bytes_ = std::max(0.0, debt_bytes_ - static_cast<double>(pacing_bps_) / 8 *
                                                  BucketSeconds(now - *last_drain_));
  }
  if (!last_drain_ || now > *last_drain_) last_drain_ = now;
}

bool LeakyBucket::Enqueue(PacedPacket packet, MonoTime now) {
  if (queue_.size() >= config_.max_queue_packets) return false;
  queued_bytes_ += static_cast<std::int64_t>(packet.data.size());
  queue_.push_back({std::move(packet), now});
  return true;
}

std::vector<PacedPacket> LeakyBucket::TakeDue(MonoTime now) {
  Drain(now);
  std::vector<PacedPacket> out;
  const double burst = BurstBytes();
  while (!queue_.empty()) {
    Queued& front = queue_.front();
    const auto size = static_cast<double>(front.packet.data.size());
    const bool overdue = now - front.enqueued >= config_.max_queue_time;
    // With a burst smaller than one packet, a packet leaves once the debt is
    // paid, so the rate still holds on average.
    const bool fits = debt_bytes_ + size <= burst + kSlackBytes || debt_bytes_ <= kSlackBytes;
    if (!fits && !overdue) break;
    debt_bytes_ += size;
    queued_bytes_ -= static_cast<std::int64_t>(front.packet.data.size());
    out.push_back(std::move(front.packet));
    queue_.pop_front();
  }
  return out;
}

std::optional<LeakyBucket::MonoTime> LeakyBucket::NextSendTime(MonoTime now) const {
  if (queue_.empty()) return std::nullopt;
  const Queued& front = queue_.front();
  const MonoTime overdue_at = front.enqueued + config_.max_queue_time;
  const auto size = static_cast<double>(front.packet.data.size());
  const double burst = BurstBytes();
  const double must_pay = size <= burst ? debt_bytes_ + size - burst : debt_bytes_;
  MonoTime paid_at = now;
  if (must_pay > 0) {
    const double seconds = must_pay * 8 / static_cast<double>(pacing_bps_);
    paid_at =
        now + std::chrono::ceil<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  }
  return std::min(paid_at, overdue_at);
}

std::chrono::nanoseconds LeakyBucket::QueueAge(MonoTime now) const {
  if (queue_.empty()) return std::chrono::nanoseconds{0};
  return std::max(std::chrono::nanoseconds{0}, now - queue_.front().enqueued);
}

std::vector<PacedPacket> LeakyBucket::Clear() {
  std::vector<PacedPacket> out;
  out.reserve(queue_.size());
  for (Queued& q : queue_) out.push_back(std::move(q.packet));
  queue_.clear();
  queued_bytes_ = 0;
  return out;
}

}  // namespace qv::rtc::cc
