// The surface of one peer connection as the session layer uses it: offers
// and answers (JSEP), candidates, transceivers and their senders, data
// channels, RTCP, statistics, the event handlers and close. PeerConnection is
// the stack's implementation; FakePeer (fake_peer.h) is a scriptable one for
// the session layer's tests.
//
// Threads: every method may be called from any thread. Events run on the
// peer's own serial executor, one at a time and in order, never under a lock
// of the stack, so a handler may call back into the peer (a handler that
// blocks delays the peer's later events, nothing else). After Close returns no
// handler of the peer runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "rtc/dtls/certificate.h"
#include "rtc/dtls/transport.h"
#include "rtc/ice/agent.h"
#include "rtc/jsep/signaling_state.h"
#include "rtc/media/media_plane.h"
#include "rtc/peer/data_channel_surface.h"
#include "rtc/peer/media_engine.h"
#include "rtc/peer/stats.h"
#include "rtc/peer/transceiver.h"
#include "rtc/rtcp/packets.h"
#include "rtc/rtp/rtp_packet.h"
#include "rtc/sctp/data_channel.h"

namespace qv::rtc::peer {

// RTCPeerConnectionState.
enum class PeerState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
std::string_view PeerStateText(PeerState state);

// RTCIceGatheringState.
enum class GatheringState { kNew, kGathering, kComplete };
std::string_view GatheringStateText(GatheringState state);  // "new", "gathering", "complete"

struct Description {
  jsep::SdpType type = jsep::SdpType::kOffer;
  std::string sdp;
};

struct OfferOptions {
  bool ice_restart = false;
};

// The peer's event handlers; all optional. Given at creation so that no event
// slips past, and each replaceable later (PeerSurface::On...): an event
// delivered after the replacing call returns reaches the new handler.
struct Callbacks {
  // A local candidate to trickle; nullopt ends gathering.
  std::function<void(const std::optional<ice::CandidateInit>&)> on_ice_candidate;
  std::function<void(GatheringState)> on_ice_gathering_state;
  std::function<void(ice::ConnectionState)> on_ice_connection_state;
  std::function<void(PeerState)> on_connection_state;
  std::function<void(jsep::SignalingState)> on_signaling_state;
  std::function<void(dtls::State)> on_dtls_state;
  // The ICE candidate pair carrying the traffic, when it is chosen or changes.
  std::function<void(const ice::SelectedPair&)> on_selected_pair;
  // Raised in stable; one raised while not stable is raised again once the
  // signaling state returns to stable.
  std::function<void()> on_negotiation_needed;
  // A channel the remote opened, already open, before any of its messages:
  // handlers set here see all of them.
  std::function<void(std::shared_ptr<DataChannelSurface>)> on_data_channel;
  // Unprotected RTP from the remote. The host never receives media; tests
  // receive what a peer of ours sends through this.
  std::function<void(const rtp::RtpPacket&)> on_rtp;
  // Each unprotected RTCP packet from the remote, after the media plane took
  // it (the senders' own readers see theirs too).
  std::function<void(const rtcp::Packet&)> on_rtcp;
  // Each new target of the send-side estimator, bits per second.
  std::function<void(int64_t bps)> on_target_bitrate;
};

// What statistics a caller reads of the transport.
struct TransportStats {
  std::string dtls_state;    // "new", "connecting", "connected", "closed", "failed"
  std::string dtls_version;  // "FEFD" for DTLS 1.2
  std::string dtls_group;
  std::string ice_state;
  std::optional<ice::SelectedPair> selected_pair;
  // Everything sent and received over the selected pair (ICE checks aside).
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  std::string srtp_profile;  // "" before DTLS connects
  std::vector<uint8_t> remote_certificate_der;
};

class PeerSurface {
 public:
  virtual ~PeerSurface() = default;

