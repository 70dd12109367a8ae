#include "session/control_routes.h"

#include "core/log.h"
#include "webrtc/capturesource/switcher.h"
#include "webrtc/monitors/monitor_service.h"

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

void RouteOwners(ControlRoutes& r, ControlOwners owners) {
  if (auto* sources = owners.capture_sources) {
    r.Route("select_capture_source",
            [sources](const json::Value& msg) { sources->HandleSelect(msg); });
    r.OnBeforeJoinGuard([sources](webrtc::ControlChannel&) { sources->SendState(); });
  }
  if (auto* monitors = owners.monitors) {
    for (const char* type : {"get_monitors", "monitor_focus", "enable_monitor", "disable_monitor",
                             "cursor_subscribe"}) {
      r.Route(type,
              [monitors, type](const json::Value& msg) { (void)monitors->Handle(type, msg); });
    }
    r.Route("select_monitor", [monitors, received = std::move(owners.select_monitor_received)](
                                  const json::Value& msg) {
      if (received) received();
      (void)monitors->Handle("select_monitor", msg);
    });
    r.OnMonitors([monitors](webrtc::ControlChannel&) { monitors->AnnounceMonitors(); });
    r.OnOpened([monitors](webrtc::ControlChannel&) { monitors->AfterOpening(); });
  }
  if (owners.quality) {
    r.Route("quality_request", std::move(owners.quality));
    if (owners.packet_loss) r.OnPacketLoss(std::move(owners.packet_loss));
    if (owners.quality_opened) {
      r.OnOpened(
          [opened = std::move(owners.quality_opened)](webrtc::ControlChannel&) { opened(); });
    }
  }
}

}  // namespace qv::session
