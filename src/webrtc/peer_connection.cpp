#include "webrtc/peer_connection.h"

#include <openssl/sha.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "core/format.h"
#include "core/json.h"
#include "core/log.h"
#include "rtc/sdp/candidate.h"
#include "rtc/sdp/sdp.h"
#include "video/contracts/keyframe_policy.h"
#include "webrtc/diagnostics/pair_summary.h"
#include "webrtc/icepolicy/host_interfaces.h"
#include "webrtc/sdp_fingerprint.h"
#include "webrtc/stack_channel.h"

namespace qv::webrtc {

using rtc::jsep::SdpType;
using rtc::jsep::SignalingState;
using rtc::peer::Description;

Result<std::unique_ptr<PeerConnection>> PeerConnection::New(Config cfg, PeerEnv env) {
  return Build(std::move(cfg), std::move(env), nullptr);
}

Result<std::unique_ptr<PeerConnection>> PeerConnection::Build(Config cfg, PeerEnv env,
                                                              AttachedConnection* conn) {
  if (!cfg.pq) return Fail(Error::New("webrtc: a PeerConnection without the post-quantum layer"));
  if (cfg.media_generation == 0) {
    return Fail(Error::New("webrtc: zero media generation is unconfirmed authority"));
  }
  if (!conn && !env.make_surface) return Fail(Error::New("webrtc: no stack peer factory"));
  Clock& clock = env.clock ? *env.clock : RealClock();
  std::unique_ptr<PeerConnection> peer(new PeerConnection(std::move(cfg), clock));
  PeerConnection* self = peer.get();
  if (conn) {
    // Nothing below can fail on an attached connection, so taking it here
    // leaves the caller's connection whole on every refusal above.
    peer->stack_ = std::move(conn->stack);
    peer->pc_ = conn->pc;
    peer->gate_ = conn->gate;
    peer->apply_remote_ = conn->apply_remote;
    peer->await_reoffer_ = true;
  } else if (auto ok = peer->BuildOwnStack(env); !ok) {
    return Fail(ok.error());
  }
  peer->trace_ = std::make_unique<diagnostics::TraceState>(clock);
  peer->status_loops_ = std::make_unique<diagnostics::StatusLoops>(clock);

  peer->audio_ = std::make_unique<PeerAudio>(PeerAudio::Env{
      .resolver = peer->cfg_.audio,
      .closed = [self] { return self->closed_atomic_.load(); },
      .control =
          [self] { return self->dispatch_ ? self->dispatch_->OpenControlReliable() : nullptr; }});

  DispatchConfig dc;
  dc.audio_control = [self](std::string_view raw) { self->audio_->HandleControl(raw); };
  dc.audio_notice = [self](ControlChannel& ch) { self->audio_->SendUnsupportedNotice(ch); };
  dc.join_guard = peer->cfg_.join_guard;
  dc.disable_control = peer->cfg_.disable_control;
  dc.media_generation = peer->cfg_.media_generation;
  dc.capture_source = std::string(NormalizeCaptureSource(peer->cfg_.capture_source));
  dc.file_transfer = peer->cfg_.file_transfer;
  dc.file_transfer_generation = peer->cfg_.file_transfer_generation;
  dc.command_console = peer->cfg_.command_console;
  dc.command_generation = peer->cfg_.command_generation;
  dc.clipboard = peer->cfg_.clipboard;
  dc.input = peer->cfg_.input;
  dc.clock = &clock;
  dc.services = peer->cfg_.services;
  dc.encoder = [self] { return self->media_->Encoder(); };
  dc.screen = [self] { return self->media_->Figures(); };
  dc.capabilities = [self](ControlChannel& ch) { self->SendDiagnosticsCapabilities(ch); };
  dc.status_loops = [self](ControlChannel&) { self->StartStatusLoops(); };
  dc.diagnostics = [self](std::string canary) { self->SendDiagnosticsStatus(canary); };
  dc.video_packets_sent = [self]() -> std::uint64_t {
    if (!self->pc_) return 0;
    const auto report = self->pc_->GetStats();
    const auto* primary = diagnostics::PrimaryOutbound(report, self->media_->PrimarySsrc());
    return primary ? primary->packets_sent : 0;
  };
  peer->dispatch_ = std::make_unique<ControlDispatch>(std::move(dc));

  if (!conn) {
    auto pc = env.make_surface(peer->stack_, peer->MakeCallbacks());
    if (!pc) {
      peer->stack_.ClosePacer();
      return Fail(pc.error());
    }
    peer->pc_ = std::move(*pc);
  }
  peer->path_ceiling_ = std::make_unique<icepolicy::PathCeiling>(
      icepolicy::PathCeiling::Options{.clock = &clock,
                                      .generation = peer->cfg_.media_generation,
                                      .on_applied = peer->cfg_.on_path_policy_applied,
                                      .targets = peer->cfg_.ceiling_targets});
  peer->path_ceiling_->Init(peer->cfg_.path_policy);
  if (peer->cfg_.on_relay_usage) {
    peer->relay_usage_ = std::make_unique<icepolicy::RelayUsageReporter>(
        icepolicy::RelayUsageReporter::Options{.clock = &clock,
                                               .generation = peer->cfg_.media_generation,
                                               .stats = [self] { return self->pc_->GetStats(); },
                                               .on_usage = peer->cfg_.on_relay_usage});
  }
  RTCStack* st = &peer->stack_;
  peer->pacing_ = std::make_unique<rtc::pacing::PacingSession>(rtc::pacing::PacingSessionOptions{
      .clock = &clock,
      .twcc = peer->stack_.twcc,
      .connected = [self] { return self->connected_atomic_.load(); },
      .closed = [self] { return self->closed_atomic_.load(); },
      .estimator = [st] { return st->Estimator(); },
      .legacy_keyframes = video::KeyframePolicyLegacyConfigured,
      .peer_tag = Sprintf("0x%x", reinterpret_cast<std::uintptr_t>(self)),
      .encoder_target = peer->stack_.pacer_encoder_target,
      .path_ceiling = peer->path_ceiling_->SharedBps()});
  peer->pacing_->Start(peer->stack_.Pacer());
  peer->renegotiation_ = std::jthread([self](std::stop_token st) { self->RenegotiationLoop(st); });
  if (conn) {
    peer->connected_atomic_.store(peer->pc_->ConnectionState() == rtc::peer::PeerState::kConnected);
    peer->InstallCallbacks(peer->MakeCallbacks());
  }
  return peer;
}

Result<void> PeerConnection::BuildOwnStack(const PeerEnv& env) {
  StackOptions so;
  so.clock = &clock_;
  so.loop = env.loop;
  so.ice_servers = cfg_.ice_servers;
  so.allow_loopback = env.allow_loopback;
  // Planned afresh for every stack, from the interfaces and routes of now.
  auto filters = icepolicy::ApplyICEInterfaceFilter();
  so.filters.interface_filter = std::move(filters.interface_filter);
  so.filters.address_filter = std::move(filters.address_filter);
  auto stack = NewRTCStack(std::move(so));
  if (!stack) return Fail(stack.error());
  stack_ = std::move(*stack);

  PeerConnection* self = this;
  PQGateOptions go;
  go.cfg = *cfg_.pq;
  go.fingerprints = [self] { return DescriptionFingerprints(self->pc_.get()); };
  go.teardown = [self] { self->CloseOnTask(); };
  go.remote_max_message_size = [self] { return RemoteMaxMessageSize(self->pc_.get()); };
  gate_ = PQGate::Make(clock_, std::move(go));
  return {};
}

PeerConnection::PeerConnection(Config cfg, Clock& clock)
    : cfg_(std::move(cfg)),
      clock_(clock),
      media_(cfg_.media ? cfg_.media : std::make_shared<NoSessionMedia>()) {
  if (cfg_.media_registry) media_peer_id_ = cfg_.media_registry->RegisterPeer();
}

PeerConnection::~PeerConnection() {
  Close();
  closer_.Close();
}

rtc::peer::Callbacks PeerConnection::MakeCallbacks() {
  rtc::peer::Callbacks cb;
  cb.on_ice_candidate = [this](const std::optional<rtc::ice::CandidateInit>& c) {
    OnLocalCandidate(c);
  };
  cb.on_ice_gathering_state = [](rtc::peer::GatheringState s) {
    log::Printf("[ICE] Gathering state: %s", rtc::peer::GatheringStateText(s));
  };
  cb.on_signaling_state = [](SignalingState s) {
    log::Printf("[SIGNALING] State: %s", rtc::jsep::ToString(s));
  };
  cb.on_connection_state = [this](rtc::peer::PeerState s) { OnConnectionState(s); };
  cb.on_ice_connection_state = [this](rtc::ice::ConnectionState s) { OnIceConnectionState(s); };
  cb.on_negotiation_needed = [this] {
    {
      std::lock_guard lock(mu_);
      negotiation_pending_ = true;  // merged with any signal still waiting
    }
    cv_.notify_all();
  };
  cb.on_dtls_state = [this](rtc::dtls::State s) { OnDtlsState(s); };
  cb.on_selected_pair = [this](const rtc::ice::SelectedPair& p) { OnSelectedPair(p); };
  // Transport-wide feedback concerns the whole connection: the TWCC
  // diagnostics see it whether or not a sender's reader is registered (a
  // reader's copy of the same packet is counted once).
  cb.on_rtcp = [twcc = stack_.twcc, &clock = clock_](const rtc::rtcp::Packet& p) {
    if (const auto* fb = std::get_if<rtc::rtcp::TransportFeedback>(&p)) {
      twcc->ObserveFeedback(*fb, clock.Monotonic());
    }
  };
  cb.on_data_channel = [this](std::shared_ptr<rtc::peer::DataChannelSurface> ch) {
    OnDataChannel(std::move(ch));
  };
  return cb;
}

void PeerConnection::OnIceConnectionState(rtc::ice::ConnectionState state) {
  log::Printf("[ICE] Connection state: %s", rtc::ice::ConnectionStateText(state));
  outcome_.NoteState(rtc::ice::ConnectionStateText(state), clock_.Monotonic());
  if (auto noted = outcome_.TakePending()) EmitOutcome(*noted);
  if (state == rtc::ice::ConnectionState::kDisconnected) {
    dispatch_->CancelTextJob("disconnected");
    // A short outage heals itself; restart only if it lasts.
    auto timer = clock_.AfterFunc(kIceDisconnectedGrace, [this] {
      if (closed_atomic_.load() || !pc_) return;
      if (pc_->IceConnectionState() == rtc::ice::ConnectionState::kDisconnected) {
        TriggerIceRestart("ICE disconnected timeout");
      }
    });
    // The replaced timer is stopped outside mu_: its callback may be
    // running and take mu_ itself.
    {
      std::lock_guard lock(mu_);
      if (!closed_) std::swap(disconnect_timer_, timer);
    }
    if (timer) timer->Stop();
  } else if (state == rtc::ice::ConnectionState::kFailed) {
    dispatch_->CancelTextJob("disconnected");
    TriggerIceRestart("ICE failed");
  }
}

void PeerConnection::OnLocalCandidate(const std::optional<rtc::ice::CandidateInit>& c) {
  if (!c) {
    log::Print("[ICE] Gathering complete (null candidate)");
    return;
  }
  if (auto parsed = rtc::sdp::ParseCandidate(c->candidate)) {
    log::Printf("[ICE] Candidate: type=%s protocol=%s addr=%s:%d", rtc::sdp::ToString(parsed->type),
                rtc::sdp::ToString(parsed->transport), parsed->address, parsed->port);
  }
  if (!cfg_.on_ice_candidate || closed_atomic_.load()) return;
  json::Value v = json::Value::object();
  v["candidate"] = c->candidate;
  v["sdpMid"] = c->sdp_mid;
  v["sdpMLineIndex"] = c->sdp_mline_index;
  v["usernameFragment"] = c->username_fragment;
  cfg_.on_ice_candidate(json::Write(v));
}

void PeerConnection::OnConnectionState(rtc::peer::PeerState state) {
  const std::string name(rtc::peer::PeerStateText(state));
  log::Printf("Connection state changed: %s", name);
  audio_->SyncConnected(state);
  connected_atomic_.store(state == rtc::peer::PeerState::kConnected);
  if (state == rtc::peer::PeerState::kConnected || state == rtc::peer::PeerState::kFailed ||
      state == rtc::peer::PeerState::kClosed) {
    LogPairSummary(name);
  }
  if (state != rtc::peer::PeerState::kConnected) {
    dispatch_->CancelTextJob("disconnected");
    if (state == rtc::peer::PeerState::kFailed || state == rtc::peer::PeerState::kClosed) {
      {
        std::lock_guard lock(mu_);
        video_stopped_by_failure_ = !closed_;
      }
      // A failed connection may come back through an ICE restart: the
      // capture stays open so the stream can start again at once.
      media_->StopVideo(state == rtc::peer::PeerState::kClosed);
    }
    if (cfg_.on_connection_state_change) cfg_.on_connection_state_change(name);
    return;
  }
  LogNegotiated(NegotiatedKex(), "session");
  bool reconnected = false;
  bool restart_video = false;
  {
    std::lock_guard lock(mu_);
    // An attached peer reports the connection once its re-offer is
    // answered (FinishReoffer).
    if (await_reoffer_) return;
    reconnected = initial_negotiation_done_;
    initial_negotiation_done_ = true;
    // A failed connection stopped the stream; an ICE restart that brings
    // the connection back must bring the screen back with it, or data and
    // input would go on under a frozen picture.
    restart_video = std::exchange(video_stopped_by_failure_, false) && !closed_;
  }
  if (reconnected) {
    dispatch_->CancelTextJob("disconnected");
    // Back after an ICE restart: whatever the operator held before the
    // outage is released before input flows again.
    if (!dispatch_->RecoverInput()) {
      log::Print("[INPUT] held input not released after reconnection; input stays blocked");
    }
  }
  if (cfg_.on_connection_state_change) cfg_.on_connection_state_change(name);
  if (closed_atomic_.load()) return;
  if (!reconnected) {
    media_->StartVideo();
  } else if (restart_video) {
    log::Print("[ICE] Reconnected after ICE failure, restarting video");
    media_->StartVideo();
  } else if (media_->Encoder().codec.empty()) {
    // No stream yet: nothing to refresh.
  } else {
    log::Print("[ICE] Reconnected after ICE restart, forcing keyframe");
    (void)media_->ForceKeyframe();
  }
}

DTLSKex PeerConnection::NegotiatedKex() const {
  if (!pc_) return {};
  return stack_.dtls_kex->Result(pc_->GetTransportStats().dtls_version);
}

void PeerConnection::OnDtlsState(rtc::dtls::State state) {
  if (state != rtc::dtls::State::kConnected || cfg_.pinned_remote_fingerprint.empty()) return;
  if (!RemoteCertificateMatchesPin()) RefusePinnedPeer("dtls");
}

void PeerConnection::OnDataChannel(std::shared_ptr<rtc::peer::DataChannelSurface> raw) {
  auto ch = std::make_shared<StackChannel>(std::move(raw));
  if (closed_atomic_.load()) {
    (void)ch->Close();
    return;
  }
  // The pinned certificate is checked before the gate sees the channel.
  if (!cfg_.pinned_remote_fingerprint.empty() && !RemoteCertificateMatchesPin()) {
    (void)ch->Close();
    RefusePinnedPeer("data_channel");
    return;
  }
  gate_->Route(
      ch, [this](std::shared_ptr<DataChannel> sealed) { AcceptSealedChannel(std::move(sealed)); });
}

Result<void> PeerConnection::CheckPinnedRemote(const std::string& sdp) const {
  if (cfg_.pinned_remote_fingerprint.empty()) return {};
  auto fp = SDPFingerprintSHA256(sdp);
  if (!fp || *fp != cfg_.pinned_remote_fingerprint) {
    return Fail(Error::New("remote description fingerprint differs from the signed one"));
  }
  return {};
}

bool PeerConnection::RemoteCertificateMatchesPin() const {
  if (cfg_.pinned_remote_fingerprint.empty()) return true;
  if (cfg_.pinned_remote_fingerprint.size() != 32 || !pc_) return false;
  const auto der = pc_->GetTransportStats().remote_certificate_der;
  if (der.empty()) return false;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), digest);
  return std::equal(digest, digest + 32,
                    reinterpret_cast<const unsigned char*>(cfg_.pinned_remote_fingerprint.data()));
}

