// One WebRTC peer connection of the host: ICE, DTLS and SCTP data channels
// driven by offers and answers (JSEP). The viewer offers and the host answers;
// the host offers only to renegotiate and to restart ICE.
//
// Media: after DTLS connects, the SRTP keys it exported protect what the
// transceivers' senders send through the media plane (src/rtc/media), and
// RTCP from the remote (demultiplexed by packet type, RFC 5761) reaches the
// plane and each sender's RTCP reader.
//
// Threads: every method may be called from any thread. Peer events
// (candidates, state changes, negotiation-needed) run on the peer's own serial
// executor, in order; data-channel events run on the SCTP layer's callback
// thread, in order per channel; RTCP readers and on_rtp run on the ICE
// thread. No callback runs under a lock of the stack,
// so a callback may call back into the peer. After Close returns none runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "rtc/cc/send_side_estimator.h"
#include "rtc/dtls/certificate.h"
#include "rtc/ice/agent.h"
#include "rtc/ice/event_loop.h"
#include "rtc/ice/settings.h"
#include "rtc/jsep/signaling_state.h"
#include "rtc/media/interceptor.h"
#include "rtc/media/media_plane.h"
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

struct Description {
  jsep::SdpType type = jsep::SdpType::kOffer;
  std::string sdp;
};

struct OfferOptions {
  bool ice_restart = false;
};

struct Configuration {
  std::shared_ptr<ice::EventLoop> loop;  // required: the process's ICE thread
  ice::Settings ice;                     // servers, timings, filters
  // The certificate the host presents; a fresh one is made when absent.
  std::shared_ptr<dtls::Certificate> certificate;
  // Sees every DTLS ClientHello the host sends.
  std::function<void(std::span<const uint8_t>)> client_hello_hook;
  Clock* clock = nullptr;  // defaults to the real clock
  // The codecs transceivers may send; media sections without a shared codec
  // are refused.
  MediaEngine media_engine;
  // The send path's interceptors; none: media::DefaultInterceptors().
  std::optional<media::InterceptorRegistry> interceptors;
  // Run once per peer connection with the connection's context: makes the
  // pacer and the estimator (which it may wrap); empty: the stack's.
  // `on_estimator` is told the estimator it made, unwrapped.
  media::EstimatorFactory estimator_factory;
  std::function<void(cc::BandwidthEstimator&)> on_estimator;
  // Tests only: sees each incoming SRTP packet before it is unprotected;
  // true drops it, as a lossy path would.
  std::function<bool(std::span<const uint8_t>)> drop_incoming_rtp_for_test;
};

// All optional; fixed at creation so that no event slips past.
struct Callbacks {
  // A local candidate to trickle; nullopt ends gathering.
  std::function<void(const std::optional<ice::CandidateInit>&)> on_ice_candidate;
  std::function<void(ice::ConnectionState)> on_ice_connection_state;
  std::function<void(PeerState)> on_connection_state;
  std::function<void(jsep::SignalingState)> on_signaling_state;
  // The ICE candidate pair carrying the traffic, when it is chosen or changes.
  std::function<void(const ice::SelectedPair&)> on_selected_pair;
  std::function<void()> on_negotiation_needed;
  // A channel the remote opened, already open. Runs on the SCTP callback
  // thread before any of the channel's messages: handlers set here see all.
  std::function<void(std::shared_ptr<sctp::DataChannel>)> on_data_channel;
  // Unprotected RTP from the remote. The host never receives media; tests
  // receive what a peer of ours sends through this. Runs on the ICE thread.
  std::function<void(const rtp::RtpPacket&)> on_rtp;
  // Each unprotected RTCP packet from the remote, after the media plane took
  // it; tests answer sender reports through this. Runs on the ICE thread.
  std::function<void(const rtcp::Packet&)> on_rtcp;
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

class PeerConnection {
 public:
  static Result<std::unique_ptr<PeerConnection>> Create(Configuration config, Callbacks callbacks);
  ~PeerConnection();  // Close()
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  Result<void> SetRemoteDescription(const Description& description);
  Result<Description> CreateAnswer();
  Result<Description> CreateOffer(OfferOptions options = {});
  Result<void> SetLocalDescription(const Description& description);

  std::optional<Description> LocalDescription() const;
  std::optional<Description> RemoteDescription() const;
  // The host's offer while it waits for the answer.
  std::optional<Description> PendingLocalDescription() const;
  jsep::SignalingState SignalingState() const;
  PeerState ConnectionState() const;

  Result<void> AddIceCandidate(const ice::CandidateInit& candidate);
  Result<void> AddIceEndOfCandidates();

  // A transceiver of the host's own; the next offer or answer carries it
  // (an offered section of its kind without a transceiver takes it).
  Result<std::shared_ptr<Transceiver>> AddTransceiver(MediaKind kind, TransceiverInit init = {});
  std::vector<std::shared_ptr<Transceiver>> GetTransceivers() const;

  // A channel of the host's own; needs a negotiated data section (without
  // one, negotiation is needed and the call fails).
  Result<std::shared_ptr<sctp::DataChannel>> CreateDataChannel(std::string label,
                                                               sctp::DataChannelInit init = {});

  // RTCP of our own to the remote (for instance a receiver's feedback in
  // tests); fails before the SRTP keys exist.
  Result<void> SendRtcp(std::span<const rtcp::Packet> packets);

  TransportStats GetTransportStats() const;
  // The whole statistics report: outbound-rtp, remote-inbound-rtp, codec,
  // candidate-pair, local-candidate, remote-candidate and transport entries.
  stats::Report GetStats() const;
  // outbound-rtp: one entry per sender that has been sending.
  std::vector<media::OutboundRtpStats> GetOutboundRtpStats() const;
  const dtls::Certificate& Certificate() const;

  // Bounded (about a second at most) and idempotent.
  void Close();

  class Impl;

 private:
  explicit PeerConnection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::rtc::peer
