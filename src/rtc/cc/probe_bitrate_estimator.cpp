#include "rtc/cc/probe_bitrate_estimator.h"

#include <algorithm>

namespace qv::rtc::cc {

std::optional<std::int64_t> ProbeBitrateEstimator::OnReceivedPacket(const ProbeCluster& cluster,
                                                                    Micros send_time,
                                                                    Micros arrival,
                                                                    std::int64_t size) {
  // Arrivals are on the receiver's clock; only they tell a cluster's age.
  std::erase_if(clusters_, [&](const auto& entry) {
    return entry.first != cluster.id && arrival - entry.second.last_arrival > kClusterLifetime;
  });

  Aggregate& a = clusters_[cluster.id];
  ++a.packets;
  a.bytes += size;
  if (send_time < a.first_send) a.first_send = send_time;
  if (send_time >= a.last_send) {
    a.last_send = send_time;
    a.last_send_size = size;
  }
  if (arrival < a.first_arrival) {
    a.first_arrival = arrival;
    a.first_arrival_size = size;
  }
  if (arrival > a.last_arrival) a.last_arrival = arrival;

  if (a.packets < kMinReceivedShare * cluster.min_packets ||
      static_cast<double>(a.bytes) < kMinReceivedShare * static_cast<double>(cluster.min_bytes)) {
    return std::nullopt;
  }
  const Micros send_interval = a.last_send - a.first_send;
  const Micros receive_interval = a.last_arrival - a.first_arrival;
  if (send_interval <= Micros{0} || send_interval > kMaxInterval || receive_interval <= Micros{0} ||
      receive_interval > kMaxInterval) {
    return std::nullopt;
  }
  const auto rate = [](std::int64_t bytes, Micros interval) {
    return static_cast<double>(bytes) * 8 * 1e6 / static_cast<double>(interval.count());
  };
  const double send_bps = rate(a.bytes - a.last_send_size, send_interval);
  const double receive_bps = rate(a.bytes - a.first_arrival_size, receive_interval);
  if (receive_bps > kMaxValidRatio * send_bps) return std::nullopt;
  double result = std::min(send_bps, receive_bps);
  if (receive_bps < kSaturatedRatio * send_bps) result = kSaturatedUtilisation * receive_bps;
  return static_cast<std::int64_t>(result);
}

std::optional<ProbeBitrateEstimator::Reading> ProbeBitrateEstimator::ReadingOf(
    int cluster_id) const {
  const auto it = clusters_.find(cluster_id);
  if (it == clusters_.end()) return std::nullopt;
  const Aggregate& a = it->second;
  return Reading{.packets = a.packets,
                 .bytes = a.bytes,
                 .send_interval = a.last_send - a.first_send,
                 .receive_interval = a.last_arrival - a.first_arrival};
}

}  // namespace qv::rtc::cc