void PeerConnection::RefusePinnedPeer(std::string_view where) {
  log::Printf("[OPKEY] DTLS peer certificate is not the signed one (%s): closing", where);
  CloseOnTask();
}

// ---- Negotiation ------------------------------------------------------------------

Result<std::string> PeerConnection::HandleOffer(std::string_view offer_json) {
  auto offer = DecodeDescription(offer_json);
  if (!offer) return Fail(offer.error());
  if (offer->type != SdpType::kOffer) return Fail(Error::New("webrtc: not an offer"));
  if (closed_atomic_.load()) return Fail(Error::New("webrtc: peer closed"));
  std::lock_guard neg(negotiation_mu_);
  if (pc_->SignalingState() == SignalingState::kHaveLocalOffer) {
    log::Print(
        "[RENEGOTIATION] Glare detected: have local offer, but received remote offer. Rolling "
        "back local offer to accept remote.");
    if (auto ok = pc_->SetLocalDescription({SdpType::kRollback, ""}); !ok) {
      log::Printf("[RENEGOTIATION] Warning: Rollback failed: %v. Attempting to proceed anyway.",
                  ok.error());
    }
  }
  log::Printf("[CODEC] Browser SDP contains AV1: %t, H265: %t, H264: %t, VP8: %t",
              SDPSupportsCodec(offer->sdp, "AV1"), SDPSupportsCodec(offer->sdp, "H265"),
              SDPSupportsCodec(offer->sdp, "H264"), SDPSupportsCodec(offer->sdp, "VP8"));
  for (std::string_view line : CodecLinesOfInterest(offer->sdp)) {
    log::Printf("[CODEC] SDP line: %s", line);
  }
  // Both transcript fingerprints come from the descriptions: an offer that
  // has none cannot be sealed for, so it is refused before it is applied.
  if (auto fp = SDPFingerprintSHA256(offer->sdp); !fp) {
    return Fail(Errorf("failed to set remote description: %w", fp.error()));
  }
  if (auto ok = CheckPinnedRemote(offer->sdp); !ok) return Fail(ok.error());
  audio_->PrepareForOffer(offer->sdp);
  if (auto ok = ApplyRemote(*offer); !ok) {
    return Fail(Errorf("failed to set remote description: %w", ok.error()));
  }
  audio_->AfterOfferApplied(*pc_);
  outcome_.MarkOfferApplied(clock_.Monotonic());
  {
    std::lock_guard lock(ufrag_mu_);
    applied_ufrags_ = diagnostics::AppliedRemoteUfrags(offer->sdp);
  }
  log::Printf("[ICE] applied offer generation=%d attempt=%d", cfg_.media_generation,
              cfg_.attempt_id);
  if (auto ok = ApplyQueuedCandidates(); !ok) {
    log::Printf("[ICE] queued candidate refused: %v", ok.error());
  }
  // A re-offer while the screen streams: preparing the video stops the
  // stream when it changes the selection, and it starts after the answer.
  bool reoffer = false;
  {
    std::lock_guard lock(mu_);
    reoffer = initial_negotiation_done_;
  }
  const auto resume_video = [&] {
    if (reoffer) media_->ResumeAfterReoffer();
  };
  if (auto ok = media_->PrepareVideo(*pc_, offer->sdp); !ok) {
    // Leaving the offer applied would keep the peer in have-remote-offer
    // for good: undo it so the next offer starts from stable.
    if (auto rb = pc_->SetRemoteDescription({SdpType::kRollback, ""}); !rb) {
      log::Printf("[RENEGOTIATION] Warning: Rollback failed: %v", rb.error());
    }
    resume_video();
    return Fail(ok.error());
  }
  auto answer = pc_->CreateAnswer();
  if (!answer) {
    (void)pc_->SetRemoteDescription({SdpType::kRollback, ""});
    resume_video();
    return Fail(Errorf("failed to create answer: %w", answer.error()));
  }
  if (auto ok = pc_->SetLocalDescription(*answer); !ok) {
    (void)pc_->SetRemoteDescription({SdpType::kRollback, ""});
    resume_video();
    return Fail(Errorf("failed to set local description: %w", ok.error()));
  }
  audio_->FinishAfterAnswer(*pc_);
  if (auto codec = media_->ScreenTrackCodec()) {
    log::Printf("[CODEC] Negotiated codec: %s (fmtp %q)", codec->mime_type, codec->fmtp);
  }
  resume_video();
  FinishReoffer();
  return EncodeDescription(*answer);
}

