// Admission of the channels that passed the post-quantum gate, dispatch of
// the viewer's control messages, and the host's own control replies
// ("encoder_info", "screen_info", "join_guard", "desktop_state",
// "action_error", "action_result").
//
// The operator's input goes through the peer's one input::InputGate
// (admission, the record of held keys and buttons, their release at every
// transition, the "inputGate" counters) and input::TextInput (typed text,
// relative moves), both owned here; the dispatch supplies the peer's state
// they decide on and calls the releases at the session's transitions.
//
// Owned by the peer. Channel events call in on each channel's own task;
// OnJoinGuard on the signaling client's. Lock order: the gate's input lock
// before mu_; no neighbour is called under mu_, and nothing is sent under
// it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "channels/data_channel.h"
#include "channels/services.h"
#include "core/clock.h"
#include "core/json.h"
#include "services/input/controller.h"
#include "services/input/gate_counters.h"
#include "webrtc/session_media.h"

namespace qv::input {
class InputGate;
class TextInput;
struct PeerView;
}  // namespace qv::input

namespace qv::webrtc {

// "hostmsg.input.permissionRevoked" for a controller error that says input
// permission is missing, else none; told at most once per kInputErrorRepeat.
std::optional<std::string> InputErrorOperatorReason(const Error& err);
inline constexpr std::chrono::seconds kInputErrorRepeat{10};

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
  // The peer's input controller, or null (events are refused
  // "controller_nil"); closed by CloseInput.
  std::shared_ptr<input::Controller> input;
  Clock* clock = nullptr;                     // the real clock when null
  std::shared_ptr<SessionServices> services;  // null: UnavailableServices
  std::function<EncoderDescription()> encoder;
  // Empty or nullopt: no usable screen figures (no "screen_info").
  std::function<std::optional<ScreenFigures>()> screen;
  // The peer's audio: "audio_control" goes here rather than to the services
  // when set, and the notice is sent right after the services' first
  // announcements (the capabilities) when "control_reliable" opens.
  std::function<void(std::string_view raw)> audio_control;
  std::function<void(ControlChannel&)> audio_notice;

  // The peer's own part of the opening and of "get_diagnostics"; each empty
  // hook leaves its part to `services`. `capabilities` runs before the
  // services' announcements, `status_loops` after the opening ones.
  std::function<void(ControlChannel&)> capabilities;
  std::function<void(ControlChannel&)> status_loops;
  std::function<void(std::string canary)> diagnostics;
  // The primary stream's packets sent, for the viewer's "packet_stats"
  // (a monitor stream must not count); empty: the services' figure.
  std::function<std::uint64_t()> video_packets_sent;
};

// The monitor-focus binding that monitor focus maintains.
struct FocusBinding {
  bool pending = false;
  int pending_id = 0;
  bool protocol_active = false;
  int focused_monitor = 0;
  std::string token;
};

// JSON text with every \uXXXX escape of a lone UTF-16 surrogate removed
// (a pair stays, as do all other escapes).
std::string DropLoneSurrogateEscapes(std::string_view text);

// "capture source" kinds: anything unknown counts as "service".
std::string_view NormalizeCaptureSource(std::string_view kind);

// A non-empty decimal without a leading zero whose value is a u64 other
// than 0.
std::optional<std::uint64_t> CanonicalDesktopIncarnation(std::string_view s);

class ControlDispatch {
 public:
  explicit ControlDispatch(DispatchConfig cfg);
  ~ControlDispatch();
  ControlDispatch(const ControlDispatch&) = delete;
  ControlDispatch& operator=(const ControlDispatch&) = delete;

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
  // "screen_info" again on the open "control_reliable" channel (after the
  // primary stream moved to another monitor or size); nothing without one.
  void ResendScreenInfo();

  // The open or opening "control_reliable" channel, or null.
  std::shared_ptr<DataChannel> ReliableChannel() const;

  // Later messages are refused as "closed"; channels arriving later are
  // closed; a running text job is cancelled ("closed").
  void Close();
  // The last input step of the peer's close: waits for the text job's
  // task, releases what is still held, drops the controller and closes it.
  void CloseInput();

