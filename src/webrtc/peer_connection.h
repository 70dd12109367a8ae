// The host's media peer of one attempt: a configured stack peer (through
// rtc::peer::PeerSurface), the post-quantum gate in front of every data
// channel, the channel admission and control dispatch behind it, and the
// narrow surface the signaling client drives: offers in and answers out,
// trickled candidates both ways, host offers for renegotiation and ICE
// restart, and a bounded close.
//
// Threads: the surface's methods are called from the signaling client's
// tasks; stack events arrive on the stack peer's executor. The peer's own
// lock (mu_) guards its flags only: no stack call and no callback of the
// Config runs under it. Negotiation steps are serialised by negotiation_mu_,
// which stack events never take.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/serial_executor.h"
#include "rtc/pacing/pacing_session.h"
#include "rtc/peer/peer_surface.h"
#include "webrtc/audio.h"
#include "webrtc/candidate_waiting_room.h"
#include "webrtc/control_dispatch.h"
#include "webrtc/diagnostics/ice_outcome.h"
#include "webrtc/diagnostics/messages.h"
#include "webrtc/diagnostics/status.h"
#include "webrtc/fastmode/fast_mode.h"
#include "webrtc/icepolicy/path_policy.h"
#include "webrtc/icepolicy/relay_usage.h"
#include "webrtc/mediaregistry/media_registry.h"
#include "webrtc/pq_gate.h"
#include "webrtc/session_media.h"
#include "webrtc/stack_config.h"