Result<void> PeerConnection::ApplyQueuedCandidates() {
  std::optional<Error> first;
  for (const auto& c : waiting_room_.TakeFor(pc_->RemoteDescription())) {
    if (auto ok = pc_->AddIceCandidate(c); !ok && !first) first = ok.error();
  }
  if (first) return Fail(*first);
  return {};
}

Result<std::string> PeerConnection::CreateOffer() {
  std::lock_guard neg(negotiation_mu_);
  auto offer = pc_->CreateOffer();
  if (!offer) return Fail(offer.error());
  if (auto ok = pc_->SetLocalDescription(*offer); !ok) return Fail(ok.error());
  {
    std::lock_guard lock(mu_);
    initial_negotiation_done_ = true;
  }
  return EncodeDescription(*offer);
}

Result<std::string> PeerConnection::GetPendingLocalOffer() {
  if (pc_->SignalingState() != SignalingState::kHaveLocalOffer) return std::string();
  auto local = pc_->PendingLocalDescription();
  if (!local) return std::string();
  return EncodeDescription(*local);
}

Result<void> PeerConnection::HandleAnswer(std::string_view answer_json) {
  std::lock_guard neg(negotiation_mu_);
  if (pc_->SignalingState() == SignalingState::kStable) {
    log::Print("[RENEGOTIATION] Ignoring stale answer - already in stable state");
    return {};
  }
  auto answer = DecodeDescription(answer_json);
  if (!answer) return Fail(answer.error());
  if (auto ok = CheckPinnedRemote(answer->sdp); !ok) return Fail(ok.error());
  log::Print("[RENEGOTIATION] Setting remote description (answer)");
  if (auto ok = ApplyRemote(*answer); !ok) return Fail(ok.error());
  if (auto ok = ApplyQueuedCandidates(); !ok)
    log::Printf("[ICE] queued candidate refused: %v", ok.error());
  log::Print("[RENEGOTIATION] Answer processed successfully");
  return {};
}

