#include "rtc/cc/trendline.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace qv::rtc::cc {
namespace {

std::optional<double> LinearFitSlope(const std::deque<std::pair<double, double>>& points) {
  double sum_x = 0;
  double sum_y = 0;
  for (const auto& [x, y] : points) {
    sum_x += x;
    sum_y += y;
  }
  const double mean_x = sum_x / static_cast<double>(points.size());
  const double mean_y = sum_y / static_cast<double>(points.size());
  double numerator = 0;
  double denominator = 0;
  for (const auto& [x, y] : points) {
    numerator += (x - mean_x) * (y - mean_y);
    denominator += (x - mean_x) * (x - mean_x);
  }
  if (denominator == 0) return std::nullopt;
  return numerator / denominator;
}

}  // namespace

const char* BandwidthUsageName(BandwidthUsage usage) {
  switch (usage) {
    case BandwidthUsage::kNormal:
      return "normal";
    case BandwidthUsage::kUnderusing:
      return "underuse";
    case BandwidthUsage::kOverusing:
      return "overuse";
  }
  return "normal";
}

namespace {

TrendlineConfig Normalized(TrendlineConfig config) {
  // A slope needs two points.
  config.window = std::max<std::size_t>(config.window, 2);
  return config;
}

}  // namespace

TrendlineEstimator::TrendlineEstimator(TrendlineConfig config)
    : config_(Normalized(config)), threshold_(config.initial_threshold_ms) {}

void TrendlineEstimator::Update(double recv_delta_ms, double send_delta_ms, double arrival_ms) {
  const double delta_ms = recv_delta_ms - send_delta_ms;
  num_deltas_ = std::min(num_deltas_ + 1, 1000);
  if (!has_first_arrival_) {
    has_first_arrival_ = true;
    first_arrival_ms_ = arrival_ms;
  }
  accumulated_delay_ += delta_ms;
  smoothed_delay_ =
      config_.smoothing * smoothed_delay_ + (1 - config_.smoothing) * accumulated_delay_;
  history_.emplace_back(arrival_ms - first_arrival_ms_, smoothed_delay_);
  if (history_.size() > config_.window) history_.pop_front();

  double trend = prev_trend_;
  if (history_.size() == config_.window) trend = LinearFitSlope(history_).value_or(trend);
  Detect(trend, send_delta_ms, arrival_ms);
}

void TrendlineEstimator::Detect(double trend, double send_delta_ms, double now_ms) {
  if (num_deltas_ < 2) {
    state_ = BandwidthUsage::kNormal;
    return;
  }
  const double modified = std::min(num_deltas_, kMinDeltas) * trend * config_.threshold_gain;
  modified_trend_ = modified;
  if (modified > threshold_) {
    ++over_samples_;
    over_ms_ += send_delta_ms;
  } else {
    over_samples_ = 0;
    over_ms_ = 0;
  }
  if (modified > threshold_) {
    if (time_over_using_ < 0) {
      // Start the count from the middle of the interval the sample covers.
      time_over_using_ = send_delta_ms / 2;
    } else {
      time_over_using_ += send_delta_ms;
    }
    ++overuse_count_;
    if (time_over_using_ > kOverusingTimeMs && overuse_count_ > 1 && trend >= prev_trend_) {
      time_over_using_ = 0;
      overuse_count_ = 0;
      state_ = BandwidthUsage::kOverusing;
    }
  } else if (modified < -threshold_) {
    time_over_using_ = -1;
    overuse_count_ = 0;
    state_ = BandwidthUsage::kUnderusing;
  } else {
    time_over_using_ = -1;
    overuse_count_ = 0;
    state_ = BandwidthUsage::kNormal;
  }
  prev_trend_ = trend;
  UpdateThreshold(modified, now_ms);
}

void TrendlineEstimator::UpdateThreshold(double modified_trend, double now_ms) {
  if (!has_threshold_update_) {
    has_threshold_update_ = true;
    last_threshold_update_ms_ = now_ms;
  }
  const double magnitude = std::fabs(modified_trend);
  if (magnitude > threshold_ + kMaxAdaptOffsetMs) {
    last_threshold_update_ms_ = now_ms;
    return;
  }
  const double k = magnitude < threshold_ ? config_.k_down : config_.k_up;
  const double dt = std::clamp(now_ms - last_threshold_update_ms_, 0.0, kMaxAdaptIntervalMs);
  threshold_ += k * (magnitude - threshold_) * dt;
  threshold_ = std::clamp(threshold_, kMinThresholdMs, kMaxThresholdMs);
  last_threshold_update_ms_ = now_ms;
}

}  // namespace qv::rtc::cc