namespace qv::webrtc {

struct Config {
  std::function<bool()> join_guard;
  std::function<void(std::string candidate_json)> on_ice_candidate;
  std::function<void(std::string state)> on_connection_state_change;
  std::function<void(std::string offer_json)> on_offer;
  std::function<void(Error)> on_fatal_error;
  std::vector<ICEServerConfig> ice_servers;
  std::uint64_t media_generation = 0;
  std::string pinned_remote_fingerprint;  // 32 bytes, or empty for no pin
  std::optional<PQConfig> pq;
  std::uint64_t attempt_id = 0;
  std::shared_ptr<ChannelHost> file_transfer;
  std::uint64_t file_transfer_generation = 0;
  std::shared_ptr<ChannelHost> command_console;
  std::uint64_t command_generation = 0;
  std::shared_ptr<ClipboardChannel> clipboard;
  bool disable_control = false;
  std::string capture_source;
  // The peer's input controller (the peer closes it), or null.
  std::shared_ptr<input::Controller> input;
  // The control messages the session's other parts serve; null: none.
  std::shared_ptr<SessionServices> services;
  // The screen: codec choice, the primary stream and what is reported of
  // it; null: the session sends no video.
  std::shared_ptr<SessionMedia> media;
  // Where protected channels go once sealed; empty: the channel admission.
  // A host-authentication peer keeps its own channel here.
  std::function<void(std::shared_ptr<DataChannel>)> accept;
  // The session's audio host and whether the approval grants audio; empty:
  // no audio (offered audio sections are answered inactive).
  AudioResolver audio;
  // The session's initial path policy (applied when the peer is built), its
  // acknowledgements, and the streams the ceiling applies to (null: none
  // yet; the ceiling is still held and reported).
  std::optional<icepolicy::PathPolicy> path_policy;
  icepolicy::PathPolicyAppliedFn on_path_policy_applied;
  std::shared_ptr<icepolicy::CeilingTargets> ceiling_targets;
  // Bytes through a TURN relay, every 60 s and at close; empty: no report.
  icepolicy::RelayUsageFn on_relay_usage;
  // The peer's one media outcome (direct, relayed, failed or aborted).
  std::function<void(const diagnostics::MediaOutcome&)> on_media_outcome;
  // The network hint: true when the selected pair is relayed although two
  // host candidates share a private LAN; called the first time a pair is
  // selected and whenever the hint changes.
  std::function<void(bool lan_path_possible)> on_network_hint;
  // The process media registry the peer lists itself in ("open", then
  // "closing" while it closes) and whose snapshot its diagnostics carry;
  // null: not listed.
  std::shared_ptr<mediaregistry::ProcessMediaRegistry> media_registry;
  // The approved session's H.264 policy: its diagnostic id scopes the
  // peer's producers and its per-monitor write observations are the
  // diagnostics' "sessionMedia"; null: none.
  std::shared_ptr<video::H264SessionPolicy> h264_policy;
};

// What the peer is built on: its clock, and how its stack peer is created
// from the configured stack (production: rtc::peer::PeerConnection::Create;
// tests: a FakePeer).
using SurfaceFactory = std::function<Result<std::unique_ptr<rtc::peer::PeerSurface>>(
    RTCStack& stack, rtc::peer::Callbacks callbacks)>;

struct PeerEnv {
  Clock* clock = nullptr;  // the real clock when null
  SurfaceFactory make_surface;
  std::shared_ptr<rtc::ice::EventLoop> loop;
  bool allow_loopback = false;  // tests only
};

// A stack connection that a host-authentication peer built, handed over to
// the media peer it turns into (AttachSession): the media peer runs on it
// instead of a stack of its own, with that peer's post-quantum gate, and
// applies every remote description through that peer's SDP gate.
struct AttachedConnection {
  RTCStack stack;
  std::shared_ptr<rtc::peer::PeerSurface> pc;
  std::shared_ptr<PQGate> gate;
  // Checks a remote description ("offer", "answer", ...) and applies it
  // with `apply`; a refusal ends the host-authentication grant.
  std::function<Result<void>(std::string_view type, std::string_view sdp,
                             const std::function<Result<void>()>& apply)>
      apply_remote;
};

// {"type","sdp"} both ways.
Result<rtc::peer::Description> DecodeDescription(std::string_view json_text);
std::string EncodeDescription(const rtc::peer::Description& d);
// {"candidate","sdpMid","sdpMLineIndex","usernameFragment"}.
Result<rtc::ice::CandidateInit> DecodeCandidate(std::string_view json_text);
// The browser's and the host's SHA-256 DTLS fingerprints (32 bytes each)
// from the applied descriptions, for the post-quantum transcript.
Result<std::pair<std::string, std::string>> DescriptionFingerprints(
    const rtc::peer::PeerSurface* pc);
// The remote description's SCTP max-message-size (the RFC 8841 default
// when it states none).
std::uint64_t RemoteMaxMessageSize(const rtc::peer::PeerSurface* pc);

inline constexpr std::chrono::seconds kIceRestartCooldown{5};
inline constexpr std::chrono::milliseconds kRenegotiationSettle{50};
inline constexpr std::chrono::seconds kIceDisconnectedGrace{2};

class PeerConnection {
 public:
  static Result<std::unique_ptr<PeerConnection>> New(Config cfg, PeerEnv env);
  // The media peer on a host-authentication peer's connection. It installs
  // its own stack handlers except the data-channel one (the host-auth peer
  // keeps routing channels, and hands sealed ones to AcceptSealedChannel),
  // and waits for the viewer's re-offer: until it is answered the peer
  // neither reports "connected" nor starts video. On failure `conn` is left
  // as it was.
  static Result<std::unique_ptr<PeerConnection>> Attach(Config cfg, PeerEnv env,
                                                        AttachedConnection& conn);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // The viewer's offer as {"type":"offer","sdp":...}; the answer likewise.
  Result<std::string> HandleOffer(std::string_view offer_json);
  Result<std::string> CreateOffer();
  // The host's outstanding offer, or empty.
  Result<std::string> GetPendingLocalOffer();
  Result<void> HandleAnswer(std::string_view answer_json);
  // {"candidate","sdpMid","sdpMLineIndex","usernameFragment"}.
  Result<void> AddICECandidate(std::string_view candidate_json);
  void TriggerIceRestart(std::string reason);
  void Close();

