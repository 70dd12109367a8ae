// When to probe the link and at what rate. The delay-based rate grows
// slowly (8 % a second, then a packet per round trip), so the estimator
// asks for short bursts above its estimate and, from what the receiver got
// of them, jumps straight to what the link proved:
//  - at start, at 3x and 6x the start rate, and again at twice each result
//    while a result shows the link took most of what was sent;
//  - after a delay-based cut of a sender that sent well under its
//    estimate, once the detector has said normal for a while, at the rate
//    before the cut: a receiver that stalled now and then trips the
//    detector without any queue in the network;
//  - every few seconds at twice the estimate while the sender sends less
//    than its estimate (so the link never shows its capacity by itself)
//    and the detector says normal.
// Never above the configured maximum. Time is given with every call; not
// thread-safe: the estimator owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "rtc/cc/pacer.h"
#include "rtc/cc/trendline.h"

namespace qv::rtc::cc {

class ProbeController {
 public:
  using MonoTime = Clock::MonoTime;

  static constexpr int kMinProbePackets = 5;
  static constexpr std::chrono::milliseconds kMinProbeDuration{15};
  static constexpr double kStartMultipliers[] = {3.0, 6.0};
  // A result at least this share of the rate probed sends a probe at twice
  // the result.
  static constexpr double kFurtherShare = 0.7;
  static constexpr double kFurtherMultiplier = 2.0;
  // How long a probe round waits for its result.
  static constexpr std::chrono::seconds kResultTimeout{1};
  // After a cut: the detector must have said normal this long, and the
  // chance lapses this long after the cut.
  static constexpr std::chrono::seconds kRecoveryHold{1};
  static constexpr std::chrono::seconds kRecoveryWindow{5};
  // A cut that took less than this share off is the detector's ordinary
  // sawtooth near the capacity, not worth probing back.
  static constexpr double kRecoveryMinDrop = 0.9;
  // Only a cut of a sender that sent well under its estimate may have been
  // noise: one that filled it found the queue it made, and a probe back up
  // would only make the queue again.
  static constexpr double kRecoveryMaxAckedShare = 0.85;
  static constexpr std::chrono::seconds kPeriodicInterval{3};
  static constexpr double kPeriodicMultiplier = 2.0;

  explicit ProbeController(std::int64_t max_bps) : max_bps_(max_bps) {}

  // The first clusters, once, at the start rate.
  std::vector<ProbeCluster> OnStart(std::int64_t start_bps, MonoTime now);

  // A delay-based cut from `before_bps`, when the receiver acknowledged
  // `acked_bps`.
  void OnDelayCut(std::int64_t before_bps, std::int64_t acked_bps, MonoTime now);

  // What a cluster proved; may ask for the next one of the start's rounds.
  std::vector<ProbeCluster> OnProbeResult(std::int64_t bps, MonoTime now);

  // After each estimate update: the estimate, the detector's verdict and
  // whether the sender sends clearly less than the estimate.
  std::vector<ProbeCluster> Process(MonoTime now, std::int64_t estimate_bps, BandwidthUsage usage,
                                    bool app_limited);

  // A cluster this controller asked for and still remembers.
  std::optional<ProbeCluster> Find(int id) const;

 private:
  // A cluster at `bps` (capped at the maximum), unless that is not above
  // `floor_bps`.
  std::optional<ProbeCluster> Make(std::int64_t bps, std::int64_t floor_bps, MonoTime now);

  const std::int64_t max_bps_;
  bool started_ = false;
  int next_id_ = 1;
  std::map<int, std::pair<ProbeCluster, MonoTime>> clusters_;
  // The start's rounds: the highest rate of the round awaiting its result.
  std::optional<std::int64_t> awaiting_bps_;
  std::optional<MonoTime> last_probe_;
  std::optional<std::int64_t> recovery_bps_;
  std::optional<MonoTime> cut_time_;
  std::optional<MonoTime> normal_since_;
};

}  // namespace qv::rtc::cc
