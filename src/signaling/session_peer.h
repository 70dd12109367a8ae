// The product's media peer: one session::Session per attempt, made by the
// client's peer factory from the attempt's PeerConfig and started on the
// real WebRTC stack, capturing and driving the X display.
//
// Threads: the client calls the Peer methods from its offer, answer, read
// and recovery tasks; Close may come from any of them, twice at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "session/session.h"
#include "signaling/peer.h"
#include "webrtc/mediaregistry/media_registry.h"
#include "webrtc/peer_connection.h"

namespace qv::rtc::ice {
class EventLoop;
}

namespace qv::signaling {

// What the process owns once and every attempt's peer shares.
struct SessionPeerEnv {
  Clock* clock = nullptr;  // the real clock when null
  std::shared_ptr<rtc::ice::EventLoop> loop;
  std::shared_ptr<webrtc::mediaregistry::ProcessMediaRegistry> media_registry;
  // The X display the operator's input goes to ("" the default one; none:
  // no input); the capture follows $DISPLAY.
  std::optional<std::string> input_display = std::string();
  // None: the peers send no video.
  std::optional<session::ScreenOptions> screen = session::ScreenOptions{};
  // Loopback candidates: only a test network that has nothing else.
  bool allow_loopback = false;
  // The stack peer of each attempt; empty: the real stack.
  webrtc::SurfaceFactory make_surface;
};

// The session an attempt's configuration asks for: its options and the
// callbacks that carry its events back to the client.
struct SessionSetup {
  session::Options options;
  session::Callbacks callbacks;
};
SessionSetup SessionSetupFor(const PeerConfig& config, const SessionPeerEnv& env);

// The peer environment of every attempt: the real stack unless the env
// names another.
webrtc::PeerEnv SessionPeerEnvFor(const SessionPeerEnv& env);

class SessionPeer final : public Peer {
 public:
  explicit SessionPeer(std::unique_ptr<session::Session> session);
  ~SessionPeer() override;

  // Peer:
  Result<std::string> HandleOffer(const std::string& offer_json) override;
  Result<void> HandleAnswer(const std::string& answer_json) override;
  Result<std::string> GetPendingLocalOffer() override;
  Result<void> AddICECandidate(const std::string& candidate_json) override;
  std::optional<webrtc::diagnostics::RemoteCandidateDiagnostic> DescribeRemoteCandidate(
      const std::string& candidate_json) override;
  void TriggerIceRestart(const std::string& reason) override;
  void Close() override;
  bool SetPathPolicy(const webrtc::icepolicy::PathPolicy& policy) override;

 private:
  // Readers share the session; Close takes it alone, so no call is halfway
  // through the peer when the session goes.
  mutable std::shared_mutex mu_;
  std::unique_ptr<session::Session> session_;  // null once closed
};

// The client's factory: each attempt's session, built from `env` and the
// attempt's PeerConfig and started.
PeerFactory NewSessionPeerFactory(SessionPeerEnv env);

}  // namespace qv::signaling