  ControlDispatch& dispatch() { return *dispatch_; }
  // A sealed channel handed over by the host-authentication peer's gate.
  void AcceptSealedChannel(std::shared_ptr<DataChannel> ch);
  // The "inputGate" part of the session diagnostics.
  input::InputGateDiagnostics InputDiagnostics() const { return dispatch_->InputDiagnostics(); }

  // The keyframe limiter, the RTCP readers and the pacing diagnostics; the
  // streams register their senders and their keyframe source here.
  rtc::pacing::PacingSession& pacing() { return *pacing_; }
  PQGate& gate() { return *gate_; }
  // The "audio" part of the session diagnostics (none: no key), and whether
  // the capabilities carry "audio_v1".
  std::optional<audiohost::AudioDiagnostics> AudioDiagnostics() { return audio_->Diagnostics(); }
  bool AudioAdvertised() { return audio_->Advertised(); }
  DTLSKex NegotiatedKex() const;

  // The peer's place in the media registry, for its producers.
  mediaregistry::PeerMedia Media() const {
    return {cfg_.media_registry, media_peer_id_, cfg_.h264_policy};
  }
  // The "session-diagnostics/1" snapshot (peer_diagnostics.cpp); never fails.
  diagnostics::Diagnostics DiagnosticsSnapshot() const;
  // Answers one "get_diagnostics" on the reliable channel (the canary may
  // be empty).
  void SendDiagnosticsStatus(std::string_view canary);
  // "capabilities" with the negotiated DTLS fields, on an open channel.
  void SendDiagnosticsCapabilities(ControlChannel& ch);
  void SendAgentStats();
  // The selected ICE pair's round-trip time in milliseconds; none while no
  // pair is selected or none was measured.
  std::optional<double> SelectedPairRttMs() const;

  // The service's path policy (a newer version replaces the held one).
  void SetPathPolicy(const icepolicy::PathPolicy& policy);
  // The "path_policy" of "quality_status", or nullopt while none is held.
  std::optional<icepolicy::PathSnapshot> PathPolicyStatus() const;
  // The ceiling the streams cap their bitrates to (bps; 0: none).
  std::int64_t PathCeilingBps() const;

  // A "quality_request" carrying "fast" (the quality handler passes the
  // current scale). This host has no GPU path: "true" is refused, "false"
  // records the operator's CPU choice and reports it in "fast_path".
  fastmode::FastAnswer HandleFastModeRequest(const fastmode::FastRequest& request, double scale);

  // The last media outcome handed out, if any.
  std::optional<diagnostics::MediaOutcome> ICEOutcome() const;
  // A remote candidate line for the logs, with this peer's generation,
  // attempt and whether its ufrag is the applied offer's; nullopt when the
  // line cannot be read.
  std::optional<diagnostics::RemoteCandidateDiagnostic> DescribeRemoteCandidate(
      std::string_view line) const;

 private:
  PeerConnection(Config cfg, Clock& clock);
  static Result<std::unique_ptr<PeerConnection>> Build(Config cfg, PeerEnv env,
                                                       AttachedConnection* conn);
  Result<void> BuildOwnStack(const PeerEnv& env);
  rtc::peer::Callbacks MakeCallbacks();
  // On an attached connection: every handler but the data channel's.
  void InstallCallbacks(rtc::peer::Callbacks cb);
  Result<void> ApplyRemote(const rtc::peer::Description& d);
  // The re-offer after attach was answered: report a connection that came
  // up before this peer existed and start the video, once.
  void FinishReoffer();
  void OnConnectionState(rtc::peer::PeerState state);
  void NoteNetworkHint(bool lan_path_possible);
  // "[ICE] pairs reason=..." ("closed" at most once).
  void LogPairSummary(std::string_view reason);
  void OnDataChannel(std::shared_ptr<rtc::peer::DataChannelSurface> ch);
  void OnDtlsState(rtc::dtls::State state);
  void OnLocalCandidate(const std::optional<rtc::ice::CandidateInit>& c);
  void OnIceConnectionState(rtc::ice::ConnectionState state);
  void OnSelectedPair(const rtc::ice::SelectedPair& pair);
  diagnostics::MediaOutcome BuildOutcome(const diagnostics::OutcomeTracker::Noted& noted);
  void CallOutcome(const diagnostics::MediaOutcome& outcome);
  void EmitOutcome(const diagnostics::OutcomeTracker::Noted& noted);
  void RenegotiationLoop(std::stop_token st);
  void Renegotiate();
  Result<void> CheckPinnedRemote(const std::string& sdp) const;
  bool RemoteCertificateMatchesPin() const;
  void RefusePinnedPeer(std::string_view where);
  Result<void> ApplyQueuedCandidates();
  void CloseOnTask();
  void StartStatusLoops();
  void SendFastPathState(ControlChannel& ch);

