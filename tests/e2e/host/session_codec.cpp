#include "session_codec.h"

namespace qv::e2e {

std::shared_ptr<webrtc::VideoAnswerer> InstallCodecNegotiation(webrtc::Config& cfg, int width,
                                                               int height) {
  webrtc::VideoAnswererConfig config;
  auto answerer = std::make_shared<webrtc::VideoAnswerer>(std::move(config));
  answerer->SetNativeSize(width, height);
  answerer->SetQuality({.bitrate = 0, .fps = 30, .scale = 1.0});
  answerer->SetActiveMonitor(0);
  cfg.prepare_video = [answerer](rtc::peer::PeerSurface& pc, const std::string& sdp) {
    return answerer->Prepare(pc, sdp);
  };
  return answerer;
}

}  // namespace qv::e2e
