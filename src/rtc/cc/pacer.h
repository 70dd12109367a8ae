// What the send-side estimator drives: whatever paces the media it controls.
// The program may supply its own pacer; LeakyBucketPacer is the stack's.
#pragma once

#include <chrono>
#include <cstdint>

namespace qv::rtc::cc {

// A short burst the estimator asks for to learn whether the link carries more
// than it sends today: at least `min_packets` packets and `min_bytes` bytes
// sent at `bps`, media first and padding for the rest, each packet reported
// to the estimator with `id` as its probe cluster.
struct ProbeCluster {
  int id = 0;
  std::int64_t bps = 0;
  int min_packets = 0;
  std::int64_t min_bytes = 0;
};

class Pacer {
 public:
  virtual ~Pacer() = default;

  // The estimator's target bitrate in bits per second. The pacer derives its
  // own send rate from it (a pacer drains faster than the encoder fills it, so
  // that frames do not wait behind each other). Called from whichever thread
  // fed the estimator, never under the estimator's lock.
  virtual void SetPacingRate(std::int64_t bps) = 0;

  // Asks for one probe cluster, called like SetPacingRate. A pacer that
  // cannot send padding ignores it; the estimate then grows without probes.
  virtual void CreateProbeCluster(const ProbeCluster& cluster) { (void)cluster; }
};

}  // namespace qv::rtc::cc