  const Config cfg_;
  Clock& clock_;
  const std::shared_ptr<SessionMedia> media_;  // cfg_.media, or NoSessionMedia
  std::uint64_t media_peer_id_ = 0;            // in cfg_.media_registry; 0: not listed
  RTCStack stack_;
  std::shared_ptr<rtc::peer::PeerSurface> pc_;  // shared with a bounded close that outlives us
  std::shared_ptr<PQGate> gate_;
  // The host-authentication peer's SDP gate; empty for a peer of its own.
  decltype(AttachedConnection::apply_remote) apply_remote_;
  std::unique_ptr<ControlDispatch> dispatch_;
  std::unique_ptr<PeerAudio> audio_;

  std::atomic<bool> closed_atomic_{false};
  std::atomic<bool> connected_atomic_{false};
  std::unique_ptr<rtc::pacing::PacingSession> pacing_;
  std::mutex negotiation_mu_;  // serialises negotiation steps; never held by stack events
  std::mutex restart_mu_;      // serialises ICE restarts

  mutable std::mutex mu_;
  bool closed_ = false;                    // guarded by mu_
  bool initial_negotiation_done_ = false;  // guarded by mu_
  bool await_reoffer_ = false;             // guarded by mu_ (an attached peer before its re-offer)
  bool video_stopped_by_failure_ = false;  // guarded by mu_: "failed" stopped the stream
  bool negotiation_pending_ = false;       // guarded by mu_ (the one-slot queue)
  std::optional<Clock::MonoTime> last_ice_restart_;  // guarded by mu_
  std::unique_ptr<Timer> disconnect_timer_;          // guarded by mu_
  CandidateWaitingRoom waiting_room_;
  std::condition_variable_any cv_;

  std::jthread renegotiation_;
  SerialExecutor closer_{"qv-peer-close"};

  std::unique_ptr<diagnostics::TraceState> trace_;
  diagnostics::OutcomeTracker outcome_;
  fastmode::FastPathState fast_path_;
  mutable std::mutex ufrag_mu_;                          // a leaf lock
  std::optional<std::set<std::string>> applied_ufrags_;  // guarded by ufrag_mu_
  SerialExecutor outcome_calls_{"qv-ice-outcome"};
  std::unique_ptr<icepolicy::PathCeiling> path_ceiling_;
  std::unique_ptr<icepolicy::RelayUsageReporter> relay_usage_;  // null without a callback
  std::mutex hint_mu_;                                          // a leaf lock
  std::optional<bool> hint_;            // guarded by hint_mu_: the last published network hint
  bool closed_summary_logged_ = false;  // guarded by hint_mu_
  // Last: its loops read the dispatch and the stack, so it is joined first.
  std::unique_ptr<diagnostics::StatusLoops> status_loops_;
};

// The offer's lines (split at CR LF) that the codec log repeats: any that
// mentions "h265" in any case, and the "a=fmtp:" lines with a "profile-id".
std::vector<std::string_view> CodecLinesOfInterest(std::string_view sdp);

// Whether the SDP text mentions the codec ("H264", "H265"/"HEVC", "AV1",
// "VP8", "VP9"), as a plain case-insensitive substring search.
bool SDPSupportsCodec(std::string_view sdp, std::string_view codec);

}  // namespace qv::webrtc
