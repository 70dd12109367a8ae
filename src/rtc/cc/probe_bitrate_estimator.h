// The rate a probe cluster proved, from the send times the sender kept and
// the arrival times the receiver's transport-wide feedback gave. The send
// rate counts every byte but the last packet's (it left after the interval
// closed), the receive rate every byte but the first arrival's (it arrived
// before the interval opened). The result is the lower of the two; when the
// receiver got well under what was sent, the link saturated and the result
// is a little under the receive rate. A cluster of which too little arrived,
// or whose intervals are empty or implausible, proves nothing. Not
// thread-safe: the estimator owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "rtc/cc/pacer.h"

namespace qv::rtc::cc {

class ProbeBitrateEstimator {
 public:
  using Micros = std::chrono::microseconds;

  // Share of the cluster's packets and bytes that must have arrived.
  static constexpr double kMinReceivedShare = 0.8;
  // Receive over send rate under which the link is taken as saturated.
  static constexpr double kSaturatedRatio = 0.9;
  // Share of the receive rate a saturated probe proves.
  static constexpr double kSaturatedUtilisation = 0.95;
  // Receive rate more than this times the send rate is a measuring error.
  static constexpr double kMaxValidRatio = 2.0;
  static constexpr Micros kMaxInterval = std::chrono::seconds(1);
  // Clusters not heard of for this long are forgotten.
  static constexpr Micros kClusterLifetime = std::chrono::seconds(1);

  // One received packet of `cluster`: its send time on our clock, its arrival
  // on the receiver's. Returns the cluster's proven rate in b/s once enough
  // of it has arrived, and again with every later packet of it.
  std::optional<std::int64_t> OnReceivedPacket(const ProbeCluster& cluster, Micros send_time,
                                               Micros arrival, std::int64_t size);

  // What a cluster's result is read from so far, for the log: a result
  // above the link shows whether the sending or the arrivals were squeezed.
  struct Reading {
    int packets = 0;
    std::int64_t bytes = 0;
    Micros send_interval{0};
    Micros receive_interval{0};
  };
  std::optional<Reading> ReadingOf(int cluster_id) const;

 private:
  struct Aggregate {
    int packets = 0;
    std::int64_t bytes = 0;
    Micros first_send{Micros::max()};
    Micros last_send{Micros::min()};
    std::int64_t last_send_size = 0;
    Micros first_arrival{Micros::max()};
    Micros last_arrival{Micros::min()};
    std::int64_t first_arrival_size = 0;
  };

  std::map<int, Aggregate> clusters_;
};

}  // namespace qv::rtc::cc
