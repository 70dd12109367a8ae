#include "rtc/peer/fake_peer.h"

#include <cstdlib>
#include <utility>

#include "core/format.h"
#include "core/log.h"

namespace qv::rtc::peer {

FakePeer::FakePeer(Callbacks callbacks, MediaEngine engine)
    : engine_(std::move(engine)), callbacks_(std::move(callbacks)) {
  auto certificate = dtls::Certificate::Generate();
  if (!certificate) {
    log::Printf("[PEER] fake peer: no certificate: %v", certificate.error());
    std::abort();
  }
  certificate_ = std::move(*certificate);
}

FakePeer::~FakePeer() = default;

std::vector<std::string> FakePeer::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<rtcp::Packet> FakePeer::sent_rtcp() const {
  std::lock_guard lock(mu_);
  return sent_rtcp_;
}

std::vector<std::shared_ptr<FakeDataChannel>> FakePeer::created_channels() const {
  std::lock_guard lock(mu_);
  return created_channels_;
}

bool FakePeer::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void FakePeer::SetAnswerSdp(std::string sdp) {
  std::lock_guard lock(mu_);
  answer_sdp_ = std::move(sdp);
}

void FakePeer::SetOfferSdp(std::string sdp) {
  std::lock_guard lock(mu_);
  offer_sdp_ = std::move(sdp);
}

void FakePeer::FailNext(std::string method, Error error) {
  std::lock_guard lock(mu_);
  failures_.insert_or_assign(std::move(method), std::move(error));
}

void FakePeer::SetTransportStats(TransportStats stats) {
  std::lock_guard lock(mu_);
  transport_stats_ = std::move(stats);
}

void FakePeer::SetStats(stats::Report report) {
  std::lock_guard lock(mu_);
  report_ = std::move(report);
}

void FakePeer::SetOutboundRtpStats(std::vector<media::OutboundRtpStats> stats) {
  std::lock_guard lock(mu_);
  outbound_ = std::move(stats);
}

std::optional<Error> FakePeer::RecordLocked(const std::string& method, const std::string& detail) {
  calls_.push_back(detail.empty() ? method : method + " " + detail);
  auto it = failures_.find(method);
  if (it == failures_.end()) return std::nullopt;
  Error error = std::move(it->second);
  failures_.erase(it);
  return error;
}

void FakePeer::RaiseIceCandidate(const std::optional<ice::CandidateInit>& candidate) {
  if (auto h = Handler(&Callbacks::on_ice_candidate)) h(candidate);
}

void FakePeer::RaiseIceGatheringState(GatheringState state) {
  if (auto h = Handler(&Callbacks::on_ice_gathering_state)) h(state);
}

void FakePeer::RaiseIceConnectionState(ice::ConnectionState state) {
  {
    std::lock_guard lock(mu_);
    ice_state_ = state;
  }
  if (auto h = Handler(&Callbacks::on_ice_connection_state)) h(state);
}

void FakePeer::RaiseConnectionState(PeerState state) {
  {
    std::lock_guard lock(mu_);
    peer_state_ = state;
  }
  if (auto h = Handler(&Callbacks::on_connection_state)) h(state);
}

void FakePeer::RaiseDtlsState(dtls::State state) {
  {
    std::lock_guard lock(mu_);
    transport_stats_.dtls_state = std::string(dtls::StateName(state));
  }
  if (auto h = Handler(&Callbacks::on_dtls_state)) h(state);
}

void FakePeer::RaiseSelectedPair(const ice::SelectedPair& pair) {
  {
    std::lock_guard lock(mu_);
    transport_stats_.selected_pair = pair;
  }
  if (auto h = Handler(&Callbacks::on_selected_pair)) h(pair);
}

void FakePeer::RaiseNegotiationNeeded() {
  if (auto h = Handler(&Callbacks::on_negotiation_needed)) h();
}

std::shared_ptr<FakeDataChannel> FakePeer::DeliverDataChannel(FakeDataChannelInit init) {
  auto channel = std::make_shared<FakeDataChannel>(std::move(init));
  DeliverDataChannel(channel);
  return channel;
}

void FakePeer::DeliverDataChannel(std::shared_ptr<DataChannelSurface> channel) {
  if (auto h = Handler(&Callbacks::on_data_channel)) h(std::move(channel));
}

void FakePeer::DeliverRtp(const rtp::RtpPacket& packet) {
  if (auto h = Handler(&Callbacks::on_rtp)) h(packet);
}

void FakePeer::DeliverRtcp(const rtcp::Packet& packet) {
  if (auto h = Handler(&Callbacks::on_rtcp)) h(packet);
}

Result<void> FakePeer::SetDescription(bool local, const Description& description) {
  jsep::SignalingState next_state;
  {
    std::lock_guard lock(mu_);
    const std::string method = local ? "SetLocalDescription" : "SetRemoteDescription";
    if (auto error = RecordLocked(method, std::string(jsep::ToString(description.type))))
      return Fail(*error);
    if (closed_) return Fail(Errorf("peer: closed"));
    auto next = jsep::Apply(signaling_, local, description.type);
    if (!next) return Fail(next.error());
    next_state = *next;
    auto& pending = local ? pending_local_ : pending_remote_;
    auto& current = local ? current_local_ : current_remote_;
    switch (description.type) {
      case jsep::SdpType::kRollback:
        pending_local_.reset();
        pending_remote_.reset();
        break;
      case jsep::SdpType::kOffer:
        pending = description;
        break;
      case jsep::SdpType::kPranswer:
      case jsep::SdpType::kAnswer:
        current = description;
        if (local) {
          if (pending_remote_) current_remote_ = std::move(pending_remote_);
          pending_remote_.reset();
        } else {
          if (pending_local_) current_local_ = std::move(pending_local_);
          pending_local_.reset();
        }
        break;
    }
    if (next_state == signaling_) return {};
    signaling_ = next_state;
  }
  if (auto h = Handler(&Callbacks::on_signaling_state)) h(next_state);
  return {};
}

Result<void> FakePeer::SetRemoteDescription(const Description& description) {
  return SetDescription(false, description);
}

Result<void> FakePeer::SetLocalDescription(const Description& description) {
  return SetDescription(true, description);
}

Result<Description> FakePeer::CreateAnswer() {
  std::lock_guard lock(mu_);
  if (auto error = RecordLocked("CreateAnswer", "")) return Fail(*error);
  if (signaling_ != jsep::SignalingState::kHaveRemoteOffer)
    return Fail(Errorf("peer: no remote offer to answer"));
  return Description{.type = jsep::SdpType::kAnswer,
                     .sdp = answer_sdp_.empty() ? "fake answer" : answer_sdp_};
}

Result<Description> FakePeer::CreateOffer(OfferOptions options) {
  std::lock_guard lock(mu_);
  if (auto error = RecordLocked("CreateOffer", options.ice_restart ? "ice-restart" : ""))
    return Fail(*error);
  if (closed_) return Fail(Errorf("peer: closed"));
  return Description{.type = jsep::SdpType::kOffer,
                     .sdp = offer_sdp_.empty() ? "fake offer" : offer_sdp_};
}

std::optional<Description> FakePeer::LocalDescription() const {
  std::lock_guard lock(mu_);
  return pending_local_ ? pending_local_ : current_local_;
}

std::optional<Description> FakePeer::RemoteDescription() const {
  std::lock_guard lock(mu_);
  return pending_remote_ ? pending_remote_ : current_remote_;
}

std::optional<Description> FakePeer::PendingLocalDescription() const {
  std::lock_guard lock(mu_);
  return pending_local_;
}

jsep::SignalingState FakePeer::SignalingState() const {
  std::lock_guard lock(mu_);
  return signaling_;
}

PeerState FakePeer::ConnectionState() const {
  std::lock_guard lock(mu_);
  return peer_state_;
}

ice::ConnectionState FakePeer::IceConnectionState() const {
  std::lock_guard lock(mu_);
  return ice_state_;
}

Result<void> FakePeer::AddIceCandidate(const ice::CandidateInit& candidate) {
  std::lock_guard lock(mu_);
  if (auto error = RecordLocked("AddIceCandidate", candidate.candidate)) return Fail(*error);
  return {};
}

Result<void> FakePeer::AddIceEndOfCandidates() {
  std::lock_guard lock(mu_);
  if (auto error = RecordLocked("AddIceEndOfCandidates", "")) return Fail(*error);
  return {};
}

Result<std::shared_ptr<Transceiver>> FakePeer::AddTransceiver(MediaKind kind,
                                                              TransceiverInit init) {
  std::lock_guard lock(mu_);
  if (auto error = RecordLocked("AddTransceiver", std::string(MediaKindText(kind))))
    return Fail(*error);
  if (closed_) return Fail(Errorf("peer: closed"));
  const uint32_t ssrc = next_ssrc_++;
  auto transceiver = std::make_shared<Transceiver>(
      kind, std::move(init), ssrc, Sprintf("fake-track-%d", ssrc), engine_.Codecs(kind), [] {},
      std::make_shared<RtpSender>(kind, ssrc, nullptr));
  transceivers_.push_back(transceiver);
  return transceiver;
}

std::vector<std::shared_ptr<Transceiver>> FakePeer::GetTransceivers() const {
  std::lock_guard lock(mu_);
  return transceivers_;
}

Result<std::shared_ptr<DataChannelSurface>> FakePeer::CreateDataChannel(
    std::string label, sctp::DataChannelInit init) {
  std::lock_guard lock(mu_);
  if (auto error = RecordLocked("CreateDataChannel", label)) return Fail(*error);
  if (closed_) return Fail(Errorf("peer: closed"));
  const uint16_t id = init.id.value_or(next_channel_id_);
  next_channel_id_ = static_cast<uint16_t>(id + 2);
  auto channel = std::make_shared<FakeDataChannel>(FakeDataChannelInit{
      .label = std::move(label),
      .protocol = std::move(init.protocol),
      .id = id,
      .ordered = init.ordered,
      .max_retransmits = init.max_retransmits,
      .max_packet_life_time_ms = init.max_packet_life_time_ms,
      .negotiated = init.negotiated,
      .state = sctp::DataChannelState::kConnecting,
  });
  created_channels_.push_back(channel);
  return channel;
}

Result<void> FakePeer::SendRtcp(std::span<const rtcp::Packet> packets) {
  std::lock_guard lock(mu_);
  if (auto error = RecordLocked("SendRtcp", Sprintf("%d", packets.size()))) return Fail(*error);
  if (closed_) return Fail(Errorf("peer: closed"));
  sent_rtcp_.insert(sent_rtcp_.end(), packets.begin(), packets.end());
  return {};
}

TransportStats FakePeer::GetTransportStats() const {
  std::lock_guard lock(mu_);
  return transport_stats_;
}

stats::Report FakePeer::GetStats() const {
  std::lock_guard lock(mu_);
  return report_;
}

std::vector<media::OutboundRtpStats> FakePeer::GetOutboundRtpStats() const {
  std::lock_guard lock(mu_);
  return outbound_;
}

const dtls::Certificate& FakePeer::Certificate() const { return *certificate_; }

void FakePeer::OnIceCandidate(decltype(Callbacks::on_ice_candidate) handler) {
  SetHandler(&Callbacks::on_ice_candidate, std::move(handler));
}
void FakePeer::OnIceGatheringState(decltype(Callbacks::on_ice_gathering_state) handler) {
  SetHandler(&Callbacks::on_ice_gathering_state, std::move(handler));
}
void FakePeer::OnIceConnectionState(decltype(Callbacks::on_ice_connection_state) handler) {
  SetHandler(&Callbacks::on_ice_connection_state, std::move(handler));
}
void FakePeer::OnConnectionState(decltype(Callbacks::on_connection_state) handler) {
  SetHandler(&Callbacks::on_connection_state, std::move(handler));
}
void FakePeer::OnSignalingState(decltype(Callbacks::on_signaling_state) handler) {
  SetHandler(&Callbacks::on_signaling_state, std::move(handler));
}
void FakePeer::OnDtlsState(decltype(Callbacks::on_dtls_state) handler) {
  SetHandler(&Callbacks::on_dtls_state, std::move(handler));
}
void FakePeer::OnSelectedPair(decltype(Callbacks::on_selected_pair) handler) {
  SetHandler(&Callbacks::on_selected_pair, std::move(handler));
}
void FakePeer::OnNegotiationNeeded(decltype(Callbacks::on_negotiation_needed) handler) {
  SetHandler(&Callbacks::on_negotiation_needed, std::move(handler));
}
void FakePeer::OnDataChannel(decltype(Callbacks::on_data_channel) handler) {
  SetHandler(&Callbacks::on_data_channel, std::move(handler));
}
void FakePeer::OnRtp(decltype(Callbacks::on_rtp) handler) {
  SetHandler(&Callbacks::on_rtp, std::move(handler));
}
void FakePeer::OnRtcp(decltype(Callbacks::on_rtcp) handler) {
  SetHandler(&Callbacks::on_rtcp, std::move(handler));
}

void FakePeer::OnTargetBitrate(decltype(Callbacks::on_target_bitrate) handler) {
  SetHandler(&Callbacks::on_target_bitrate, std::move(handler));
}

void FakePeer::RaiseTargetBitrate(int64_t bps) {
  if (auto h = Handler(&Callbacks::on_target_bitrate)) h(bps);
}

void FakePeer::Close() {
  std::lock_guard lock(mu_);
  RecordLocked("Close", "");
  closed_ = true;
  signaling_ = jsep::SignalingState::kClosed;
  peer_state_ = PeerState::kClosed;
  ice_state_ = ice::ConnectionState::kClosed;
}

}  // namespace qv::rtc::peer
