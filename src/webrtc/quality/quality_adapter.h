// The per-peer record of quality state: the viewer's configuration (mode and
// the bitrate, frame-rate and scale parameters), the quality applied to the
// primary stream, the bandwidth estimate with its trend, a smoothed capture
// duration and the scale the viewer pinned. It decides nothing: the ladder
// and the coordinator choose targets, the apply path confirms them here, the
// status report reads GetStatus.
//
// One per peer, made at media attach. Thread-safe: the estimator callback,
// the stream loop (once per frame), the automatic loop, the status loop and
// the request handler call it concurrently. Log lines are written under the
// lock; nothing else is called.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/json.h"

namespace qv::webrtc {

inline constexpr const char* kQualityModeManual = "manual";
inline constexpr const char* kQualityModeAutoSettings = "auto_settings";
inline constexpr const char* kQualityModeFullAuto = "full_auto";

// One parameter: "auto", "fixed" or "range" with its bounds (kbps, fps or
// percent of the native size).
struct ParamConfig {
  std::string mode;
  std::int64_t value = 0;
  std::int64_t min = 0;
  std::int64_t max = 0;
  bool operator==(const ParamConfig&) const = default;
};

struct QualityAdapterConfig {
  std::string mode;
  ParamConfig bitrate;  // kbps
  ParamConfig fps;
  ParamConfig scale;  // percent
  double smoothing_decrease = 0;
  double smoothing_increase = 0;
  double min_change_percent = 0;
  std::int64_t min_change_interval_ms = 0;
  bool operator==(const QualityAdapterConfig&) const = default;

  double ValueForScale() const { return static_cast<double>(scale.value); }
};

// The built-in configuration: full_auto, 100..30000 kbps, 10..30 fps,
// 75..100 %.
QualityAdapterConfig DefaultQualityConfig();

// The configuration on the wire, keys in declared order.
json::Value QualityConfigToJson(const QualityAdapterConfig& c);

// An operator-visible message: a "hostmsg." code with text params.
struct HostMessage {
  std::string code;
  std::map<std::string, std::string> params;
  std::string detail;
  bool operator==(const HostMessage&) const = default;
};
json::Value HostMessageToJson(const HostMessage& m);

struct QualityState {
  std::int64_t bitrate = 0;  // bits per second
  int fps = 0;
  double scale = 0;
};

struct QualityStatus {
  std::string mode;
  std::int64_t estimated_bandwidth = 0;  // bits per second
  QualityState current;
  double min_scale = 0;
  std::int64_t max_bitrate_kbps = 0;
  int manual_fps_min = 0;
  int manual_fps_max = 0;
  QualityAdapterConfig config;
  std::string gcc_state;
  std::optional<HostMessage> warning;
};

class QualityAdapter {
 public:
  explicit QualityAdapter(QualityAdapterConfig config);

  void SetConfig(QualityAdapterConfig config);
  void SetMode(const std::string& mode);
  QualityAdapterConfig GetConfig() const;

  void SetManualQuality(std::int64_t bitrate_bps, int fps, double scale);
  // After a target was really applied; no log line.
  void ConfirmAppliedQuality(std::int64_t bitrate_bps, int fps, double scale);
  QualityState GetCurrentQuality() const;

  // A positive scale pins it; zero or negative clears the pin.
  void PinScale(double scale);
  double PinnedScale() const;

  void OnBandwidthEstimate(std::int64_t bps);
  std::int64_t EstimatedBandwidthBps() const;
  std::string BandwidthTrend() const;

  // A loss percentage from the viewer's packet statistics or a receiver
  // report. The adapter keeps no state from it: the automatic loop reads
  // loss from the transport-wide feedback instead.
  void OnPacketLoss(double percent) { (void)percent; }

  // One capture duration in whole milliseconds, once per captured frame.
  void OnCaptureTime(std::int64_t ms);
  double AverageCaptureTimeMs() const;
  int MaxSustainableFPS() const;

  QualityStatus GetStatus() const;

 private:
  mutable std::shared_mutex mu_;
  QualityAdapterConfig config_;       // guarded by mu_
  std::int64_t current_bitrate_ = 0;  // guarded by mu_
  int current_fps_ = 0;               // guarded by mu_
  double current_scale_ = 0;          // guarded by mu_
  std::int64_t estimated_bandwidth_ = 0;
  std::string gcc_state_ = "stable";
  double avg_capture_ms_ = 0;
  int max_sustainable_fps_ = 0;
  double pinned_scale_ = 0;
};

// The adapter a new peer starts with: the default ranges stored in manual
// mode at 1.5 Mb/s, 15 fps and native scale.
QualityAdapterConfig SessionStartQualityConfig();

}  // namespace qv::webrtc
