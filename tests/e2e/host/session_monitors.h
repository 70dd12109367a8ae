// The monitors in the end-to-end session host (--monitors, with --stream):
// every RandR monitor of $DISPLAY listed to the viewer, the others warmed
// as streams of their own, enable/disable/select/focus answered, and the
// watcher following RandR changes (webrtc/monitors).
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "webrtc/icepolicy/ceiling_targets.h"
#include "webrtc/monitors/monitor_service.h"
#include "webrtc/peer_connection.h"
#include "webrtc/services.h"

namespace qv::e2e {

class SessionStream;

class SessionMonitors final : public webrtc::SessionServices {
 public:
  // Wires cfg.services and wraps cfg.prepare_video (which SessionStream::Wire
  // filled) to learn the stack peer.
  static std::shared_ptr<SessionMonitors> Wire(webrtc::Config& cfg, SessionStream& stream);
  void Attach(webrtc::PeerConnection* peer) { peer_.store(peer); }
  void Close();
  // The monitor streams as the path ceiling reaches them.
  std::shared_ptr<webrtc::icepolicy::MonitorCeilingTargets> CeilingTarget();

  // SessionServices:
  void Handle(std::string_view type, const json::Value& msg, std::string_view raw) override;
  void AnnounceBeforeJoinGuard(webrtc::ControlChannel&) override {}
  void AnnounceMonitors(webrtc::ControlChannel&) override;
  void AfterOpening(webrtc::ControlChannel&) override;
  void RequestKeyframe() override { other_.RequestKeyframe(); }
  void RestartIce(std::string reason) override { other_.RestartIce(std::move(reason)); }
  std::uint64_t VideoPacketsSent() override { return 0; }
  void ReportPacketLoss(double) override {}

 private:
  std::atomic<webrtc::PeerConnection*> peer_{nullptr};
  std::atomic<rtc::peer::PeerSurface*> surface_{nullptr};
  std::unique_ptr<webrtc::PrimaryStreamMedia> primary_;
  std::unique_ptr<webrtc::MonitorService> service_;
  webrtc::UnavailableServices other_;
};

}  // namespace qv::e2e
