// Admission of the channels that passed the post-quantum gate, dispatch of
// the viewer's control messages with the input guards (closed peer, control
// disabled, join guard, desktop incarnation, focus binding), and the host's
// own control replies ("encoder_info", "screen_info", "join_guard",
// "desktop_state", "action_error", "action_result").
//
// Owned by the peer. Channel events call in on each channel's own task;
// OnJoinGuard on the signaling client's. Lock order: input_mu_ before mu_;
// no neighbour is called under mu_, and nothing is sent under either lock
// except where the input gate runs the controller under input_mu_.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "webrtc/data_channel.h"
#include "webrtc/services.h"

namespace qv::webrtc {

struct EncoderDescription {
  std::string codec;
  std::string hardware_status = "unknown";  // "hardware", "software" or "unknown"
  std::string implementation;
  std::string profile;
};

struct ScreenFigures {
  int native_width = 0;
  int native_height = 0;
  double scale_factor = 1.0;
  int stream_width = 0;
  int stream_height = 0;
  int monitor_id = 0;  // the monitor input is bound to
};

struct DispatchConfig {
  std::function<bool()> join_guard;  // empty: never active
  bool disable_control = false;
  std::uint64_t media_generation = 0;
  std::string capture_source;  // "service" (default), "session" or "console"
  std::shared_ptr<ChannelHost> file_transfer;
  std::uint64_t file_transfer_generation = 0;
  std::shared_ptr<ChannelHost> command_console;
  std::uint64_t command_generation = 0;
  std::shared_ptr<ClipboardChannel> clipboard;
  std::shared_ptr<InputController> input;
  std::shared_ptr<SessionServices> services;  // null: UnavailableServices
  std::function<EncoderDescription()> encoder;
  // Empty or nullopt: no usable screen figures (no "screen_info").
  std::function<std::optional<ScreenFigures>()> screen;
};

// The monitor-focus binding that monitor focus maintains.
struct FocusBinding {
  bool pending = false;
  int pending_id = 0;
  bool protocol_active = false;
  int focused_monitor = 0;
  std::string token;
};

// "capture source" kinds: anything unknown counts as "service".
std::string_view NormalizeCaptureSource(std::string_view kind);

// A non-empty decimal without a leading zero whose value is a u64 other
// than 0.
std::optional<std::uint64_t> CanonicalDesktopIncarnation(std::string_view s);

class ControlDispatch {
 public:
  explicit ControlDispatch(DispatchConfig cfg);

  // One channel handed over by the gate.
  void AcceptDataChannel(std::shared_ptr<DataChannel> ch);
  void HandleReliableMessage(std::string_view bytes);
  void HandleFastMessage(std::string_view bytes);

  void OnJoinGuard(bool active);
  void SendJoinGuard(bool active);
  // Only "lock_workstation" and "send_sas" are answered.
  void SendActionError(std::string_view action, std::string_view code, std::string_view detail);
  void SendActionResult(std::string_view action, bool ok, std::string code,
                        std::map<std::string, std::string> params, std::string detail);
  void SendCurrentDesktopState();

  // Later messages are refused as "closed"; channels arriving later are
  // closed.
  void Close();

  // The reliable channel while it is open, else null.
  std::shared_ptr<ControlChannel> OpenControlReliable() const;
  // Refusals counted by reason ("closed", "control_disabled", ...).
  std::uint64_t Rejections(std::string_view reason) const;
  std::uint32_t ClientBufferMs() const { return client_buffer_ms_.load(); }
  void SetFocusBinding(FocusBinding b);

 private:
  void OnReliableOpen(const std::shared_ptr<DataChannel>& ch);
  void AcceptHost(const std::shared_ptr<DataChannel>& ch, const std::shared_ptr<ChannelHost>& host,
                  std::uint64_t generation, bool text_sends);
  bool JoinGuardActive() const;
  // Whether the join guard dropped the message (answering where it must).
  bool JoinGuardDrops(std::string_view type, const json::Value& msg);
  void Reject(std::string_view reason);
  // The reliable input gate: the controller, or null after counting the refusal.
  bool GateOuter();
  std::shared_ptr<InputController> GateControllerLocked(std::string_view type,
                                                        const json::Value& msg);
  std::string ReliableInputDenialLocked(const json::Value& msg) const;
  bool DesktopInputAllowedLocked(const json::Value& msg) const;
  void HandleKey(std::string_view type, const json::Value& msg);
  void HandleMouseButton(std::string_view type, const json::Value& msg);
  void HandleSendSas(const json::Value& msg);
  void HandleLock(const json::Value& msg);
  void HandlePacketStats(const json::Value& msg);
  void HandleBufferFeedback(const json::Value& msg);
  void SendReliable(const json::Value& msg);
  void SendEncoderInfo(ControlChannel& ch);
  void SendScreenInfo(ControlChannel& ch);
  void LogKeyTrace(std::string_view type, std::string_view key, std::string_view code,
                   int modifiers);

  const DispatchConfig cfg_;
  const std::shared_ptr<SessionServices> services_;
  std::atomic<bool> closed_{false};
  // The same flag for the send functions handed to the file and command
  // hosts: a session's host outlives its peers and may call a sender after
  // this dispatch is gone.
  const std::shared_ptr<std::atomic<bool>> senders_closed_ =
      std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::uint32_t> client_buffer_ms_{0};

  std::mutex input_mu_;
  std::map<std::string, int> pressed_keys_;  // guarded by input_mu_: code -> modifiers
  std::map<int, bool> pressed_buttons_;      // guarded by input_mu_

  mutable std::mutex mu_;
  std::shared_ptr<DataChannel> control_fast_;                     // guarded by mu_
  std::shared_ptr<DataChannel> control_reliable_;                 // guarded by mu_
  std::string desktop_incarnation_ = "1";                         // guarded by mu_
  std::string desktop_phase_ = "ready";                           // guarded by mu_
  FocusBinding focus_;                                            // guarded by mu_
  std::map<int, std::uint32_t> last_move_seq_;                    // guarded by mu_
  std::map<std::string, std::uint64_t, std::less<>> rejections_;  // guarded by mu_
};

}  // namespace qv::webrtc
