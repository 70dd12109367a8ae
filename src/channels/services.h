// What the peer session reaches of its neighbours: the file and command
// hosts, the clipboard channel, and the handlers of the control messages
// that other parts of the session own (monitors, quality, audio,
// diagnostics, capture sources, cursor). The input controller is
// input::Controller (src/services/input), whose gate the dispatch owns. Each is an
// interface; the peer holds whatever the session was given, and
// UnavailableServices stands in where a service is not built into this host.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "channels/data_channel.h"
#include "core/error.h"
#include "core/json.h"

namespace qv::webrtc {

// The send function a host gets for one channel: true when the bytes left.
using ChannelSender = std::function<bool(std::string_view bytes)>;

// The file host or the command console of the session.
class ChannelHost {
 public:
  virtual ~ChannelHost() = default;
  // False (nothing installed) for a closed host or another generation.
  virtual bool SetSenderForGeneration(const std::string& sender_id, std::uint64_t generation,
                                      ChannelSender send) = 0;
  virtual void HandleMessage(const std::string& sender_id, std::uint64_t generation,
                             std::string_view bytes) = 0;
  virtual void ClearSenderFor(const std::string& sender_id) = 0;
  // The file host publishes its state when its channel opens; the console
  // does nothing.
  virtual void Publish() {}
};

class ClipboardChannel {
 public:
  virtual ~ClipboardChannel() = default;
  virtual void Accept(std::shared_ptr<DataChannel> ch) = 0;
};

// The control messages other parts of the session serve, and the
// announcements they add when "control_reliable" opens.
class SessionServices {
 public:
  virtual ~SessionServices() = default;
  // By message type: "monitor_focus", "get_monitors", "select_monitor", "enable_monitor",
  // "disable_monitor", "select_capture_source", "cursor_subscribe",
  // "audio_control", "quality_request", "get_diagnostics".
  virtual void Handle(std::string_view type, const json::Value& msg, std::string_view raw) = 0;
  // Announcements after "encoder_info" and "screen_info": capabilities, the
  // audio notice, the capture-source state.
  virtual void AnnounceBeforeJoinGuard(ControlChannel& ch) = 0;
  // After "join_guard": the monitor list.
  virtual void AnnounceMonitors(ControlChannel& ch) = 0;
  // After "desktop_state": stream announcements, watchers and status loops.
  virtual void AfterOpening(ControlChannel& ch) = 0;
  // The viewer's keyframe request, its ICE restart request and loss reports.
  virtual void RequestKeyframe() = 0;
  virtual void RestartIce(std::string reason) = 0;
  virtual std::uint64_t VideoPacketsSent() = 0;
  virtual void ReportPacketLoss(double percent) = 0;
};

// Every service answered as not available in this host: each message type is
// logged once ("[PEER] service not available: <type>") and dropped.
class UnavailableServices final : public SessionServices {
 public:
  void Handle(std::string_view type, const json::Value& msg, std::string_view raw) override;
  void AnnounceBeforeJoinGuard(ControlChannel&) override {}
  void AnnounceMonitors(ControlChannel&) override {}
  void AfterOpening(ControlChannel&) override {}
  void RequestKeyframe() override;
  void RestartIce(std::string reason) override;
  std::uint64_t VideoPacketsSent() override { return 0; }
  void ReportPacketLoss(double) override {}

 private:
  void Once(std::string_view what);
  std::mutex mu_;
  std::vector<std::string> logged_;
};

}  // namespace qv::webrtc
