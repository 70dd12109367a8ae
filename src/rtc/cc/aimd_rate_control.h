// The delay-based rate: an increase/decrease/hold state machine driven by the
// overuse detector. It grows multiplicatively (8 % a second) while the link's
// capacity is unknown or the estimate is well under it, and additively
// (about one packet per response time) once the estimate is within the
// spread of the capacity an overuse has shown; on overuse it falls to 0.85
// of what the receiver actually got. Not thread-safe: the estimator owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/clock.h"
#include "rtc/cc/trendline.h"

namespace qv::rtc::cc {

enum class RateControlState { kHold, kIncrease, kDecrease };

const char* RateControlStateName(RateControlState state);

// The throughput at which overuse was last seen, with its spread, in kbps.
// Throughput far outside it means the path changed and the estimate is
// dropped, so that growth turns multiplicative again.
class LinkCapacityEstimator {
 public:
  bool HasEstimate() const { return has_estimate_; }
  double EstimateKbps() const { return estimate_kbps_; }
  double UpperBoundKbps() const;
  double LowerBoundKbps() const;
  void OnOveruseDetected(double acked_kbps);
  void Reset() { has_estimate_ = false; }

 private:
  bool has_estimate_ = false;
  double estimate_kbps_ = 0;
  double deviation_kbps_ = 0.4;  // normalised variance
};

class AimdRateControl {
 public:
  using MonoTime = Clock::MonoTime;

  static constexpr double kBeta = 0.85;
  static constexpr double kMultiplicativeIncreasePerSecond = 1.08;
  static constexpr std::chrono::milliseconds kDefaultRtt{200};

  AimdRateControl(std::int64_t start_bps, std::int64_t min_bps, std::int64_t max_bps);

  // Applies one detector verdict at local time `now`. `acked_bps` is the rate
  // the receiver acknowledged (nullopt before it is known). Returns the new
  // estimate.
  std::int64_t Update(BandwidthUsage usage, std::optional<std::int64_t> acked_bps, MonoTime now);

  // While overuse persists, another decrease waits one round trip (10 to 200
  // ms) unless the throughput already fell below half the estimate.
  bool TimeToReduceFurther(MonoTime now, std::int64_t acked_bps) const;

  // Raises the estimate to a rate a probe proved the link carries (within
  // the range); never lowers it.
  void RaiseTo(std::int64_t bps, MonoTime now);

  void SetRtt(std::chrono::microseconds rtt) { rtt_ = rtt; }
  std::int64_t Estimate() const { return current_bps_; }
  // The action the last update took.
  RateControlState LastAction() const { return last_action_; }
  bool HasLinkCapacity() const { return link_capacity_.HasEstimate(); }

  // Bits per second added per second near convergence: one average packet of
  // a 30 fps stream per response time (RTT + 100 ms), at least 4 kbps.
  double NearMaxIncreaseBpsPerSecond() const;

 private:
  void ChangeState(BandwidthUsage usage, MonoTime now);
  std::int64_t Clamp(double bps) const;

  const std::int64_t min_bps_;
  const std::int64_t max_bps_;
  std::int64_t current_bps_;
  std::int64_t latest_acked_bps_;
  RateControlState state_ = RateControlState::kHold;
  RateControlState last_action_ = RateControlState::kHold;
  LinkCapacityEstimator link_capacity_;
  std::optional<MonoTime> time_last_change_;
  std::chrono::microseconds rtt_ = kDefaultRtt;
};

}  // namespace qv::rtc::cc
