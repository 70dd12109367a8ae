// The signaling client's view of one media peer, and what it hands the peer
// factory for each attempt. The client builds peers only through its
// factory (ClientOptions::peer_factory); the product's factory composes a
// session::Session (signaling/session_peer.h), the tests pass fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "services/clipboard/watcher.h"
#include "services/commandexec/host.h"
#include "services/filetransfer/host.h"
#include "video/policy/session_policy.h"
#include "webrtc/capturesource/backend.h"
#include "webrtc/diagnostics/ice_outcome.h"
#include "webrtc/diagnostics/selected_pair.h"
#include "webrtc/icepolicy/path_policy.h"
#include "webrtc/icepolicy/relay_usage.h"
#include "webrtc/pq_gate.h"
#include "webrtc/stack_config.h"

namespace qv::signaling {

// One media peer. Close may be called for a peer that was never published,
// from two threads, and more than once. The optional capabilities answer
// false (or nothing) when the peer does not have them.
class Peer {
 public:
  virtual ~Peer() = default;

  // Applies the viewer's offer (JSON text {"type","sdp"}); the answer as
  // JSON text.
  virtual Result<std::string> HandleOffer(const std::string& offer_json) = 0;
  // Applies the viewer's answer to a host-made offer.
  virtual Result<void> HandleAnswer(const std::string& answer_json) = 0;
  // The host-made offer still waiting for an answer; empty when none.
  virtual Result<std::string> GetPendingLocalOffer() = 0;
  // One remote candidate as JSON text {"candidate","sdpMid",...}.
  virtual Result<void> AddICECandidate(const std::string& candidate_json) = 0;
  // The log diagnostic of a candidate text; none when it does not parse.
  virtual std::optional<webrtc::diagnostics::RemoteCandidateDiagnostic> DescribeRemoteCandidate(
      const std::string& candidate_json) = 0;
  virtual void TriggerIceRestart(const std::string& reason) = 0;
  virtual void Close() = 0;

  // ---- Optional capabilities ----
  virtual bool SetPathPolicy(const webrtc::icepolicy::PathPolicy& policy) {
    (void)policy;
    return false;
  }
  virtual bool NotifyCaptureSourceRetarget(const std::string& state) {
    (void)state;
    return false;
  }
};

// Everything one attempt's peer is built from: the attempt's settings, the
// approved session's services, and the callbacks that carry its events back
// to the client (each bound to its attempt, so a stale peer speaks for
// nobody).
struct PeerConfig {
  std::uint64_t attempt_id = 0;
  std::uint64_t media_generation = 0;
  std::string session_id;
  std::vector<webrtc::ICEServerConfig> ice_servers;
  std::string pinned_remote_fingerprint;  // 32 bytes, or empty
  webrtc::PQConfig pq;
  std::function<bool()> join_guard;

  // The approved session's services (each may be null) and the generation
  // each is bound to.
  std::shared_ptr<filetransfer::Host> file_transfer;
  std::uint64_t file_transfer_generation = 0;
  std::shared_ptr<commandexec::Host> command_console;
  std::uint64_t command_generation = 0;
  std::shared_ptr<clipboard::Watcher> clipboard;
  // The watcher for this attempt at the time of asking, or null.
  std::function<std::shared_ptr<clipboard::Watcher>()> clipboard_source;
  std::uint64_t clipboard_generation = 0;

  bool disable_control = false;
  std::shared_ptr<video::H264SessionPolicy> h264_policy;
  bool software_encoders_only = false;
  bool audio_granted = false;

  // Capture sources: the attempt's backend (null here: the peer's own
  // desktop) and source ("service", "session" or "console").
  std::shared_ptr<webrtc::capturesource::DesktopBackend> desktop_backend;
  std::string capture_source = "service";
  bool capture_sources_v1 = false;
  bool capture_console_v1 = false;
  std::function<bool(const std::string& source)> commit_capture_source;
  std::function<bool()> capture_source_authorized;
  std::function<std::shared_ptr<webrtc::capturesource::DesktopBackend>(const std::string& source)>
      prepare_capture_source;
  std::function<void(const std::string& source)> abort_capture_source;

  std::optional<webrtc::icepolicy::PathPolicy> path_policy;

  // ---- Toward signaling ----
  std::function<void(std::string candidate_json)> on_ice_candidate;
  std::function<void(std::string offer_json)> on_offer;
  std::function<void(std::string state)> on_connection_state_change;
  std::function<void(Error)> on_fatal_error;
  std::function<void(bool lan_path_possible)> on_network_hint;
  std::function<void(const webrtc::diagnostics::MediaOutcome&)> on_media_outcome;
  webrtc::icepolicy::PathPolicyAppliedFn on_path_policy_applied;
  webrtc::icepolicy::RelayUsageFn on_relay_usage;  // empty: no report
};

using PeerFactory = std::function<Result<std::shared_ptr<Peer>>(PeerConfig config)>;

}  // namespace qv::signaling
