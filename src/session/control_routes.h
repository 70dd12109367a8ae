// Where each control message of the viewer goes, decided once by the
// session assembly: one handler per message type (a second registration of
// a type is refused), and the announcements the parts add when
// "control_reliable" opens. What no part serves is logged once and dropped.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "channels/services.h"
#include "core/json.h"

namespace qv::webrtc {
class MonitorService;
namespace capturesource {
class CaptureSourceSwitcher;
}
}  // namespace qv::webrtc

namespace qv::session {

class ControlRoutes final : public webrtc::SessionServices {
 public:
  using Handler = std::function<void(const json::Value& msg)>;
  using Announcement = std::function<void(webrtc::ControlChannel& ch)>;

  // Building (before the peer exists). Route returns false, and keeps the
  // first handler, when `type` already has one.
  bool Route(std::string type, Handler handler);
  void OnBeforeJoinGuard(Announcement a) { before_join_guard_.push_back(std::move(a)); }
  void OnMonitors(Announcement a) { monitors_.push_back(std::move(a)); }
  void OnOpened(Announcement a) { opened_.push_back(std::move(a)); }
  void OnKeyframeRequest(std::function<void()> f) { keyframe_ = std::move(f); }
  void OnIceRestartRequest(std::function<void(std::string)> f) { restart_ice_ = std::move(f); }
  void OnPacketLoss(std::function<void(double)> f) { loss_ = std::move(f); }

  // webrtc::SessionServices:
  void Handle(std::string_view type, const json::Value& msg, std::string_view raw) override;
  void AnnounceBeforeJoinGuard(webrtc::ControlChannel& ch) override;
  void AnnounceMonitors(webrtc::ControlChannel& ch) override;
  void AfterOpening(webrtc::ControlChannel& ch) override;
  void RequestKeyframe() override;
  void RestartIce(std::string reason) override;
  std::uint64_t VideoPacketsSent() override { return 0; }  // the peer counts its own
  void ReportPacketLoss(double percent) override;

 private:
  void Unserved(std::string_view what);

  std::map<std::string, Handler, std::less<>> handlers_;
  std::vector<Announcement> before_join_guard_, monitors_, opened_;
  std::function<void()> keyframe_;
  std::function<void(std::string)> restart_ice_;
  std::function<void(double)> loss_;
  std::mutex mu_;
  std::set<std::string, std::less<>> unserved_;  // guarded by mu_: logged once each
};

// The owners of the viewer's capture-source, monitor and quality messages.
// A null or empty owner leaves its messages unserved.
struct ControlOwners {
  webrtc::capturesource::CaptureSourceSwitcher* capture_sources = nullptr;
  webrtc::MonitorService* monitors = nullptr;
  // Told of each "select_monitor" before the monitor service handles it.
  std::function<void()> select_monitor_received{};
  // "quality_request", the loss the viewer reported, and the status sent
  // when "control_reliable" opens (in every mode).
  std::function<void(const json::Value& msg)> quality{};
  std::function<void(double percent)> packet_loss{};
  std::function<void()> quality_opened{};
};

// Routes each owner's messages and announcements, the same way for every
// attempt and for the harnesses that drive the owners without a peer.
void RouteOwners(ControlRoutes& routes, ControlOwners owners);

}  // namespace qv::session