Result<void> PeerConnection::AddICECandidate(std::string_view candidate_json) {
  auto decoded = DecodeCandidate(candidate_json);
  if (!decoded) return Fail(decoded.error());
  rtc::ice::CandidateInit c = std::move(*decoded);
  auto remote = pc_->RemoteDescription();
  if (CandidateWaitingRoom::Overtakes(c, remote, pc_->SignalingState())) {
    return waiting_room_.Park(std::move(c));
  }
  if (!c.sdp_mid.empty()) {
    auto parsed = rtc::sdp::Parse(remote->sdp);
    if (parsed && parsed->FindMedia(c.sdp_mid) == nullptr) {
      return Fail(Errorf("webrtc: candidate for unknown mid %q", c.sdp_mid));
    }
  }
  return pc_->AddIceCandidate(c);
}

void PeerConnection::TriggerIceRestart(std::string reason) {
  if (closed_atomic_.load()) return;
  std::lock_guard serial(restart_mu_);
  const auto now = clock_.Monotonic();
  {
    std::lock_guard lock(mu_);
    if (last_ice_restart_ && now - *last_ice_restart_ < kIceRestartCooldown) {
      log::Printf("[ICE] Skipping restart - cooldown active (last: %v)",
                  std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_ice_restart_));
      return;
    }
  }
  std::optional<std::string> offer_json;
  std::optional<Error> fatal;
  {
    std::lock_guard neg(negotiation_mu_);
    const auto state = pc_->SignalingState();
    if (state == SignalingState::kStable) {
      log::Printf("[ICE] Triggering ICE restart: %s", reason);
      {
        std::lock_guard lock(mu_);
        last_ice_restart_ = now;
      }
      auto offer = pc_->CreateOffer({.ice_restart = true});
      if (!offer) {
        log::Printf("[ICE] Failed to create restart offer: %v", offer.error());
        return;
      }
      if (auto ok = pc_->SetLocalDescription(*offer); !ok) {
        log::Printf("[ICE] Failed to set local description: %v", ok.error());
        return;
      }
      offer_json = EncodeDescription(*offer);
    } else if (state == SignalingState::kHaveLocalOffer && reason == "ICE failed") {
      log::Print(
          "[ICE] Detected stuck state (HaveLocalOffer + ICE Failed). Requesting PC recreation.");
      fatal = Error::New("stuck in HaveLocalOffer with ICE failure");
    } else {
      log::Printf("[ICE] Skipping restart - signaling state is %s, not stable: %s",
                  rtc::jsep::ToString(state), reason);
    }
  }
  // Callbacks run with no lock of ours held.
  if (offer_json && cfg_.on_offer) {
    log::Print("[ICE] Sending ICE restart offer to client");
    cfg_.on_offer(*offer_json);
  }
  if (fatal && cfg_.on_fatal_error) cfg_.on_fatal_error(*fatal);
}

