#include "webrtc/quality/quality_adapter.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/log.h"

namespace qv::webrtc {
namespace {

constexpr std::int64_t kReadabilityFloorPercent = 75;

// Automatic modes never go below the readability floor on a "range" scale;
// a minimum above the maximum is pulled down to it in any parameter mode.
void NormaliseRanges(QualityAdapterConfig& c) {
  if (c.mode == kQualityModeManual) return;
  if (c.scale.mode == "range" && c.scale.min < kReadabilityFloorPercent) {
    c.scale.min = kReadabilityFloorPercent;
  }
  if (c.scale.min > c.scale.max) c.scale.min = c.scale.max;
}

json::Value ParamToJson(const ParamConfig& p) {
  json::Value v = json::Value::object();
  v["mode"] = p.mode;
  v["value"] = p.value;
  v["min"] = p.min;
  v["max"] = p.max;
  return v;
}

}  // namespace

QualityAdapterConfig DefaultQualityConfig() {
  QualityAdapterConfig c;
  c.mode = kQualityModeFullAuto;
  c.bitrate = {"range", 0, 100, 30000};
  c.fps = {"range", 0, 10, 30};
  c.scale = {"range", 0, 75, 100};
  c.smoothing_decrease = 0.9;
  c.smoothing_increase = 0.2;
  c.min_change_percent = 5;
  c.min_change_interval_ms = 2000;
  return c;
}

QualityAdapterConfig SessionStartQualityConfig() {
  QualityAdapterConfig c = DefaultQualityConfig();
  c.mode = kQualityModeManual;
  return c;
}

json::Value QualityConfigToJson(const QualityAdapterConfig& c) {
  json::Value v = json::Value::object();
  v["mode"] = c.mode;
  v["bitrate"] = ParamToJson(c.bitrate);
  v["fps"] = ParamToJson(c.fps);
  v["scale"] = ParamToJson(c.scale);
  v["smoothing_decrease"] = c.smoothing_decrease;
  v["smoothing_increase"] = c.smoothing_increase;
  v["min_change_percent"] = c.min_change_percent;
  v["min_change_interval"] = c.min_change_interval_ms;
  return v;
}

json::Value HostMessageToJson(const HostMessage& m) {
  json::Value v = json::Value::object();
  v["code"] = m.code;
  if (!m.params.empty()) {
    json::Value p = json::Value::object();
    for (const auto& [k, val] : m.params) p[k] = val;
    v["params"] = std::move(p);
  }
  json::PutIfNotEmpty(v, "detail", m.detail);
  return v;
}

QualityAdapter::QualityAdapter(QualityAdapterConfig config) : config_(std::move(config)) {
  NormaliseRanges(config_);
  current_bitrate_ = config_.bitrate.max * 1000;
  current_fps_ = static_cast<int>(config_.fps.max);
  current_scale_ = static_cast<double>(config_.scale.max) / 100.0;
}

void QualityAdapter::SetConfig(QualityAdapterConfig config) {
  std::unique_lock lock(mu_);
  NormaliseRanges(config);
  config_ = std::move(config);
  log::Printf("[QA] Config updated: mode=%s, bitrate=%s(%d-%d), fps=%s(%d-%d), scale=%s(%d-%d)",
              config_.mode, config_.bitrate.mode, config_.bitrate.min, config_.bitrate.max,
              config_.fps.mode, config_.fps.min, config_.fps.max, config_.scale.mode,
              config_.scale.min, config_.scale.max);
}

void QualityAdapter::SetMode(const std::string& mode) {
  std::unique_lock lock(mu_);
  std::string old = config_.mode;
  config_.mode = mode;
  NormaliseRanges(config_);
  log::Printf("[QA] Mode changed: %s -> %s", old, mode);
}

QualityAdapterConfig QualityAdapter::GetConfig() const {
  std::shared_lock lock(mu_);
  return config_;
}

void QualityAdapter::SetManualQuality(std::int64_t bitrate_bps, int fps, double scale) {
  std::unique_lock lock(mu_);
  current_bitrate_ = bitrate_bps;
  current_fps_ = fps;
  current_scale_ = scale;
  log::Printf("[QA] Manual quality set: bitrate=%d bps, fps=%d, scale=%.2f", bitrate_bps, fps,
              scale);
}

void QualityAdapter::ConfirmAppliedQuality(std::int64_t bitrate_bps, int fps, double scale) {
  std::unique_lock lock(mu_);
  current_bitrate_ = bitrate_bps;
  current_fps_ = fps;
  current_scale_ = scale;
}

QualityState QualityAdapter::GetCurrentQuality() const {
  std::shared_lock lock(mu_);
  return {current_bitrate_, current_fps_, current_scale_};
}

void QualityAdapter::PinScale(double scale) {
  std::unique_lock lock(mu_);
  pinned_scale_ = scale > 0 ? scale : 0;
}

double QualityAdapter::PinnedScale() const {
  std::shared_lock lock(mu_);
  return pinned_scale_;
}

void QualityAdapter::OnBandwidthEstimate(std::int64_t bps) {
  std::unique_lock lock(mu_);
  const std::int64_t previous = estimated_bandwidth_;
  estimated_bandwidth_ = bps;
  if (previous > 0) {
    const double change = static_cast<double>(bps - previous) / static_cast<double>(previous);
    if (change < -0.10) {
      gcc_state_ = "decreasing";
    } else if (change > 0.10) {
      gcc_state_ = "probing";
    } else {
      gcc_state_ = "stable";
    }
  }
  log::Printf("[GCC] Bandwidth estimate: %d kbps (state: %s)", bps / 1000, gcc_state_);
}

std::int64_t QualityAdapter::EstimatedBandwidthBps() const {
  std::shared_lock lock(mu_);
  return estimated_bandwidth_;
}

std::string QualityAdapter::BandwidthTrend() const {
  std::shared_lock lock(mu_);
  return gcc_state_;
}

void QualityAdapter::OnCaptureTime(std::int64_t ms) {
  std::unique_lock lock(mu_);
  const double sample = static_cast<double>(ms);
  avg_capture_ms_ = avg_capture_ms_ == 0 ? sample : 0.7 * avg_capture_ms_ + 0.3 * sample;
  if (avg_capture_ms_ <= 0) return;
  const int limit = static_cast<int>(std::clamp<double>(800.0 / avg_capture_ms_, 10, 60));
  if (max_sustainable_fps_ == 0 || std::abs(max_sustainable_fps_ - limit) >= 5) {
    if (limit < current_fps_) {
      log::Printf("[QA] Capture time %.1fms limits FPS to %d (current: %d)", avg_capture_ms_, limit,
                  current_fps_);
    }
    max_sustainable_fps_ = limit;
  }
}

double QualityAdapter::AverageCaptureTimeMs() const {
  std::shared_lock lock(mu_);
  return avg_capture_ms_;
}

int QualityAdapter::MaxSustainableFPS() const {
  std::shared_lock lock(mu_);
  return max_sustainable_fps_;
}

QualityStatus QualityAdapter::GetStatus() const {
  std::shared_lock lock(mu_);
  QualityStatus s;
  s.config = config_;
  s.mode = config_.mode;
  s.estimated_bandwidth = estimated_bandwidth_;
  s.current = {current_bitrate_, current_fps_, current_scale_};
  s.min_scale = 0.33;
  s.max_bitrate_kbps = 100000;
  s.manual_fps_min = 1;
  s.manual_fps_max = 60;
  s.gcc_state = gcc_state_;
  if (config_.mode == kQualityModeManual) return s;

  if (estimated_bandwidth_ > 0) {
    if (estimated_bandwidth_ < config_.bitrate.min * 1000) {
      s.warning = HostMessage{"hostmsg.quality.bandwidthBelowMinimum",
                              {{"bandwidth", std::to_string(estimated_bandwidth_ / 1000)},
                               {"minimum", std::to_string(config_.bitrate.min)}},
                              ""};
    } else if (config_.scale.min == config_.scale.max && estimated_bandwidth_ < 2000000) {
      s.warning = HostMessage{"hostmsg.quality.lowBandwidthLockedScale",
                              {{"bandwidth", std::to_string(estimated_bandwidth_ / 1000)}},
                              ""};
    }
  }
  if (config_.scale.mode == "fixed") return s;

  std::optional<HostMessage> note;
  std::string text;
  if (config_.scale.max >= 1 && config_.scale.max < kReadabilityFloorPercent) {
    text = Sprintf("explicit maximum resolution %d%% is below the %d%% readability floor",
                   config_.scale.max, kReadabilityFloorPercent);
    note = HostMessage{"hostmsg.quality.scaleMaxBelowFloor",
                       {{"maximum", std::to_string(config_.scale.max)},
                        {"floor", std::to_string(kReadabilityFloorPercent)}},
                       ""};
  } else {
    const std::int64_t floor =
        config_.scale.mode == "range" ? config_.scale.min : kReadabilityFloorPercent;
    if (current_scale_ <= static_cast<double>(floor) / 100.0 + 0.000000001) {
      text = Sprintf(
          "resolution held at %d%% after the permitted FPS floor and persistent bandwidth "
          "scarcity",
          floor);
      note =
          HostMessage{"hostmsg.quality.scaleHeldAtFloor", {{"floor", std::to_string(floor)}}, ""};
    }
  }
  if (!note) return s;
  if (s.warning) {
    if (s.warning->detail.empty()) s.warning->detail = text;
  } else {
    s.warning = std::move(note);
  }
  return s;
}

}  // namespace qv::webrtc
