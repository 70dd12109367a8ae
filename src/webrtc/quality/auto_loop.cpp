#include "webrtc/quality/auto_loop.h"

#include <algorithm>
#include <cmath>

namespace qv::webrtc {

std::chrono::nanoseconds AutoPercentile(std::vector<std::chrono::nanoseconds> values, double p) {
  if (values.empty()) return std::chrono::nanoseconds(0);
  std::sort(values.begin(), values.end());
  const double n = static_cast<double>(values.size());
  const auto index =
      std::clamp<std::size_t>(static_cast<std::size_t>(n * p + 0.999999), 1, values.size());
  return values[index - 1];
}

double AutoMedian(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::optional<AutoLimits> AutoLimitsOf(const QualityAdapterConfig& c) {
  if (c.mode != kQualityModeAutoSettings) return std::nullopt;
  auto bounds = [](const ParamConfig& p) {
    return p.mode == "fixed" ? std::pair{p.value, p.value} : std::pair{p.min, p.max};
  };
  const auto [bmin, bmax] = bounds(c.bitrate);
  const auto [fmin, fmax] = bounds(c.fps);
  return AutoLimits{.bitrate_min_kbps = bmin,
                    .bitrate_max_kbps = bmax,
                    .fps_min = static_cast<int>(fmin),
                    .fps_max = static_cast<int>(fmax)};
}

AutoQualityLoop::AutoQualityLoop(Clock& clock, QualityController& controller,
                                 AutoLoopSources sources)
    : clock_(clock), controller_(controller), src_(std::move(sources)) {}

AutoQualityLoop::~AutoQualityLoop() { Stop(); }

void AutoQualityLoop::Start() {
  std::lock_guard lock(run_mu_);
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token st) {
    while (clock_.SleepFor(kAutoLoopTick, st)) Tick();
  });
}

void AutoQualityLoop::Stop() {
  std::jthread t;
  {
    std::lock_guard lock(run_mu_);
    t = std::move(thread_);
  }
  if (t.joinable()) {
    t.request_stop();
    t.join();
  }
}

void AutoQualityLoop::NoteMotion(std::uint64_t revision) {
  if (revision == 0) return;
  if (motion_last_revision_ != 0 && motion_last_revision_ != revision) ++motion_changed_;
  motion_last_revision_ = revision;
  ++motion_ticks_;
}

std::optional<AutoDecision> AutoQualityLoop::Tick() {
  const std::uint8_t tick = tick_++;
  if (src_.capture_motion) {
    const AutoCaptureMotion m = src_.capture_motion();
    if (m.captures != captures_seen_) {
      captures_seen_ = m.captures;
      NoteMotion(m.revision);
    }
  }
  if (src_.queue_age) {
    ages_.push_back(src_.queue_age());
    if (ages_.size() > kAutoQueueSamples) ages_.pop_front();
  }
  if (tick % 4 != 3) return std::nullopt;
  if (src_.rtt_ms) {
    if (auto rtt = src_.rtt_ms(); rtt && *rtt > 0) {
      rtts_.push_back(*rtt);
      if (rtts_.size() > kAutoRttSamples) rtts_.pop_front();
    }
  }
  const auto queue_p95 = AutoPercentile({ages_.begin(), ages_.end()}, 0.95);
  AutoSignals s = Signals(queue_p95, {rtts_.begin(), rtts_.end()});
  QualityController::Motion motion;
  motion.ticked = motion_ticks_ > 0;
  motion.changed = motion_changed_ > 0;
  motion_ticks_ = 0;
  motion_changed_ = 0;
  const bool storm = src_.keyframe_storm && src_.keyframe_storm();
  auto d = controller_.StepAuto(std::move(s), storm, motion);
  if (src_.decided) src_.decided(d);
  if (src_.padding_wanted) src_.padding_wanted(controller_.auto_active());
  return d;
}

AutoSignals AutoQualityLoop::Signals(std::chrono::nanoseconds queue_p95,
                                     const std::vector<double>& rtts) {
  AutoSignals s;
  s.now = clock_.Monotonic();
  s.gcc_bps = src_.estimate_bps ? src_.estimate_bps() : 0;
  if (src_.twcc_loss_pct) {
    if (auto loss = src_.twcc_loss_pct()) {
      s.loss_pct = *loss;
      s.loss_known = true;
    }
  }
  s.queue_age = queue_p95;
  s.pushback = src_.pushback_active && src_.pushback_active();
  s.rtt_known = !rtts.empty();
  s.rtt_ms = AutoMedian(rtts);
  s.sent_kbps = src_.sent_kbps ? src_.sent_kbps() : 0;
  s.sent_known = s.sent_kbps > 0;
  s.cpu_ms = src_.cpu_ms ? src_.cpu_ms() : 0;
  const QualitySettings q = controller_.quality();
  s.frame_interval = q.fps >= 1 ? std::chrono::nanoseconds(std::chrono::seconds(1)) / q.fps
                                : std::chrono::nanoseconds(0);
  const AutoEncoderFacts e = src_.encoder ? src_.encoder() : AutoEncoderFacts{};
  s.codec = e.codec;
  s.hardware = e.hardware;
  s.streams = e.monitor_streams + 1;
  const double pixels = static_cast<double>(e.native_width) * e.native_height;
  s.encoded_pixels =
      static_cast<std::int64_t>(q.scale > 0 && q.scale < 1 ? pixels * q.scale * q.scale : pixels);
  if (src_.limits) s.limits = src_.limits();
  if (src_.last_keyframe_write_ms) {
    const std::int64_t at = src_.last_keyframe_write_ms();
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
            .count();
    s.keyframe_recent = at > 0 && now - at < 1000;
  }
  return s;
}

}  // namespace qv::webrtc
