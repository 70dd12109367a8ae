#include "rtc/pacing/probe_schedule.h"

#include <algorithm>

namespace qv::rtc::pacing {

void ProbeSchedule::Add(const rtc::cc::ProbeCluster& cluster, Clock::MonoTime now) {
  if (cluster.bps <= 0) return;
  pending_.push_back({cluster, now});
  while (pending_.size() > kMaxPending) pending_.pop_front();
}

namespace {

void CapCluster(rtc::cc::ProbeCluster& cluster, std::int64_t ceiling_bps) {
  if (ceiling_bps <= 0 || cluster.bps <= ceiling_bps) return;
  // The minimum was set for the cluster's time at the asked rate: at the
  // lower rate the same time carries proportionally fewer bytes.
  cluster.min_bytes = static_cast<std::int64_t>(static_cast<double>(cluster.min_bytes) *
                                                static_cast<double>(ceiling_bps) /
                                                static_cast<double>(cluster.bps));
  cluster.bps = ceiling_bps;
}

}  // namespace

void ProbeSchedule::Cap(std::int64_t ceiling_bps) {
  if (ceiling_bps <= 0) return;
  if (active_) CapCluster(active_->cluster, ceiling_bps);
  for (auto& w : pending_) CapCluster(w.cluster, ceiling_bps);
}

std::optional<int> ProbeSchedule::Active(Clock::MonoTime now, bool queued) {
  if (active_ && now - active_->start > kMaxClusterTime) active_.reset();
  while (!pending_.empty() && now - pending_.front().asked > kMaxWait) pending_.pop_front();
  if (!active_ && !pending_.empty() && (!retry_at_ || now >= *retry_at_ || queued)) {
    active_ = Running{.cluster = pending_.front().cluster, .start = now};
    asked_ = pending_.front().asked;
    pending_.pop_front();
    last_step_.reset();
    retry_at_.reset();
  }
  if (!active_) return std::nullopt;
  return active_->cluster.id;
}

bool ProbeSchedule::MaySend(Clock::MonoTime now) const {
  if (!active_ || now < active_->start) return false;
  const double elapsed = std::chrono::duration<double>(now - active_->start).count();
  return static_cast<double>(active_->sent_bytes) * 8.0 <=
         elapsed * static_cast<double>(active_->cluster.bps);
}

void ProbeSchedule::Defer(Clock::MonoTime now) {
  if (!active_) return;
  pending_.push_front({active_->cluster, asked_});
  active_.reset();
  retry_at_ = now + kRetryAfter;
}

void ProbeSchedule::OnSent(std::int64_t bytes) {
  if (!active_) return;
  active_->sent_bytes += bytes;
  active_->sent_packets++;
  if (active_->sent_packets >= active_->cluster.min_packets &&
      active_->sent_bytes >= active_->cluster.min_bytes) {
    active_.reset();
  }
}

std::int64_t ProbeSchedule::Remaining() const {
  if (!active_) return 0;
  const std::int64_t bytes = active_->cluster.min_bytes - active_->sent_bytes;
  const std::int64_t packets = active_->cluster.min_packets - active_->sent_packets;
  return std::max({bytes, packets, std::int64_t{0}});
}

std::int64_t ProbeSchedule::PaddingWanted() const {
  const std::int64_t remaining = Remaining();
  if (remaining <= 0) return 0;
  const auto ahead =
      static_cast<std::int64_t>(static_cast<double>(active_->cluster.bps) / 8.0 *
                                std::chrono::duration<double>(kPaddingAhead).count());
  return std::clamp<std::int64_t>(ahead, 1, remaining);
}

std::optional<Clock::MonoTime> ProbeSchedule::NextStep() const {
  if (!active_) {
    if (pending_.empty()) return std::nullopt;
    return retry_at_.value_or(Clock::MonoTime{});  // at once, unless retrying
  }
  const auto due =
      active_->start +
      std::chrono::duration_cast<Clock::MonoTime::duration>(
          std::chrono::duration<double>(static_cast<double>(active_->sent_bytes) * 8.0 /
                                        static_cast<double>(active_->cluster.bps)));
  if (!last_step_) return due;
  return std::max(due, *last_step_ + kMinWakeGap);
}

}  // namespace qv::rtc::pacing
