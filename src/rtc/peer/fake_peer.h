// A peer connection for tests of the session layer: it records every call,
// answers with scripted descriptions and results, keeps the signaling state
// by the JSEP table, and lets the test raise the peer's events (candidates,
// state changes, negotiation-needed, a remote data channel, RTCP).
//
// Events run on the thread of the test call that raises them, outside the
// fake's lock; a handler may call back into the fake. Transceivers are the
// stack's own (their senders have no media plane, so they never send).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc/peer/fake_data_channel.h"
#include "rtc/peer/peer_surface.h"

namespace qv::rtc::peer {

class FakePeer final : public PeerSurface {
 public:
  // `engine` gives transceivers their codec rows.
  explicit FakePeer(Callbacks callbacks = {}, MediaEngine engine = {});
  ~FakePeer() override;

  using PeerSurface::AddTransceiver;
  using PeerSurface::CreateDataChannel;
  using PeerSurface::CreateOffer;

  // Every call, in order, as "Method" or "Method detail":
  // "SetRemoteDescription offer", "CreateAnswer", "CreateOffer ice-restart",
  // "SetLocalDescription answer", "AddIceCandidate <candidate line>",
  // "AddIceEndOfCandidates", "AddTransceiver video", "CreateDataChannel
  // <label>", "SendRtcp <count>", "Close".
  std::vector<std::string> calls() const;
  // The RTCP packets given to SendRtcp, in order.
  std::vector<rtcp::Packet> sent_rtcp() const;
  // The channels CreateDataChannel made, in order.
  std::vector<std::shared_ptr<FakeDataChannel>> created_channels() const;
  bool closed() const;

  // Scripting. The SDP text CreateAnswer and CreateOffer return (a small
  // placeholder naming the call otherwise).
  void SetAnswerSdp(std::string sdp);
  void SetOfferSdp(std::string sdp);
  // The next call of `method` ("SetRemoteDescription", "CreateAnswer",
  // "CreateOffer", "SetLocalDescription", "AddIceCandidate",
  // "AddTransceiver", "CreateDataChannel", "SendRtcp") fails with `error`
  // and changes nothing.
  void FailNext(std::string method, Error error);
  void SetTransportStats(TransportStats stats);
  void SetStats(stats::Report report);
  void SetOutboundRtpStats(std::vector<media::OutboundRtpStats> stats);

  // Raising events (state changes are kept, so the getters report them).
  void RaiseIceCandidate(const std::optional<ice::CandidateInit>& candidate);
  void RaiseIceGatheringState(GatheringState state);
  void RaiseIceConnectionState(ice::ConnectionState state);
  void RaiseConnectionState(PeerState state);
  void RaiseDtlsState(dtls::State state);
  void RaiseSelectedPair(const ice::SelectedPair& pair);
  void RaiseNegotiationNeeded();
  // A channel the remote opened: handed to the data-channel handler.
  std::shared_ptr<FakeDataChannel> DeliverDataChannel(FakeDataChannelInit init);
  void DeliverDataChannel(std::shared_ptr<DataChannelSurface> channel);
  void DeliverRtp(const rtp::RtpPacket& packet);
  void DeliverRtcp(const rtcp::Packet& packet);
  void RaiseTargetBitrate(int64_t bps);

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
  // Records the call, moves every state to closed and raises nothing.
  void Close() override;

 private:
  template <typename F>
  F Handler(F Callbacks::*field) const {
    std::lock_guard lock(mu_);
    return callbacks_.*field;
  }
  template <typename F>
  void SetHandler(F Callbacks::*field, F handler) {
    std::lock_guard lock(mu_);
    callbacks_.*field = std::move(handler);
  }
  // Records the call; the scripted failure of `method`, if one waits.
  std::optional<Error> RecordLocked(const std::string& method, const std::string& detail);
  Result<void> SetDescription(bool local, const Description& description);

  const MediaEngine engine_;
  std::shared_ptr<dtls::Certificate> certificate_;

  mutable std::mutex mu_;
  Callbacks callbacks_;                                             // guarded by mu_
  std::vector<std::string> calls_;                                  // guarded by mu_
  std::map<std::string, Error> failures_;                           // guarded by mu_
  std::string answer_sdp_;                                          // guarded by mu_
  std::string offer_sdp_;                                           // guarded by mu_
  jsep::SignalingState signaling_ = jsep::SignalingState::kStable;  // guarded by mu_
  PeerState peer_state_ = PeerState::kNew;                          // guarded by mu_
  ice::ConnectionState ice_state_ = ice::ConnectionState::kNew;     // guarded by mu_
  std::optional<Description> current_local_, current_remote_;       // guarded by mu_
  std::optional<Description> pending_local_, pending_remote_;       // guarded by mu_
  std::vector<std::shared_ptr<Transceiver>> transceivers_;          // guarded by mu_
  std::vector<std::shared_ptr<FakeDataChannel>> created_channels_;  // guarded by mu_
  std::vector<rtcp::Packet> sent_rtcp_;                             // guarded by mu_
  TransportStats transport_stats_;                                  // guarded by mu_
  stats::Report report_;                                            // guarded by mu_
  std::vector<media::OutboundRtpStats> outbound_;                   // guarded by mu_
  uint16_t next_channel_id_ = 1;                                    // guarded by mu_
  uint32_t next_ssrc_ = 0x1000;                                     // guarded by mu_
  bool closed_ = false;                                             // guarded by mu_
};

}  // namespace qv::rtc::peer
