// Overuse detection for the delay-based estimator: a least-squares slope
// (the trend) over the smoothed accumulated inter-group delay variation,
// compared with a threshold that adapts to the trend so that the detector
// neither starves against competing loss-based flows nor fires on noise.
// Not thread-safe: the estimator owns it.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>

namespace qv::rtc::cc {

enum class BandwidthUsage { kNormal, kUnderusing, kOverusing };

const char* BandwidthUsageName(BandwidthUsage usage);

struct TrendlineConfig {
  std::size_t window = 20;      // delay samples in the slope fit
  double smoothing = 0.9;       // weight of the old smoothed delay
  double threshold_gain = 4.0;  // scales the trend before the threshold
  double k_up = 0.0087;         // threshold growth per ms when the trend is above it
  double k_down = 0.039;        // threshold decay per ms when the trend is below it
  double initial_threshold_ms = 12.5;
};

class TrendlineEstimator {
 public:
  static constexpr double kMinThresholdMs = 6;
  static constexpr double kMaxThresholdMs = 600;
  // A trend this far above the threshold is a spike (a route change, a
  // paused sender) that must not teach the threshold.
  static constexpr double kMaxAdaptOffsetMs = 15;
  static constexpr double kMaxAdaptIntervalMs = 100;
  static constexpr double kOverusingTimeMs = 10;
  // Early in a flow a few samples make a steep but meaningless slope; the
  // trend is weighted by the number of samples up to this many.
  static constexpr int kMinDeltas = 60;

  explicit TrendlineEstimator(TrendlineConfig config = {});

  // One inter-group delta: receive and send spacing in ms, and the arrival
  // time of the group in ms on the receiver's clock.
  void Update(double recv_delta_ms, double send_delta_ms, double arrival_ms);

  BandwidthUsage State() const { return state_; }
  double ModifiedTrend() const { return modified_trend_; }
  double ThresholdMs() const { return threshold_; }
  // How long the trend has now been above the threshold, without a break:
  // the samples, and the send time they cover in ms (0 while it is not).
  int OverThresholdSamples() const { return over_samples_; }
  double OverThresholdMs() const { return over_ms_; }

 private:
  void Detect(double trend, double send_delta_ms, double now_ms);
  void UpdateThreshold(double modified_trend, double now_ms);

  const TrendlineConfig config_;
  int num_deltas_ = 0;
  bool has_first_arrival_ = false;
  double first_arrival_ms_ = 0;
  double accumulated_delay_ = 0;
  double smoothed_delay_ = 0;
  std::deque<std::pair<double, double>> history_;  // (arrival ms, smoothed delay ms)
  double prev_trend_ = 0;
  double modified_trend_ = 0;

  double threshold_;
  bool has_threshold_update_ = false;
  double last_threshold_update_ms_ = 0;
  double time_over_using_ = -1;
  int overuse_count_ = 0;
  int over_samples_ = 0;
  double over_ms_ = 0;
  BandwidthUsage state_ = BandwidthUsage::kNormal;
};

}  // namespace qv::rtc::cc
