// The loss-based rate. Loss below 2 % is taken as the link's noise and the
// rate grows 8 % a second; 2 to 10 % holds it; above 10 % it falls by half the
// loss, at most once per 300 ms plus a round trip so that one loss episode is
// not punished twice. It never exceeds the delay-based rate it is given, so
// the lower of the two is always this one. Not thread-safe: the estimator
// owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/clock.h"
#include "rtc/cc/aimd_rate_control.h"

namespace qv::rtc::cc {

class LossBasedControl {
 public:
  using MonoTime = Clock::MonoTime;

  static constexpr double kLowLoss = 0.02;
  static constexpr double kHighLoss = 0.10;
  static constexpr double kIncreasePerSecond = 1.08;
  static constexpr std::chrono::milliseconds kDecreaseInterval{300};
  // Loss counts are pooled until this many packets make one sample, so that
  // a feedback of ten packets with one lost does not read as 10 % loss.
  static constexpr std::int64_t kPacketsPerSample = 50;
  static constexpr std::chrono::seconds kMaxSampleSpan{1};
  // Weight of a new sample in the average loss.
  static constexpr double kAverageWeight = 0.3;

  LossBasedControl(std::int64_t start_bps, std::int64_t min_bps, std::int64_t max_bps);

  // Packets the receiver reported on: `lost` of `total`.
  void OnPacketResults(std::int64_t lost, std::int64_t total, MonoTime now);
  // A loss fraction measured elsewhere (a receiver report), taken as one sample.
  void OnLossFraction(double fraction);
  void SetRtt(std::chrono::microseconds rtt) { rtt_ = rtt; }

  // Moves the estimate for the time since the last update, never above
  // `delay_based_bps`. Returns the new estimate.
  std::int64_t Update(MonoTime now, std::int64_t delay_based_bps);

  // Raises the estimate to a rate a probe proved (within the range); never
  // lowers it.
  void RaiseTo(std::int64_t bps);

  std::int64_t Estimate() const { return estimate_bps_; }
  double AverageLoss() const { return average_loss_.value_or(0); }
  bool HasLoss() const { return average_loss_.has_value(); }
  RateControlState LastAction() const { return last_action_; }

 private:
  void AddSample(double fraction);

  const std::int64_t min_bps_;
  const std::int64_t max_bps_;
  std::int64_t estimate_bps_;
  std::optional<double> average_loss_;
  std::int64_t window_lost_ = 0;
  std::int64_t window_total_ = 0;
  std::optional<MonoTime> window_start_;
  std::optional<MonoTime> last_update_;
  std::optional<MonoTime> last_decrease_;
  std::chrono::microseconds rtt_ = AimdRateControl::kDefaultRtt;
  RateControlState last_action_ = RateControlState::kHold;
};

}  // namespace qv::rtc::cc
