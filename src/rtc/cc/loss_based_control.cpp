#include "rtc/cc/loss_based_control.h"

#include <algorithm>
#include <cmath>

namespace qv::rtc::cc {

LossBasedControl::LossBasedControl(std::int64_t start_bps, std::int64_t min_bps,
                                   std::int64_t max_bps)
    : min_bps_(min_bps),
      max_bps_(max_bps),
      estimate_bps_(std::clamp(start_bps, min_bps, max_bps)) {}

void LossBasedControl::AddSample(double fraction) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  average_loss_ =
      average_loss_ ? (1 - kAverageWeight) * *average_loss_ + kAverageWeight * fraction : fraction;
}

void LossBasedControl::OnPacketResults(std::int64_t lost, std::int64_t total, MonoTime now) {
  if (total <= 0 || lost < 0) return;
  lost = std::min(lost, total);
  if (!window_start_) window_start_ = now;
  window_lost_ += lost;
  window_total_ += total;
  if (window_total_ >= kPacketsPerSample || now - *window_start_ >= kMaxSampleSpan) {
    AddSample(static_cast<double>(window_lost_) / static_cast<double>(window_total_));
    window_lost_ = 0;
    window_total_ = 0;
    window_start_.reset();
  }
}

void LossBasedControl::OnLossFraction(double fraction) {
  if (!std::isfinite(fraction)) return;
  AddSample(fraction);
}

void LossBasedControl::RaiseTo(std::int64_t bps) {
  estimate_bps_ = std::max(estimate_bps_, std::clamp(bps, min_bps_, max_bps_));
}

std::int64_t LossBasedControl::Update(MonoTime now, std::int64_t delay_based_bps) {
  const double elapsed =
      last_update_
          ? std::clamp(std::chrono::duration<double>(now - *last_update_).count(), 0.0, 1.0)
          : 0.0;
  last_update_ = now;
  double next = static_cast<double>(estimate_bps_);
  if (!average_loss_) {
    // Nothing known about loss yet: follow the delay-based rate down only.
    last_action_ = RateControlState::kHold;
  } else if (*average_loss_ < kLowLoss) {
    last_action_ = RateControlState::kIncrease;
    next = std::max(next * std::pow(kIncreasePerSecond, elapsed), next + 1000 * elapsed);
  } else if (*average_loss_ <= kHighLoss) {
    last_action_ = RateControlState::kHold;
  } else {
    last_action_ = RateControlState::kDecrease;
    if (!last_decrease_ || now - *last_decrease_ >= kDecreaseInterval + rtt_) {
      next *= 1 - 0.5 * *average_loss_;
      last_decrease_ = now;
    }
  }
  next = std::min(next, static_cast<double>(delay_based_bps));
  if (next <= static_cast<double>(min_bps_)) {
    estimate_bps_ = min_bps_;
  } else if (next >= static_cast<double>(max_bps_)) {
    estimate_bps_ = max_bps_;
  } else {
    estimate_bps_ = static_cast<std::int64_t>(next);
  }
  return estimate_bps_;
}

}  // namespace qv::rtc::cc
