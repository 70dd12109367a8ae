// The host-authentication peer: a key-authenticated connection request
// first gets a peer of its own (fresh DTLS certificate, no capture, no
// video, no input) whose only purpose is the sealed "hostauth" channel on
// which the operator proves possession of a key. Every remote description
// passes the SdpGate. Once the viewer's DTLS certificate is checked against
// the fingerprint of its offer, the peer is ready: it relays the challenge
// and the proof between the channel and its handler, and once the handler
// marks the proof verified, AttachSession turns the connection into the
// ordinary media PeerConnection, whose next offer (the re-offer) brings the
// media. Any violation ends the grant with a short reason word.
//
// Threads: every method may be called from any thread. The peer's lock
// guards its flags, channel, attached peer and kept policy; no call to the
// handler, a channel, the gate, the stack or the media peer runs under it.
// HostAuthEnded runs on a task of its own; HostAuthReady on the cross-check
// task; HostAuthMessage on the channel's message task.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/serial_executor.h"
#include "webrtc/hostauth/sdp_gate.h"
#include "webrtc/peer_connection.h"

namespace qv::webrtc::hostauth {

// Implemented by the signaling side.
class HostAuthHandler {
 public:
  virtual ~HostAuthHandler() = default;
  // The grant ended; called at most once.
  virtual void HostAuthEnded(std::string reason) = 0;
  // One message from the "hostauth" channel.
  virtual void HostAuthMessage(std::string bytes) = 0;
  // The channel is open and the certificate cross-check passed: the host's
  // and the viewer's SHA-256 DTLS fingerprints, 32 bytes each.
  virtual void HostAuthReady(std::string fp_host, std::string fp_client) = 0;
};

inline constexpr std::size_t kMaxHostAuthMessage = 4096;
inline constexpr std::chrono::seconds kCrossCheckBound{5};

struct HostAuthEnv {
  PeerEnv peer;
  // Where a new channel goes before the peer sees it; empty: the
  // post-quantum gate (tests hand over channels as if sealed).
  std::function<void(std::shared_ptr<DataChannel>, AcceptFn)> route;
  // The DER bytes of the certificate the viewer presented in DTLS (empty
  // while there is none); empty: the stack connection's transport.
  std::function<std::vector<std::uint8_t>()> remote_certificate;
};

class HostAuthPeer : public std::enable_shared_from_this<HostAuthPeer> {
 public:
  static Result<std::shared_ptr<HostAuthPeer>> New(std::shared_ptr<HostAuthHandler> handler,
                                                   Config cfg, HostAuthEnv env);
  ~HostAuthPeer();
  HostAuthPeer(const HostAuthPeer&) = delete;
  HostAuthPeer& operator=(const HostAuthPeer&) = delete;

  // The signaling surface; after attach each call goes to the media peer.
  Result<std::string> HandleOffer(std::string_view offer_json);
  Result<void> HandleAnswer(std::string_view answer_json);
  Result<std::string> CreateOffer();
  Result<std::string> GetPendingLocalOffer();
  Result<void> AddICECandidate(std::string_view candidate_json);
  std::optional<diagnostics::RemoteCandidateDiagnostic> DescribeRemoteCandidate(
      std::string_view line) const;
  void TriggerIceRestart(std::string reason);
  // Before attach the newest policy (by version) is kept for the media peer.
  void SetPathPolicy(const icepolicy::PathPolicy& policy);
  // A text message on the "hostauth" channel.
  Result<void> SendHostAuth(std::string_view bytes);
  // The handler verified the proof: true when the peer was ready and the
  // grant has not ended; later descriptions then need only keep the pinned
  // fingerprint.
  bool MarkVerified();
  // The media peer on this connection (see the header comment).
  Result<std::shared_ptr<PeerConnection>> AttachSession(Config cfg, PeerEnv env);
  std::shared_ptr<PeerConnection> Attached() const;
  bool Closed() const;
  // Ends the grant and the connection. A cross-check in progress ends first
  // (it stops at once on Close), so when Close returns on any other thread no
  // check still holds the peer and touches what it was built with. Not to be
  // called under a lock that HostAuthReady takes.
  void Close();

  std::string FingerprintHost() const { return fp_host_; }
  std::string FingerprintClient() const { return gate_->ClientFingerprint(); }

 private:
  HostAuthPeer(std::shared_ptr<HostAuthHandler> handler, Config cfg, Clock& clock);
  rtc::peer::Callbacks MakeCallbacks();
  void OnConnectionState(rtc::peer::PeerState state);
  void OnChannel(std::shared_ptr<DataChannel> ch);
  void CrossCheck();
  void OnMessage(std::string_view bytes);
  Result<void> ApplyGated(std::string_view type, std::string_view sdp,
                          const std::function<Result<void>()>& apply);
  void End(std::string reason);

  const std::shared_ptr<HostAuthHandler> handler_;
  const Config cfg_;
  Clock& clock_;
  std::function<void(std::shared_ptr<DataChannel>, AcceptFn)> route_;
  std::function<std::vector<std::uint8_t>()> remote_certificate_;
  std::shared_ptr<SdpGate> gate_;
  std::string fp_host_;
  std::optional<RTCStack> stack_;  // guarded by mu_; moved into the media peer on attach
  std::shared_ptr<rtc::peer::PeerSurface> pc_;
  std::shared_ptr<PQGate> pq_;
  std::mutex attach_mu_;  // serialises AttachSession; before mu_

  mutable std::mutex mu_;
  std::optional<icepolicy::PathPolicy> path_policy_;  // guarded by mu_
  std::shared_ptr<DataChannel> auth_dc_;              // guarded by mu_
  bool saw_hostauth_ = false;                         // guarded by mu_
  bool ready_ = false;                                // guarded by mu_
  bool verified_ = false;                             // guarded by mu_
  std::shared_ptr<PeerConnection> attached_;          // guarded by mu_
  bool ended_ = false;                                // guarded by mu_
  bool closed_ = false;                               // guarded by mu_

  std::stop_source stop_;  // ends a cross-check in progress on Close
  // Last, so that their tasks end before the members they use go.
  SerialExecutor calls_{"qv-hostauth"};
  SerialExecutor checks_{"qv-hostauth-chk"};
  SerialExecutor cert_reader_{"qv-hostauth-crt"};
};

}  // namespace qv::webrtc::hostauth
