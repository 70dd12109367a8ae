#include "session/monitors.h"

#include "video/capture/capture_source.h"
#include "webrtc/codec/negotiated_encoders.h"
#include "webrtc/stream/write_admission.h"

namespace qv::session {

std::unique_ptr<webrtc::MonitorService> NewMonitorService(
    const PeerLink& link, Screen& screen, std::shared_ptr<video::H264SessionPolicy> policy,
    std::function<std::map<int, double>()> scale_overrides,
    std::function<void(Error)> on_fatal_error) {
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
  env.control_reliable = [&link] { return link.ControlReliable(); };
  env.surface = [&screen] { return screen.surface(); };
  env.primary = &screen.primary_media();
  env.rebind_input = [&link](const std::function<Result<void>(input::Controller&)>& bind) {
    auto* peer = link.get();
    return peer != nullptr && peer->dispatch().RebindInput(bind);
  };
  env.set_focus_binding = [&link](webrtc::FocusBinding b) {
    if (auto* peer = link.get()) peer->dispatch().SetFocusBinding(std::move(b));
  };
  env.on_fatal_error = std::move(on_fatal_error);
  env.monitor_scale_overrides = std::move(scale_overrides);
  env.write_policy_active = webrtc::WritePolicyActive(std::move(policy));
  env.path_ceiling = [&link] { return link.PathCeilingBps(); };
  env.describe_encoder = [](const video::Encoder& e) { return DescribeEncoder(&e); };
  env.media = [&link] { return link.Media(); };
  // Runs and generations count as producers of their tracks in one place.
  env.producers = screen.stream()->producer_counts();
  env.send_screen_info = [&link] {
    if (auto* peer = link.get()) peer->dispatch().ResendScreenInfo();
  };
  // The primary stream captures the display's first monitor.
  return std::make_unique<webrtc::MonitorService>(std::move(env), 0);
}

}  // namespace qv::session