  // Transitions of the session's input path.
  void CancelTextJob(std::string_view reason);
  // The connection came back after an ICE restart: the text job is
  // cancelled ("disconnected") and held input released; a failed release
  // keeps input refused ("binding_transition") until a later one succeeds.
  bool RecoverInput();
  // Input moves to another monitor: held input is released first and input
  // refused ("binding_transition") meanwhile; `bind` runs only when the
  // release succeeded, and input stays refused until a bind succeeds.
  // False when the release or the bind failed.
  bool RebindInput(const std::function<Result<void>(input::Controller&)>& bind);
  // A new desktop state. For "ready", what was held belongs to the old
  // desktop: the records are dropped without releases and the focus
  // binding reset; every phase cancels the text job ("desktop_changed") and
  // is announced with "desktop_state".
  void OnDesktopState(std::string incarnation, std::string phase, bool locked);

  // The "inputGate" counters of the session diagnostics.
  input::InputGateDiagnostics InputDiagnostics() const;
  // The gate, for the other users of reliable-input admission (the
  // clipboard's paste shortcut).
  input::InputGate& input_gate() { return *gate_; }
  // Whether "relative_mouse_v1" is offered: the controller can move
  // relatively and the switch allows it.
  bool RelativeMouseAdvertised();
  bool TextJobRunning() const;

  // The reliable channel while it is open, else null.
  std::shared_ptr<ControlChannel> OpenControlReliable() const;
  std::uint32_t ClientBufferMs() const { return client_buffer_ms_.load(); }
  void SetFocusBinding(FocusBinding b);

 private:
  void OnReliableOpen(const std::shared_ptr<DataChannel>& ch);
  void AcceptHost(const std::shared_ptr<DataChannel>& ch, const std::shared_ptr<ChannelHost>& host,
                  std::uint64_t generation, bool text_sends);
  bool JoinGuardActive() const;
  // Whether the join guard dropped the message (answering where it must).
  bool JoinGuardDrops(std::string_view type, const json::Value& msg);
  // The peer's state that input admission reads; takes mu_.
  input::PeerView InputView() const;
  // Each counted controller result: a lost permission is told to the
  // operator ("hostmsg.input.permissionRevoked", at most once in 10 s), and
  // the first success after it ("hostmsg.input.restored").
  void OnInputResult(const Result<void>& result);
  void SendInputNotice(std::string_view code);
  void HandleInput(std::string_view type, const json::Value& msg);
  void HandleSendSas(const json::Value& msg);
  void HandleLock(const json::Value& msg);
  void OnReliableClosed();
  void HandlePacketStats(const json::Value& msg);
  void HandleBufferFeedback(const json::Value& msg);
  void SendReliable(const json::Value& msg);
  // Bytes already encoded (the text job's statuses).
  void SendReliableBytes(std::string_view bytes);
  void SendEncoderInfo(ControlChannel& ch);
  void SendScreenInfo(ControlChannel& ch);

  const DispatchConfig cfg_;
  const std::shared_ptr<SessionServices> services_;
  std::atomic<bool> closed_{false};
  // The same flag for the send functions handed to the file and command
  // hosts: a session's host outlives its peers and may call a sender after
  // this dispatch is gone.
  const std::shared_ptr<std::atomic<bool>> senders_closed_ =
      std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::uint32_t> client_buffer_ms_{0};

  Clock& clock_;
  std::atomic<bool> input_error_reported_{false};    // a code is stored below
  std::mutex input_report_mu_;                       // a leaf lock
  std::string input_error_code_;                     // guarded by input_report_mu_
  std::optional<Clock::MonoTime> input_error_sent_;  // guarded by input_report_mu_

  // The text job refers to the gate: declared after it, so it goes first.
  std::unique_ptr<input::InputGate> gate_;
  std::unique_ptr<input::TextInput> text_;

  mutable std::mutex mu_;
  std::shared_ptr<DataChannel> control_fast_;      // guarded by mu_
  std::shared_ptr<DataChannel> control_reliable_;  // guarded by mu_
  std::string desktop_incarnation_ = "1";          // guarded by mu_
  std::string desktop_phase_ = "ready";            // guarded by mu_
  bool desktop_locked_ = false;                    // guarded by mu_
  FocusBinding focus_;                             // guarded by mu_
};

}  // namespace qv::webrtc
