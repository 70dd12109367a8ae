#include "session/control_routes.h"

#include "core/log.h"

namespace qv::session {

bool ControlRoutes::Route(std::string type, Handler handler) {
  return handlers_.emplace(std::move(type), std::move(handler)).second;
}

void ControlRoutes::Handle(std::string_view type, const json::Value& msg, std::string_view) {
  auto it = handlers_.find(type);
  if (it == handlers_.end()) return Unserved(type);
  it->second(msg);
}

void ControlRoutes::AnnounceBeforeJoinGuard(webrtc::ControlChannel& ch) {
  for (const auto& a : before_join_guard_) a(ch);
}

void ControlRoutes::AnnounceMonitors(webrtc::ControlChannel& ch) {
  for (const auto& a : monitors_) a(ch);
}

void ControlRoutes::AfterOpening(webrtc::ControlChannel& ch) {
  for (const auto& a : opened_) a(ch);
}

void ControlRoutes::RequestKeyframe() {
  if (!keyframe_) return Unserved("request_keyframe");
  keyframe_();
}

void ControlRoutes::RestartIce(std::string reason) {
  if (!restart_ice_) return Unserved("ice_restart_request");
  restart_ice_(std::move(reason));
}

void ControlRoutes::ReportPacketLoss(double percent) {
  if (loss_) loss_(percent);
}

void ControlRoutes::Unserved(std::string_view what) {
  {
    std::lock_guard lock(mu_);
    if (!unserved_.emplace(what).second) return;
  }
  log::Printf("[PEER] service not available: %s", what);
}

}  // namespace qv::session