  // Negotiation. A description of type kRollback, local or remote, undoes
  // the pending offer and everything it started.
  virtual Result<void> SetRemoteDescription(const Description& description) = 0;
  virtual Result<Description> CreateAnswer() = 0;
  virtual Result<Description> CreateOffer(OfferOptions options) = 0;
  Result<Description> CreateOffer() { return CreateOffer(OfferOptions{}); }
  virtual Result<void> SetLocalDescription(const Description& description) = 0;

  virtual std::optional<Description> LocalDescription() const = 0;
  virtual std::optional<Description> RemoteDescription() const = 0;
  // The host's offer while it waits for the answer.
  virtual std::optional<Description> PendingLocalDescription() const = 0;
  virtual jsep::SignalingState SignalingState() const = 0;
  virtual PeerState ConnectionState() const = 0;
  virtual ice::ConnectionState IceConnectionState() const = 0;

  virtual Result<void> AddIceCandidate(const ice::CandidateInit& candidate) = 0;
  virtual Result<void> AddIceEndOfCandidates() = 0;

  // A transceiver of the host's own; the next offer or answer carries it
  // (an offered section of its kind without a transceiver takes it).
  virtual Result<std::shared_ptr<Transceiver>> AddTransceiver(MediaKind kind,
                                                              TransceiverInit init) = 0;
  Result<std::shared_ptr<Transceiver>> AddTransceiver(MediaKind kind) {
    return AddTransceiver(kind, TransceiverInit{});
  }
  virtual std::vector<std::shared_ptr<Transceiver>> GetTransceivers() const = 0;

  // A channel of the host's own; needs a negotiated data section.
  virtual Result<std::shared_ptr<DataChannelSurface>> CreateDataChannel(
      std::string label, sctp::DataChannelInit init) = 0;
  Result<std::shared_ptr<DataChannelSurface>> CreateDataChannel(std::string label) {
    return CreateDataChannel(std::move(label), sctp::DataChannelInit{});
  }

  // RTCP of our own to the remote; fails before the SRTP keys exist.
  virtual Result<void> SendRtcp(std::span<const rtcp::Packet> packets) = 0;

  virtual TransportStats GetTransportStats() const = 0;
  // The whole statistics report (outbound-rtp, remote-inbound-rtp, codec,
  // candidate-pair, local-candidate, remote-candidate, transport).
  virtual stats::Report GetStats() const = 0;
  virtual std::vector<media::OutboundRtpStats> GetOutboundRtpStats() const = 0;
  // The certificate the host presents in DTLS.
  virtual const dtls::Certificate& Certificate() const = 0;

  // Handler replacement (the host-authentication peer hands its connection to
  // the media peer, which installs its own handlers).
  virtual void OnIceCandidate(decltype(Callbacks::on_ice_candidate) handler) = 0;
  virtual void OnIceGatheringState(decltype(Callbacks::on_ice_gathering_state) handler) = 0;
  virtual void OnIceConnectionState(decltype(Callbacks::on_ice_connection_state) handler) = 0;
  virtual void OnConnectionState(decltype(Callbacks::on_connection_state) handler) = 0;
  virtual void OnSignalingState(decltype(Callbacks::on_signaling_state) handler) = 0;
  virtual void OnDtlsState(decltype(Callbacks::on_dtls_state) handler) = 0;
  virtual void OnSelectedPair(decltype(Callbacks::on_selected_pair) handler) = 0;
  virtual void OnNegotiationNeeded(decltype(Callbacks::on_negotiation_needed) handler) = 0;
  virtual void OnDataChannel(decltype(Callbacks::on_data_channel) handler) = 0;
  virtual void OnRtp(decltype(Callbacks::on_rtp) handler) = 0;
  virtual void OnRtcp(decltype(Callbacks::on_rtcp) handler) = 0;
  virtual void OnTargetBitrate(decltype(Callbacks::on_target_bitrate) handler) = 0;

  // Bounded (about a second at most) and idempotent.
  virtual void Close() = 0;
};

}  // namespace qv::rtc::peer
