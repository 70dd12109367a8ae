// The media peer on a host-authentication peer's connection: taking the
// connection over, the sealed channels it hands on, the gated remote
// descriptions and the re-offer that completes the attach.
#include "core/log.h"
#include "webrtc/peer_connection.h"

namespace qv::webrtc {

using rtc::peer::Description;

Result<std::unique_ptr<PeerConnection>> PeerConnection::Attach(Config cfg, PeerEnv env,
                                                               AttachedConnection& conn) {
  if (!conn.pc || !conn.gate) return Fail(Error::New("webrtc: no connection to attach to"));
  return Build(std::move(cfg), std::move(env), &conn);
}

void PeerConnection::InstallCallbacks(rtc::peer::Callbacks cb) {
  pc_->OnIceCandidate(std::move(cb.on_ice_candidate));
  pc_->OnIceGatheringState(std::move(cb.on_ice_gathering_state));
  pc_->OnIceConnectionState(std::move(cb.on_ice_connection_state));
  pc_->OnConnectionState(std::move(cb.on_connection_state));
  pc_->OnSignalingState(std::move(cb.on_signaling_state));
  pc_->OnDtlsState(std::move(cb.on_dtls_state));
  pc_->OnSelectedPair(std::move(cb.on_selected_pair));
  pc_->OnNegotiationNeeded(std::move(cb.on_negotiation_needed));
  pc_->OnRtcp(std::move(cb.on_rtcp));
}

void PeerConnection::AcceptSealedChannel(std::shared_ptr<DataChannel> ch) {
  if (closed_atomic_.load()) {
    (void)ch->Close();
    return;
  }
  if (cfg_.accept) {
    cfg_.accept(std::move(ch));
  } else {
    dispatch_->AcceptDataChannel(std::move(ch));
  }
}

Result<void> PeerConnection::ApplyRemote(const Description& d) {
  if (!apply_remote_) return pc_->SetRemoteDescription(d);
  return apply_remote_(rtc::jsep::ToString(d.type), d.sdp,
                       [&] { return pc_->SetRemoteDescription(d); });
}

void PeerConnection::FinishReoffer() {
  {
    std::lock_guard lock(mu_);
    if (!await_reoffer_) return;
    await_reoffer_ = false;
    initial_negotiation_done_ = true;
  }
  if (pc_->ConnectionState() != rtc::peer::PeerState::kConnected) return;
  // The connection came up before this peer existed: the stack will not
  // report it again.
  connected_atomic_.store(true);
  if (cfg_.on_connection_state_change) cfg_.on_connection_state_change("connected");
  if (!closed_atomic_.load()) media_->StartVideo();
}

}  // namespace qv::webrtc
