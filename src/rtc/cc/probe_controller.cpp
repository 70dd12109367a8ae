#include "rtc/cc/probe_controller.h"

#include <algorithm>

namespace qv::rtc::cc {

std::optional<ProbeCluster> ProbeController::Make(std::int64_t bps, std::int64_t floor_bps,
                                                  MonoTime now) {
  bps = std::min(bps, max_bps_);
  if (bps <= floor_bps) return std::nullopt;
  ProbeCluster c;
  c.id = next_id_++;
  c.bps = bps;
  c.min_packets = kMinProbePackets;
  c.min_bytes = bps * kMinProbeDuration.count() / 8 / 1000;
  // Results come back within a second or not at all.
  std::erase_if(clusters_, [&](const auto& e) { return now - e.second.second > kResultTimeout; });
  clusters_[c.id] = {c, now};
  last_probe_ = now;
  return c;
}

std::vector<ProbeCluster> ProbeController::OnStart(std::int64_t start_bps, MonoTime now) {
  std::vector<ProbeCluster> out;
  if (started_) return out;
  started_ = true;
  std::int64_t floor = start_bps;
  for (const double m : kStartMultipliers) {
    if (auto c = Make(static_cast<std::int64_t>(m * static_cast<double>(start_bps)), floor, now)) {
      floor = c->bps;
      out.push_back(*c);
    }
  }
  if (!out.empty()) awaiting_bps_ = out.back().bps;
  return out;
}

void ProbeController::OnDelayCut(std::int64_t before_bps, std::int64_t acked_bps, MonoTime now) {
  // Several cuts in a row keep the rate before the first.
  const bool first = !recovery_bps_ || !cut_time_ || now - *cut_time_ > kRecoveryWindow;
  if (first) {
    recovery_bps_.reset();
    if (static_cast<double>(acked_bps) < kRecoveryMaxAckedShare * static_cast<double>(before_bps)) {
      recovery_bps_ = before_bps;
    }
  }
  cut_time_ = now;
  normal_since_.reset();
}

std::vector<ProbeCluster> ProbeController::OnProbeResult(std::int64_t bps, MonoTime now) {
  std::vector<ProbeCluster> out;
  if (!awaiting_bps_) return out;
  const auto awaited = *awaiting_bps_;
  awaiting_bps_.reset();
  if (static_cast<double>(bps) < kFurtherShare * static_cast<double>(awaited)) return out;
  if (auto c = Make(static_cast<std::int64_t>(kFurtherMultiplier * static_cast<double>(bps)),
                    awaited, now)) {
    awaiting_bps_ = c->bps;
    out.push_back(*c);
  }
  return out;
}

std::vector<ProbeCluster> ProbeController::Process(MonoTime now, std::int64_t estimate_bps,
                                                   BandwidthUsage usage, bool app_limited) {
  std::vector<ProbeCluster> out;
  if (awaiting_bps_ && last_probe_ && now - *last_probe_ > kResultTimeout) awaiting_bps_.reset();
  if (usage != BandwidthUsage::kNormal) {
    normal_since_.reset();
    return out;
  }
  if (!normal_since_) normal_since_ = now;
  // One round at a time.
  if (awaiting_bps_) return out;

  if (recovery_bps_ && cut_time_) {
    if (now - *cut_time_ > kRecoveryWindow) {
      recovery_bps_.reset();
    } else if (now - *normal_since_ >= kRecoveryHold) {
      const std::int64_t target = *recovery_bps_;
      recovery_bps_.reset();
      if (static_cast<double>(estimate_bps) < kRecoveryMinDrop * static_cast<double>(target)) {
        if (auto c = Make(target, estimate_bps, now)) out.push_back(*c);
        return out;
      }
    }
  }

  if (app_limited && estimate_bps < max_bps_ &&
      (!last_probe_ || now - *last_probe_ >= kPeriodicInterval)) {
    if (auto c =
            Make(static_cast<std::int64_t>(kPeriodicMultiplier * static_cast<double>(estimate_bps)),
                 estimate_bps, now)) {
      out.push_back(*c);
    }
  }
  return out;
}

std::optional<ProbeCluster> ProbeController::Find(int id) const {
  auto it = clusters_.find(id);
  if (it == clusters_.end()) return std::nullopt;
  return it->second.first;
}

}  // namespace qv::rtc::cc
