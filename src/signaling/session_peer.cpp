#include "signaling/session_peer.h"

#include <mutex>
#include <utility>

#include "rtc/peer/peer_connection.h"

namespace qv::signaling {

namespace {

const Error& ErrPeerClosed() {
  static const Error e = Error::New("signaling: peer closed");
  return e;
}

}  // namespace

SessionSetup SessionSetupFor(const PeerConfig& config, const SessionPeerEnv& env) {
  SessionSetup s;
  session::Options& o = s.options;
  o.pq = config.pq;
  o.media_generation = config.media_generation;
  o.attempt_id = config.attempt_id;
  o.pinned_remote_fingerprint = config.pinned_remote_fingerprint;
  o.ice_servers = config.ice_servers;
  o.path_policy = config.path_policy;
  o.capture_source = config.capture_source;
  o.disable_control = config.disable_control;
  o.join_guard = config.join_guard;
  if (env.screen) {
    o.screen = *env.screen;
    const bool captured = !env.screen->negotiate_only;
    o.monitors = captured;
    if (captured) {
      o.quality = webrtc::QualitySettings{
          .bitrate = env.screen->bitrate > 0 ? env.screen->bitrate : 1500000,
          .fps = env.screen->fps,
          .scale = 1.0};
    }
  }
  // The peer refuses input itself while control is not granted; the
  // controller is there for the moment it is.
  o.input_display = env.input_display;
  o.file_host = config.file_transfer;
  o.command_host = config.command_console;
  o.clipboard_watcher = config.clipboard;
  o.clipboard_source = config.clipboard_source;
  // No audio host on this platform: a grant is answered "unsupported".
  o.audio.granted = config.audio_granted;
  o.media_registry = env.media_registry;

  session::Callbacks& cb = s.callbacks;
  cb.on_ice_candidate = config.on_ice_candidate;
  cb.on_offer = config.on_offer;
  cb.on_connection_state_change = config.on_connection_state_change;
  cb.on_fatal_error = config.on_fatal_error;
  cb.on_path_policy_applied = config.on_path_policy_applied;
  cb.on_relay_usage = config.on_relay_usage;
  cb.on_network_hint = config.on_network_hint;
  cb.on_media_outcome = config.on_media_outcome;
  return s;
}

webrtc::PeerEnv SessionPeerEnvFor(const SessionPeerEnv& env) {
  webrtc::PeerEnv pe;
  pe.clock = env.clock;
  pe.loop = env.loop;
  pe.allow_loopback = env.allow_loopback;
  pe.make_surface = env.make_surface;
  if (!pe.make_surface) {
    pe.make_surface =
        [](webrtc::RTCStack& stack,
           rtc::peer::Callbacks cb) -> Result<std::unique_ptr<rtc::peer::PeerSurface>> {
      auto pc = rtc::peer::PeerConnection::Create(stack.config, std::move(cb));
      if (!pc) return Fail(pc.error());
      return std::unique_ptr<rtc::peer::PeerSurface>(std::move(*pc));
    };
  }
  return pe;
}

SessionPeer::SessionPeer(std::unique_ptr<session::Session> session)
    : session_(std::move(session)) {}

SessionPeer::~SessionPeer() { Close(); }

Result<std::string> SessionPeer::HandleOffer(const std::string& offer_json) {
  std::shared_lock lock(mu_);
  auto* peer = session_ ? session_->peer() : nullptr;
  if (!peer) return Fail(ErrPeerClosed());
  return peer->HandleOffer(offer_json);
}

Result<void> SessionPeer::HandleAnswer(const std::string& answer_json) {
  std::shared_lock lock(mu_);
  auto* peer = session_ ? session_->peer() : nullptr;
  if (!peer) return Fail(ErrPeerClosed());
  return peer->HandleAnswer(answer_json);
}

Result<std::string> SessionPeer::GetPendingLocalOffer() {
  std::shared_lock lock(mu_);
  auto* peer = session_ ? session_->peer() : nullptr;
  if (!peer) return std::string();
  return peer->GetPendingLocalOffer();
}

Result<void> SessionPeer::AddICECandidate(const std::string& candidate_json) {
  std::shared_lock lock(mu_);
  auto* peer = session_ ? session_->peer() : nullptr;
  if (!peer) return Fail(ErrPeerClosed());
  return peer->AddICECandidate(candidate_json);
}

std::optional<webrtc::diagnostics::RemoteCandidateDiagnostic> SessionPeer::DescribeRemoteCandidate(
    const std::string& candidate_json) {
  std::shared_lock lock(mu_);
  auto* peer = session_ ? session_->peer() : nullptr;
  if (!peer) return std::nullopt;
  return peer->DescribeRemoteCandidate(candidate_json);
}

void SessionPeer::TriggerIceRestart(const std::string& reason) {
  std::shared_lock lock(mu_);
  if (auto* peer = session_ ? session_->peer() : nullptr) peer->TriggerIceRestart(reason);
}

bool SessionPeer::SetPathPolicy(const webrtc::icepolicy::PathPolicy& policy) {
  std::shared_lock lock(mu_);
  auto* peer = session_ ? session_->peer() : nullptr;
  if (!peer) return false;
  peer->SetPathPolicy(policy);
  return true;
}

void SessionPeer::Close() {
  std::unique_ptr<session::Session> session;
  {
    // Waits for the calls under way; a second Close finds nothing to do.
    std::unique_lock lock(mu_);
    session = std::move(session_);
  }
  if (session) session->Close();
}

PeerFactory NewSessionPeerFactory(SessionPeerEnv env) {
  return [env = std::move(env)](PeerConfig config) -> Result<std::shared_ptr<Peer>> {
    SessionSetup setup = SessionSetupFor(config, env);
    auto session = session::Session::New(std::move(setup.options), std::move(setup.callbacks));
    if (!session) return Fail(session.error());
    if (auto ok = (*session)->Start(SessionPeerEnvFor(env)); !ok) {
      (*session)->Close();
      return Fail(ok.error());
    }
    return std::shared_ptr<Peer>(std::make_shared<SessionPeer>(std::move(*session)));
  };
}

}  // namespace qv::signaling
