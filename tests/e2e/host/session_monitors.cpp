#include "session_monitors.h"

#include <chrono>

#include "core/log.h"
#include "session_stream.h"
#include "video/capture/capture_source.h"
#include "webrtc/codec/dimensions.h"
#include "webrtc/codec/negotiated_encoders.h"
#include "webrtc/monitors/ceiling_target.h"

namespace qv::e2e {

std::shared_ptr<SessionMonitors> SessionMonitors::Wire(webrtc::Config& cfg, SessionStream& stream) {
  auto self = std::make_shared<SessionMonitors>();
  SessionMonitors* s = self.get();
  self->primary_ = std::make_unique<webrtc::PrimaryStreamMedia>(stream.primary());
  webrtc::MonitorsEnv env;
  env.enumerate = [] { return video::EnumerateMonitors(); };
  env.open_capture = [](const video::CaptureConfig& c) -> std::shared_ptr<video::CaptureSource> {
    return video::NewCaptureSource(c);
  };
  env.create_encoder = [](const rtc::peer::StaticSampleTrack* track, std::string,
                          video::EncoderConfig config) -> Result<std::shared_ptr<video::Encoder>> {
    auto e = track ? webrtc::CreateEncoderForNegotiatedTrack(webrtc::NegotiatedEncoderEnv{}, track,
                                                             config)
                   : webrtc::BestEncoder(webrtc::NegotiatedEncoderEnv{}, config);
    if (!e) return Fail(e.error());
    return std::shared_ptr<video::Encoder>(std::move(*e));
  };
  env.control_reliable = [s]() -> std::shared_ptr<webrtc::ControlChannel> {
    auto* peer = s->peer_.load();
    return peer ? peer->dispatch().OpenControlReliable() : nullptr;
  };
  env.surface = [s] { return s->surface_.load(); };
  env.primary = self->primary_.get();
  env.rebind_input = [s](const std::function<Result<void>(input::Controller&)>& bind) {
    auto* peer = s->peer_.load();
    return peer && peer->dispatch().RebindInput(bind);
  };
  env.set_focus_binding = [s](webrtc::FocusBinding b) {
    if (auto* peer = s->peer_.load()) peer->dispatch().SetFocusBinding(std::move(b));
  };
  env.path_ceiling = [s]() -> std::int64_t {
    auto* peer = s->peer_.load();
    return peer ? peer->PathCeilingBps() : 0;
  };
  env.media = [s] {
    auto* peer = s->peer_.load();
    return peer ? peer->Media() : webrtc::mediaregistry::PeerMedia{};
  };
  env.send_screen_info = [s] {
    if (auto* peer = s->peer_.load()) peer->dispatch().ResendScreenInfo();
  };
  // The stream captures the first monitor of $DISPLAY.
  self->service_ = std::make_unique<webrtc::MonitorService>(std::move(env), 0);
  if (!cfg.screen) {
    // The primary's figures follow the monitor it captures.
    cfg.screen = [s, &stream]() -> std::optional<webrtc::ScreenFigures> {
      const auto [w, h] = s->service_->primary_native_size();
      if (w <= 0 || h <= 0) return std::nullopt;
      const auto size = webrtc::EncodeDimensions(w, h, stream.primary().quality().scale);
      return webrtc::ScreenFigures{.native_width = w,
                                   .native_height = h,
                                   .scale_factor = 1.0,
                                   .stream_width = size.width,
                                   .stream_height = size.height,
                                   .monitor_id = s->service_->focused_monitor()};
    };
  }
  auto inner = cfg.prepare_video;
  cfg.prepare_video = [s, inner](rtc::peer::PeerSurface& pc, const std::string& sdp) {
    s->surface_.store(&pc);
    return inner ? inner(pc, sdp) : Result<void>{};
  };
  cfg.services = self;
  return self;
}

void SessionMonitors::Close() {
  if (service_) service_->Close();
}

std::shared_ptr<webrtc::icepolicy::MonitorCeilingTargets> SessionMonitors::CeilingTarget() {
  return std::make_shared<webrtc::MonitorCeilingTarget>(*service_);
}

void SessionMonitors::Handle(std::string_view type, const json::Value& msg, std::string_view raw) {
  if (type == "select_monitor") {
    // Where the host's part of a selection begins, on the clock of the
    // producer's "[G2G]" stamps, for the monitors benchmark's trace.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    log::Printf("[G2G] select_monitor received_us=%d",
                std::chrono::duration_cast<std::chrono::microseconds>(now).count());
  }
  if (!service_->Handle(type, msg)) other_.Handle(type, msg, raw);
}

void SessionMonitors::AnnounceMonitors(webrtc::ControlChannel&) { service_->AnnounceMonitors(); }

void SessionMonitors::AfterOpening(webrtc::ControlChannel&) { service_->AfterOpening(); }

}  // namespace qv::e2e
