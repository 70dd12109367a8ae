#include "rtc/cc/aimd_rate_control.h"

#include <algorithm>
#include <cmath>

namespace qv::rtc::cc {
namespace {

double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

const char* RateControlStateName(RateControlState state) {
  switch (state) {
    case RateControlState::kHold:
      return "hold";
    case RateControlState::kIncrease:
      return "increase";
    case RateControlState::kDecrease:
      return "decrease";
  }
  return "hold";
}

double LinkCapacityEstimator::UpperBoundKbps() const {
  if (!has_estimate_) return INFINITY;
  return estimate_kbps_ + 3 * std::sqrt(deviation_kbps_ * estimate_kbps_);
}

double LinkCapacityEstimator::LowerBoundKbps() const {
  if (!has_estimate_) return 0;
  return std::max(0.0, estimate_kbps_ - 3 * std::sqrt(deviation_kbps_ * estimate_kbps_));
}

void LinkCapacityEstimator::OnOveruseDetected(double acked_kbps) {
  constexpr double kAlpha = 0.05;
  if (!has_estimate_) {
    has_estimate_ = true;
    estimate_kbps_ = acked_kbps;
  } else {
    estimate_kbps_ = (1 - kAlpha) * estimate_kbps_ + kAlpha * acked_kbps;
  }
  const double norm = std::max(estimate_kbps_, 1.0);
  const double error = estimate_kbps_ - acked_kbps;
  deviation_kbps_ = (1 - kAlpha) * deviation_kbps_ + kAlpha * error * error / norm;
  deviation_kbps_ = std::clamp(deviation_kbps_, 0.4, 2.5);
}

AimdRateControl::AimdRateControl(std::int64_t start_bps, std::int64_t min_bps, std::int64_t max_bps)
    : min_bps_(min_bps),
      max_bps_(max_bps),
      current_bps_(std::clamp(start_bps, min_bps, max_bps)),
      latest_acked_bps_(current_bps_) {}

std::int64_t AimdRateControl::Clamp(double bps) const {
  if (!(bps > static_cast<double>(min_bps_))) return min_bps_;
  if (bps >= static_cast<double>(max_bps_)) return max_bps_;
  return static_cast<std::int64_t>(bps);
}

void AimdRateControl::RaiseTo(std::int64_t bps, MonoTime now) {
  const std::int64_t raised = Clamp(static_cast<double>(bps));
  if (raised <= current_bps_) return;
  current_bps_ = raised;
  // Growth restarts from the proven rate, not from the time before it.
  time_last_change_ = now;
}

bool AimdRateControl::TimeToReduceFurther(MonoTime now, std::int64_t acked_bps) const {
  const auto interval = std::clamp<std::chrono::microseconds>(rtt_, std::chrono::milliseconds(10),
                                                              std::chrono::milliseconds(200));
  if (!time_last_change_ || now - *time_last_change_ >= interval) return true;
  return acked_bps < current_bps_ / 2;
}

double AimdRateControl::NearMaxIncreaseBpsPerSecond() const {
  constexpr double kFrameInterval = 1.0 / 30;
  constexpr double kPacketBits = 1200 * 8;
  const double frame_bits = static_cast<double>(current_bps_) * kFrameInterval;
  const double packets_per_frame = std::max(1.0, std::ceil(frame_bits / kPacketBits));
  const double packet_bits = frame_bits / packets_per_frame;
  const double response_s = Seconds(rtt_) + 0.1;
  return std::max(4000.0, packet_bits / response_s);
}

void AimdRateControl::ChangeState(BandwidthUsage usage, MonoTime now) {
  switch (usage) {
    case BandwidthUsage::kNormal:
      if (state_ == RateControlState::kHold) {
        time_last_change_ = now;
        state_ = RateControlState::kIncrease;
      }
      break;
    case BandwidthUsage::kOverusing:
      state_ = RateControlState::kDecrease;
      break;
    case BandwidthUsage::kUnderusing:
      // Queues are draining: wait for them to empty before probing again.
      state_ = RateControlState::kHold;
      break;
  }
}

std::int64_t AimdRateControl::Update(BandwidthUsage usage, std::optional<std::int64_t> acked_bps,
                                     MonoTime now) {
  if (acked_bps) latest_acked_bps_ = *acked_bps;
  const double throughput = static_cast<double>(latest_acked_bps_);
  const double throughput_kbps = throughput / 1000;
  ChangeState(usage, now);
  last_action_ = state_;

  double next = static_cast<double>(current_bps_);
  switch (state_) {
    case RateControlState::kHold:
      break;
    case RateControlState::kIncrease: {
      if (throughput_kbps > link_capacity_.UpperBoundKbps()) link_capacity_.Reset();
      // Growing far past what actually gets through would only build a
      // backlog the first overuse must then work off.
      const double limit = 1.5 * throughput + 10'000;
      if (next < limit) {
        const double elapsed =
            time_last_change_ ? std::min(Seconds(now - *time_last_change_), 1.0) : 0.0;
        double increase;
        // Additive only near the capacity an overuse showed: an estimate
        // well under it (after a cut, or under a capacity read from a burst
        // that outran the estimate) is far from it, and regrows at 8 %/s
        // until it comes within the capacity's spread. The estimate, not
        // the smoothed throughput, is held against it: the capacity is read
        // from the arrivals at the cut, which the smoothed rate trails by
        // its windows and reads lower under loss.
        if (link_capacity_.HasEstimate() && next / 1000 >= link_capacity_.LowerBoundKbps()) {
          increase = NearMaxIncreaseBpsPerSecond() * elapsed;
        } else {
          const double alpha = std::pow(kMultiplicativeIncreasePerSecond, elapsed);
          increase = std::max(next * (alpha - 1), 1000.0 * elapsed);
        }
        next = std::min(next + increase, limit);
      }
      time_last_change_ = now;
      break;
    }
    case RateControlState::kDecrease: {
      double decreased = throughput * kBeta;
      if (decreased > next && link_capacity_.HasEstimate()) {
        decreased = kBeta * link_capacity_.EstimateKbps() * 1000;
      }
      if (decreased < next) next = decreased;
      if (throughput_kbps < link_capacity_.LowerBoundKbps()) link_capacity_.Reset();
      link_capacity_.OnOveruseDetected(throughput_kbps);
      // One decrease per overuse verdict; the next verdict decides again.
      state_ = RateControlState::kHold;
      time_last_change_ = now;
      break;
    }
  }
  current_bps_ = Clamp(next);
  return current_bps_;
}

}  // namespace qv::rtc::cc