void PeerConnection::RenegotiationLoop(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    cv_.wait(lock, st, [&] { return negotiation_pending_; });
    if (st.stop_requested()) return;
    negotiation_pending_ = false;
    lock.unlock();
    Renegotiate();
    lock.lock();
  }
}

void PeerConnection::Renegotiate() {
  log::Print("[RENEGOTIATION] Negotiation needed");
  {
    std::lock_guard lock(mu_);
    if (!initial_negotiation_done_) {
      log::Print("[RENEGOTIATION] Skipping - initial negotiation not complete");
      return;
    }
  }
  if (!cfg_.on_offer) {
    log::Print("[RENEGOTIATION] No OnOffer callback, skipping");
    return;
  }
  if (pc_->SignalingState() != SignalingState::kStable) {
    log::Printf("[RENEGOTIATION] Skipping - signaling state is %s, not stable",
                rtc::jsep::ToString(pc_->SignalingState()));
    return;
  }
  // Signals come in bursts while a negotiation settles; give it a moment.
  if (!clock_.SleepFor(kRenegotiationSettle, renegotiation_.get_stop_token())) return;
  std::string offer_json;
  {
    std::lock_guard neg(negotiation_mu_);
    if (pc_->SignalingState() != SignalingState::kStable) {
      log::Printf("[RENEGOTIATION] Skipping after delay - signaling state changed to %s",
                  rtc::jsep::ToString(pc_->SignalingState()));
      return;
    }
    auto offer = pc_->CreateOffer();
    if (!offer) {
      log::Printf("[RENEGOTIATION] Failed to create offer: %v", offer.error());
      return;
    }
    if (auto ok = pc_->SetLocalDescription(*offer); !ok) {
      log::Printf("[RENEGOTIATION] Failed to set local description: %v", ok.error());
      return;
    }
    offer_json = EncodeDescription(*offer);
  }
  log::Print("[RENEGOTIATION] Sending offer to client");
  cfg_.on_offer(offer_json);
}

