// One WebRTC peer connection of the host: ICE, DTLS and SCTP data channels
// driven by offers and answers (JSEP). The viewer offers and the host answers;
// the host offers only to renegotiate and to restart ICE.
//
// Media: after DTLS connects, the SRTP keys it exported protect what the
// transceivers' senders send through the media plane (src/rtc/media), and
// RTCP from the remote (demultiplexed by packet type, RFC 5761) reaches the
// plane and each sender's RTCP reader.
//
// A thin shell: the offer/answer rules are Negotiation's (negotiation.h), the
// transports TransportAssembly's (transport_assembly.h), the statistics
// BuildReport's (stats_builder.h). The shell owns them, one serial executor
// and the handlers.
//
// Threads (README.md beside this file has the whole picture): every method may be
// called from any thread; none waits for the executor, so a method may be
// called with a lock held that a handler also takes. Every event from below
// (ICE, DTLS, RTCP, RTP) is handed to the executor, which updates the state
// and runs the handlers, in order; sender RTCP readers run there too. Only
// data-channel events run on the SCTP layer's callback thread (in order per
// channel). No handler runs under a lock of the stack, so a handler may call
// back into the peer. After Close returns none runs.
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
#include "rtc/peer/peer_surface.h"
#include "rtc/peer/stats.h"
#include "rtc/peer/transceiver.h"
#include "rtc/rtcp/packets.h"
#include "rtc/rtp/rtp_packet.h"
#include "rtc/sctp/data_channel.h"

namespace qv::rtc::peer {

struct Configuration {
  std::shared_ptr<ice::EventLoop> loop;  // required: the process's ICE thread
  ice::Settings ice;                     // servers, timings, filters
  // The certificate the host presents; a fresh one is made when absent.
  std::shared_ptr<dtls::Certificate> certificate;
  // Sees every DTLS ClientHello the host sends.
  std::function<void(std::span<const uint8_t>)> client_hello_hook;
  // The DTLS key-exchange groups offered, in preference order (OpenSSL
  // names); empty: the DTLS transport's defaults.
  std::vector<std::string> dtls_groups;
  // The a=max-message-size the host advertises, and so the largest incoming
  // data-channel message its association reassembles.
  uint64_t max_message_size = 262144;
  Clock* clock = nullptr;  // defaults to the real clock
  // The codecs transceivers may send; media sections without a shared codec
  // are refused.
  MediaEngine media_engine;
  // The send path's interceptors; none: media::DefaultInterceptors().
  std::optional<media::InterceptorRegistry> interceptors;
  // Run once per peer connection with the connection's context: makes the
  // pacer and the estimator (which it may wrap); empty: the stack's.
  media::EstimatorFactory estimator_factory;
  // Told the estimator once it exists (on the thread that made it), unwrapped.
  // Its target changes reach Callbacks::on_target_bitrate on the peer's
  // executor; a callback set on the estimator directly replaces that and
  // runs on the ICE loop.
  std::function<void(cc::BandwidthEstimator&)> on_estimator;
  // Tests only: sees each incoming SRTP packet before it is unprotected;
  // true drops it, as a lossy path would.
  std::function<bool(std::span<const uint8_t>)> drop_incoming_rtp_for_test;
};

class PeerConnection final : public PeerSurface {
 public:
  static Result<std::unique_ptr<PeerConnection>> Create(Configuration config, Callbacks callbacks);
  ~PeerConnection() override;  // Close()
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  using PeerSurface::AddTransceiver;
  using PeerSurface::CreateDataChannel;
  using PeerSurface::CreateOffer;

  // PeerSurface:
  Result<void> SetRemoteDescription(const Description& description) override;
  Result<Description> CreateAnswer() override;
  Result<Description> CreateOffer(OfferOptions options) override;
  Result<void> SetLocalDescription(const Description& description) override;
  std::optional<Description> LocalDescription() const override;
  std::optional<Description> RemoteDescription() const override;
  std::optional<Description> PendingLocalDescription() const override;
  jsep::SignalingState SignalingState() const override;
  PeerState ConnectionState() const override;
  ice::ConnectionState IceConnectionState() const override;
  Result<void> AddIceCandidate(const ice::CandidateInit& candidate) override;
  Result<void> AddIceEndOfCandidates() override;
  Result<std::shared_ptr<Transceiver>> AddTransceiver(MediaKind kind,
                                                      TransceiverInit init) override;
  std::vector<std::shared_ptr<Transceiver>> GetTransceivers() const override;
  Result<std::shared_ptr<DataChannelSurface>> CreateDataChannel(
      std::string label, sctp::DataChannelInit init) override;
  Result<void> SendRtcp(std::span<const rtcp::Packet> packets) override;
  TransportStats GetTransportStats() const override;
  stats::Report GetStats() const override;
  std::vector<media::OutboundRtpStats> GetOutboundRtpStats() const override;
  const dtls::Certificate& Certificate() const override;
  void OnIceCandidate(decltype(Callbacks::on_ice_candidate) handler) override;
  void OnIceGatheringState(decltype(Callbacks::on_ice_gathering_state) handler) override;
  void OnIceConnectionState(decltype(Callbacks::on_ice_connection_state) handler) override;
  void OnConnectionState(decltype(Callbacks::on_connection_state) handler) override;
  void OnSignalingState(decltype(Callbacks::on_signaling_state) handler) override;
  void OnDtlsState(decltype(Callbacks::on_dtls_state) handler) override;
  void OnSelectedPair(decltype(Callbacks::on_selected_pair) handler) override;
  void OnNegotiationNeeded(decltype(Callbacks::on_negotiation_needed) handler) override;
  void OnDataChannel(decltype(Callbacks::on_data_channel) handler) override;
  void OnRtp(decltype(Callbacks::on_rtp) handler) override;
  void OnRtcp(decltype(Callbacks::on_rtcp) handler) override;
  void OnTargetBitrate(decltype(Callbacks::on_target_bitrate) handler) override;
  void Close() override;

  class Impl;

 private:
  explicit PeerConnection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::rtc::peer