// ---- Teardown --------------------------------------------------------------------------

void PeerConnection::CloseOnTask() {
  if (closed_atomic_.load()) return;
  closer_.Post([this] { Close(); });
}

void PeerConnection::Close() {
  closed_atomic_.store(true);
  if (audio_) audio_->Detach();
  if (status_loops_) status_loops_->StopAll();
  if (gate_) gate_->Close();
  if (dispatch_) dispatch_->Close();
  std::unique_ptr<Timer> disconnect_timer;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    disconnect_timer = std::move(disconnect_timer_);
  }
  if (cfg_.media_registry) cfg_.media_registry->SetPeerState(media_peer_id_, "closing");
  if (disconnect_timer) disconnect_timer->Stop();
  media_->StopVideo(true);
  // The renegotiation task ends with the peer.
  renegotiation_.request_stop();
  cv_.notify_all();
  if (renegotiation_.joinable() && renegotiation_.get_id() != std::this_thread::get_id()) {
    renegotiation_.join();
  }
  // Held keys and buttons are released before the controller closes.
  if (dispatch_) dispatch_->CloseInput();

  // The pacing observers and readers go before the stack: their loops read
  // the pacer and the estimator the stack owns.
  if (pacing_) pacing_->Close();
  if (path_ceiling_) path_ceiling_->Close();
  // The one outcome of this peer, "aborted" when ICE never got anywhere;
  // read while the stack still has its statistics, handed out on a task.
  if (auto noted = outcome_.TakeFinal(clock_.Monotonic()); noted && pc_) {
    auto outcome = BuildOutcome(*noted);
    outcome_calls_.Post([this, outcome] { CallOutcome(outcome); });
  }
  // The last relay figures and the pairs are read while the stack still
  // has them.
  if (relay_usage_) relay_usage_->Finish();
  LogPairSummary("closed");
  stack_.ClosePacer();
  if (pc_) {
    CloseStackBounded(
        clock_, [pc = pc_] { pc->Close(); }, Sprintf("media peer %d", cfg_.attempt_id));
  }
  if (cfg_.media_registry) cfg_.media_registry->SetPeerState(media_peer_id_, "closed");
}

}  // namespace qv::webrtc
