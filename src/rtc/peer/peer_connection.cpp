#include "rtc/peer/peer_connection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "core/format.h"
#include "core/log.h"
#include "core/serial_executor.h"
#include "rtc/peer/negotiation.h"
#include "rtc/peer/random.h"
#include "rtc/peer/sctp_data_channel.h"
#include "rtc/peer/stats_builder.h"
#include "rtc/peer/transport_assembly.h"
#include "rtc/rtcp/reader.h"
#include "rtc/rtcp/writer.h"

namespace qv::rtc::peer {

std::string_view GatheringStateText(GatheringState state) {
  switch (state) {
    case GatheringState::kNew:
      return "new";
    case GatheringState::kGathering:
      return "gathering";
    case GatheringState::kComplete:
      return "complete";
  }
  return "unknown";
}

std::string_view PeerStateText(PeerState state) {
  switch (state) {
    case PeerState::kNew:
      return "new";
    case PeerState::kConnecting:
      return "connecting";
    case PeerState::kConnected:
      return "connected";
    case PeerState::kDisconnected:
      return "disconnected";
    case PeerState::kFailed:
      return "failed";
    case PeerState::kClosed:
      return "closed";
  }
  return "unknown";
}

namespace {

// More candidates than any honest gathering yields; the rest go unlisted.
constexpr size_t kMaxRecordedCandidates = 64;

// The one TURN URL relay candidates came through, when only one is set.
std::string SoleTurnUrl(const ice::Settings& settings) {
  std::string found;
  int count = 0;
  for (const auto& server : settings.ice_servers) {
    for (const auto& url : server.urls) {
      if (url.starts_with("turn:") || url.starts_with("turns:")) {
        found = url;
        ++count;
      }
    }
  }
  return count == 1 ? found : std::string();
}

uint32_t RandomSsrc() {
  uint32_t value = 0;
  while (value == 0) value = RandomValue<uint32_t>();
  return value;
}

std::string RandomSessionId() {
  // A positive 63-bit number, as RFC 8866 suggests for sess-id.
  return std::to_string(RandomValue<uint64_t>() & 0x7fffffffffffffffULL);
}

// ICE credentials of a new generation: RFC 8839 asks at least 24 bits of
// randomness in the ufrag and 128 in the password.
ice::Credentials NewCredentials() { return ice::Credentials{RandomToken(8), RandomToken(24)}; }

// RTCPeerConnectionState from its parts.
PeerState Aggregate(bool closed, ice::ConnectionState ice, dtls::State dtls) {
  using I = ice::ConnectionState;
  if (closed) return PeerState::kClosed;
  if (ice == I::kFailed || dtls == dtls::State::kFailed) return PeerState::kFailed;
  if (ice == I::kDisconnected) return PeerState::kDisconnected;
  if ((ice == I::kConnected || ice == I::kCompleted) && dtls == dtls::State::kConnected)
    return PeerState::kConnected;
  if (dtls == dtls::State::kClosed) return PeerState::kClosed;
  if (ice == I::kNew && dtls == dtls::State::kNew) return PeerState::kNew;
  return PeerState::kConnecting;
}

// A PLI or FIR that names SSRC 0 asks every video sender for a keyframe.
bool IsUnaddressedKeyframeRequest(const rtcp::Packet& packet) {
  if (const auto* pli = std::get_if<rtcp::Pli>(&packet)) return pli->media_ssrc == 0;
  if (const auto* fir = std::get_if<rtcp::Fir>(&packet)) {
    return std::ranges::any_of(fir->entries, [](const auto& e) { return e.ssrc == 0; });
  }
  return false;
}

}  // namespace

class PeerConnection::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(Configuration config, Callbacks callbacks)
      : config_(std::move(config)),
        clock_(config_.clock ? *config_.clock : RealClock()),
        callbacks_(std::move(callbacks)) {}

  Result<void> Init();

  // The API (any thread; none waits for the executor).
  Result<void> SetRemoteDescription(const Description& description);
  Result<void> SetLocalDescription(const Description& description);
  Result<Description> CreateAnswer();
  Result<Description> CreateOffer(OfferOptions options);
  Result<void> AddIceCandidate(const ice::CandidateInit& candidate);
  Result<void> AddIceEndOfCandidates();
  Result<std::shared_ptr<Transceiver>> AddTransceiver(MediaKind kind, TransceiverInit init);
  Result<std::shared_ptr<DataChannelSurface>> CreateDataChannel(std::string label,
                                                                sctp::DataChannelInit init);
  Result<void> SendRtcp(std::span<const rtcp::Packet> packets);
  TransportStats Stats() const;
  stats::Report Report() const;
  std::vector<media::OutboundRtpStats> OutboundStats() const { return plane_->AllStats(); }
  void Close();

  std::optional<Description> LocalDescription() const {
    std::lock_guard lock(mu_);
    return negotiation_->LocalDescription();
  }
  std::optional<Description> RemoteDescription() const {
    std::lock_guard lock(mu_);
    return negotiation_->RemoteDescription();
  }
  std::optional<Description> PendingLocalDescription() const {
    std::lock_guard lock(mu_);
    if (const auto& pending = negotiation_->pending_local()) return pending->text;
    return std::nullopt;
  }
  jsep::SignalingState Signaling() const {
    std::lock_guard lock(mu_);
    return closed_.load() ? jsep::SignalingState::kClosed : negotiation_->state();
  }
  PeerState State() const {
    std::lock_guard lock(mu_);
    return peer_state_;
  }
  ice::ConnectionState IceState() const {
    std::lock_guard lock(mu_);
    return ice_state_;
  }
  std::vector<std::shared_ptr<Transceiver>> Transceivers() const {
    std::lock_guard lock(mu_);
    return negotiation_->transceivers();
  }
  const dtls::Certificate& Cert() const { return *certificate_; }

  // The handler of one event as it stands now; events read it when they run.
  template <typename F>
  F Handler(F Callbacks::*field) const {
    std::lock_guard lock(handlers_mu_);
    return callbacks_.*field;
  }
  template <typename F>
  void SetHandler(F Callbacks::*field, F handler) {
    std::lock_guard lock(handlers_mu_);
    callbacks_.*field = std::move(handler);
  }

 private:
  // Runs `task` on the executor unless the peer has closed by then.
  void Post(std::function<void(Impl&)> task) {
    executor_.Post([weak = weak_from_this(), task = std::move(task)] {
      auto self = weak.lock();
      if (!self || self->closed_.load()) return;
      QV_DCHECK_ON(self->executor_);
      task(*self);
    });
  }
  // Calls the handler `field` on the executor with `args`.
  template <typename F, typename... Args>
  void Emit(F Callbacks::*field, Args... args) {
    Post([field, args...](Impl& impl) {
      if (auto handler = impl.Handler(field)) handler(args...);
    });
  }

  // Executor side: events from below.
  void HandleLocalCandidate(ice::CandidateInit candidate);
  void HandleIceState(ice::ConnectionState state);
  void HandleDtlsState(dtls::State state);
  void HandleRtcp(const std::vector<uint8_t>& datagram);
  void HandleRtp(const std::vector<uint8_t>& datagram);
  void UpdatePeerStateLocked();

  // Carries out what a description asks of ICE, senders and transports.
  Result<void> Apply(NegotiationStep step, Negotiation before);
  Result<void> ApplyIce(const IcePlan& plan);
  // Something changed that needs an offer.
  void NegotiationNeeded();
  std::shared_ptr<Transceiver> MakeTransceiver(MediaKind kind, TransceiverInit init);
  void RecordCandidate(bool remote, std::string_view line);

  const Configuration config_;
  Clock& clock_;
  SerialExecutor executor_{"qv-peer"};
  std::shared_ptr<dtls::Certificate> certificate_;
  std::unique_ptr<ice::Agent> agent_;  // set in Init, reset only by Close
  std::atomic<bool> closed_{false};
  std::atomic<bool> srtp_ready_{false};
  const std::string cname_ = RandomToken(16);

  mutable std::mutex handlers_mu_;
  Callbacks callbacks_;  // guarded by handlers_mu_

  mutable std::mutex mu_;
  std::optional<Negotiation> negotiation_;                       // guarded by mu_; set in Init
  ice::ConnectionState ice_state_ = ice::ConnectionState::kNew;  // guarded by mu_
  dtls::State dtls_state_ = dtls::State::kNew;                   // guarded by mu_
  PeerState peer_state_ = PeerState::kNew;                       // guarded by mu_
  // Every candidate either side offered, for the statistics; bounded so that
  // a remote trickling without end cannot grow it.
  std::vector<stats::Candidate> local_candidates_;   // guarded by mu_
  std::vector<stats::Candidate> remote_candidates_;  // guarded by mu_

  std::unique_ptr<TransportAssembly> transports_;  // set in Init
  // Last, so that it goes first: its pacer and report timer call into the
  // members above.
  std::shared_ptr<media::MediaPlane> plane_;  // set in Init

 public:
  void OnDataChannel(std::shared_ptr<sctp::DataChannel> channel, size_t max_message_size) {
    if (closed_.load()) return;
    if (auto h = Handler(&Callbacks::on_data_channel))
      h(std::make_shared<SctpDataChannel>(std::move(channel), max_message_size));
  }
};

Result<void> PeerConnection::Impl::Init() {
  if (!config_.loop) return Fail(Errorf("peer: no ICE event loop"));
  certificate_ = config_.certificate;
  if (!certificate_) {
    auto generated = dtls::Certificate::Generate();
    if (!generated) return Fail(Errorf("peer: certificate: %w", generated.error()));
    certificate_ = *generated;
  }
  std::weak_ptr<Impl> weak = weak_from_this();
  // The agent's events arrive on the ICE loop: each is handed on at once.
  ice::AgentCallbacks ice_callbacks;
  ice_callbacks.on_local_candidate = [weak](const ice::CandidateInit& candidate) {
    if (auto self = weak.lock())
      self->Post([candidate](Impl& impl) { impl.HandleLocalCandidate(candidate); });
  };
  ice_callbacks.on_gathering_done = [weak] {
    if (auto self = weak.lock()) {
      self->Emit(&Callbacks::on_ice_gathering_state, GatheringState::kComplete);
      self->Emit(&Callbacks::on_ice_candidate, std::optional<ice::CandidateInit>());
    }
  };
  ice_callbacks.on_connection_state = [weak](ice::ConnectionState state) {
    auto self = weak.lock();
    if (!self) return;
    self->Post([state](Impl& impl) { impl.HandleIceState(state); });
    // DTLS starts here on the loop, its first flight with the event that
    // allows it, rather than a hop later on the executor; its own events
    // still reach the executor after this state.
    if (state == ice::ConnectionState::kConnected || state == ice::ConnectionState::kCompleted)
      self->transports_->OnIceConnected();
  };
  ice_callbacks.on_selected_pair = [weak](const ice::SelectedPair& pair) {
    if (auto self = weak.lock()) self->Emit(&Callbacks::on_selected_pair, pair);
  };
  // The host answers the viewer's offer, so it is the controlled agent.
  auto agent = ice::Agent::Create(config_.loop, config_.ice, ice::AgentConfig{.controlling = false},
                                  std::move(ice_callbacks));
  if (!agent) return Fail(Errorf("peer: ICE agent: %w", agent.error()));
  agent_ = std::move(*agent);

  media::MediaPlaneConfig media_config;
  media_config.clock = &clock_;
  // The plane is closed before the peer goes (Close, or its own destructor
  // as the last member), so its wire may use the peer directly.
  media_config.send_rtp = [this](std::vector<uint8_t>& packet) {
    return transports_->SendProtected(packet, false);
  };
  media_config.send_rtcp = [this](std::vector<uint8_t>& packet) {
    return transports_->SendProtected(packet, true);
  };
  if (config_.interceptors) media_config.interceptors = *config_.interceptors;
  media_config.estimator_factory = config_.estimator_factory;
  // The estimator's target changes come from the ICE loop (feedback): the
  // handler gets them on the executor.
  media_config.on_estimator = [weak, told = config_.on_estimator](cc::BandwidthEstimator& e) {
    e.OnTargetBitrateChange([weak](int64_t bps) {
      if (auto self = weak.lock()) self->Emit(&Callbacks::on_target_bitrate, bps);
    });
    if (told) told(e);
  };
  media_config.cname = cname_;
  auto plane = media::MediaPlane::Create(std::move(media_config));
  if (!plane) return Fail(Errorf("peer: media: %w", plane.error()));
  plane_ = std::move(*plane);

  TransportAssemblyConfig transport;
  transport.certificate = certificate_;
  transport.dtls_groups = config_.dtls_groups;
  transport.local_max_message_size = static_cast<size_t>(config_.max_message_size);
  transport.client_hello_hook = config_.client_hello_hook;
  transport.drop_incoming_rtp_for_test = config_.drop_incoming_rtp_for_test;
  transport.on_dtls_state = [weak](dtls::State state) {
    if (auto self = weak.lock()) self->Post([state](Impl& impl) { impl.HandleDtlsState(state); });
  };
  transport.on_srtp_ready = [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->srtp_ready_.store(true);
    for (const auto& t : self->Transceivers()) t->sender()->SetTransportReady(true);
  };
  transport.on_data_channel = [weak](std::shared_ptr<sctp::DataChannel> channel, size_t limit) {
    if (auto self = weak.lock()) self->OnDataChannel(std::move(channel), limit);
  };
  transport.on_rtcp = [weak](std::vector<uint8_t> datagram) {
    auto self = weak.lock();
    if (!self || self->closed_.load()) return;
    // The plane's stages (estimator, retransmissions) take it here; the
    // readers get it on the executor.
    self->plane_->HandleRtcp(datagram);
    self->Post([datagram = std::move(datagram)](Impl& impl) { impl.HandleRtcp(datagram); });
  };
  transport.on_rtp = [weak](std::vector<uint8_t> datagram) {
    auto self = weak.lock();
    if (!self || !self->Handler(&Callbacks::on_rtp)) return;
    self->Post([datagram = std::move(datagram)](Impl& impl) { impl.HandleRtp(datagram); });
  };
  transports_ = std::make_unique<TransportAssembly>(*agent_, clock_, std::move(transport));
  TransportAssembly* assembly = transports_.get();
  agent_->Transport().SetReceiver(
      [assembly](std::span<const uint8_t> packet) { assembly->HandleIncoming(packet); });

  std::lock_guard lock(mu_);
  negotiation_.emplace(
      Negotiation::Identity{.session_id = RandomSessionId(),
                            .cname = cname_,
                            .fingerprint = certificate_->Fingerprint(),
                            .credentials = agent_->LocalCredentials(),
                            .max_message_size = config_.max_message_size},
      [this](MediaKind kind, TransceiverInit init) {
        return MakeTransceiver(kind, std::move(init));
      },
      NewCredentials);
  return {};
}

std::shared_ptr<Transceiver> PeerConnection::Impl::MakeTransceiver(MediaKind kind,
                                                                   TransceiverInit init) {
  std::weak_ptr<Impl> weak = weak_from_this();
  const uint32_t ssrc = RandomSsrc();
  auto sender = std::make_shared<RtpSender>(
      kind, ssrc, plane_,
      [weak](std::function<void()> task) {
        if (auto self = weak.lock()) self->Post([task = std::move(task)](Impl&) { task(); });
      },
      &clock_);
  if (srtp_ready_.load()) sender->SetTransportReady(true);
  return std::make_shared<Transceiver>(
      kind, std::move(init), ssrc, RandomToken(16), config_.media_engine.Codecs(kind),
      [weak] {
        if (auto self = weak.lock()) self->NegotiationNeeded();
      },
      std::move(sender));
}

// --- Events, on the executor ---

void PeerConnection::Impl::HandleLocalCandidate(ice::CandidateInit candidate) {
  QV_DCHECK_ON(executor_);
  RecordCandidate(false, candidate.candidate);
  {
    std::lock_guard lock(mu_);
    candidate.sdp_mid = negotiation_->bundle_mid();
    candidate.sdp_mline_index = negotiation_->bundle_index();
  }
  if (auto h = Handler(&Callbacks::on_ice_candidate)) h(candidate);
}

void PeerConnection::Impl::HandleIceState(ice::ConnectionState state) {
  QV_DCHECK_ON(executor_);
  {
    std::lock_guard lock(mu_);
    ice_state_ = state;
    UpdatePeerStateLocked();
  }
  if (auto h = Handler(&Callbacks::on_ice_connection_state)) h(state);
}

void PeerConnection::Impl::HandleDtlsState(dtls::State state) {
  QV_DCHECK_ON(executor_);
  {
    std::lock_guard lock(mu_);
    dtls_state_ = state;
    UpdatePeerStateLocked();
  }
  if (auto h = Handler(&Callbacks::on_dtls_state)) h(state);
}

void PeerConnection::Impl::UpdatePeerStateLocked() {
  const PeerState next = Aggregate(closed_.load(), ice_state_, dtls_state_);
  if (next == peer_state_) return;
  peer_state_ = next;
  log::Printf("[PEER] connection state %s", PeerStateText(next));
  // Queued behind the event being handled, so handlers see the parts first.
  Emit(&Callbacks::on_connection_state, next);
}

void PeerConnection::Impl::HandleRtcp(const std::vector<uint8_t>& datagram) {
  QV_DCHECK_ON(executor_);
  const rtcp::ParsedCompound parsed = rtcp::ParseCompound(datagram);
  auto on_rtcp = Handler(&Callbacks::on_rtcp);
  for (const auto& packet : parsed.packets) {
    // The plane routes by the SSRC a packet names; a keyframe request that
    // names none is for every video sender.
    if (IsUnaddressedKeyframeRequest(packet)) {
      for (const auto& t : Transceivers()) {
        if (t->kind() == MediaKind::kVideo && !t->stopped()) t->sender()->DeliverRtcp(packet);
      }
    }
    if (on_rtcp) on_rtcp(packet);
  }
}

void PeerConnection::Impl::HandleRtp(const std::vector<uint8_t>& datagram) {
  QV_DCHECK_ON(executor_);
  auto parsed = rtp::ParseRtpPacket(datagram);
  if (!parsed) {
    log::Printf("[RTP] incoming packet dropped: %v", parsed.error());
    return;
  }
  if (auto h = Handler(&Callbacks::on_rtp)) h(*parsed);
}

// --- Negotiation ---

void PeerConnection::Impl::NegotiationNeeded() {
  if (closed_.load()) return;
  bool raise = false;
  {
    std::lock_guard lock(mu_);
    raise = negotiation_->RequestNegotiation();
  }
  if (!raise) return;
  Post([](Impl& impl) {
    {
      // The state may have moved on since: then the request waits for the
      // return to stable.
      std::lock_guard lock(impl.mu_);
      if (!impl.negotiation_->RequestNegotiation()) return;
    }
    if (auto h = impl.Handler(&Callbacks::on_negotiation_needed)) h();
  });
}

Result<void> PeerConnection::Impl::ApplyIce(const IcePlan& plan) {
  if (plan.restart_with) {
    if (auto r = agent_->Restart(*plan.restart_with, plan.restart_controlling); !r)
      return Fail(Errorf("peer: ICE restart: %w", r.error()));
    log::Printf("[ICE] restart: new local and remote credentials");
  }
  if (plan.remote) {
    if (auto r = agent_->SetRemoteCredentials(*plan.remote); !r)
      return Fail(Errorf("peer: remote ICE credentials: %w", r.error()));
  }
  for (const auto& candidate : plan.candidates) {
    auto added = agent_->AddRemoteCandidate(candidate);
    if (!added) {
      log::Printf("[ICE] remote candidate from the description refused: %v", added.error());
    } else {
      RecordCandidate(true, candidate.candidate);
    }
  }
  if (plan.end_of_candidates) static_cast<void>(agent_->AddRemoteEndOfCandidates());
  return {};
}

Result<void> PeerConnection::Impl::Apply(NegotiationStep step, Negotiation before) {
  // ICE first: when the agent cannot take the description, the negotiation
  // goes back to where it was, so the caller may try again.
  if (auto r = ApplyIce(step.ice); !r) {
    std::lock_guard lock(mu_);
    negotiation_.emplace(std::move(before));
    return r;
  }
  if (step.state_changed) Emit(&Callbacks::on_signaling_state, step.state);
  if (step.plane_extensions) plane_->SetExtensions(*step.plane_extensions);
  for (auto& [sender, negotiation] : step.senders) sender->SetNegotiation(std::move(negotiation));
  if (step.transports) {
    if (auto r = transports_->Ensure(step.transports->first, step.transports->second); !r) return r;
  }
  if (step.start_gathering) {
    Emit(&Callbacks::on_ice_gathering_state, GatheringState::kGathering);
    if (auto r = agent_->GatherCandidates(); !r)
      return Fail(Errorf("peer: gathering: %w", r.error()));
  }
  if (step.raise_negotiation_needed) NegotiationNeeded();
  return {};
}

Result<void> PeerConnection::Impl::SetRemoteDescription(const Description& description) {
  if (closed_.load()) return Fail(Errorf("peer: closed"));
  NegotiationStep step;
  std::optional<Negotiation> before;
  {
    std::lock_guard lock(mu_);
    before.emplace(*negotiation_);
    auto r = negotiation_->SetRemote(description);
    if (!r) return Fail(r.error());
    step = std::move(*r);
  }
  return Apply(std::move(step), std::move(*before));
}

Result<void> PeerConnection::Impl::SetLocalDescription(const Description& description) {
  if (closed_.load()) return Fail(Errorf("peer: closed"));
  NegotiationStep step;
  std::optional<Negotiation> before;
  {
    std::lock_guard lock(mu_);
    before.emplace(*negotiation_);
    auto r = negotiation_->SetLocal(description);
    if (!r) return Fail(r.error());
    step = std::move(*r);
  }
  return Apply(std::move(step), std::move(*before));
}

Result<Description> PeerConnection::Impl::CreateAnswer() {
  if (closed_.load()) return Fail(Errorf("peer: closed"));
  const std::optional<bool> dtls_client = transports_->dtls_client();
  std::lock_guard lock(mu_);
  return negotiation_->CreateAnswer(dtls_client);
}

Result<Description> PeerConnection::Impl::CreateOffer(OfferOptions options) {
  if (closed_.load()) return Fail(Errorf("peer: closed"));
  std::lock_guard lock(mu_);
  return negotiation_->CreateOffer(options);
}

Result<void> PeerConnection::Impl::AddIceCandidate(const ice::CandidateInit& candidate) {
  if (closed_.load()) return Fail(Errorf("peer: closed"));
  std::optional<ice::CandidateInit> now;
  {
    std::lock_guard lock(mu_);
    auto routed = negotiation_->RouteRemoteCandidate(candidate);
    if (!routed) return Fail(routed.error());
    now = std::move(*routed);
  }
  if (!now) return {};  // kept for the restart the answer settles
  auto added = agent_->AddRemoteCandidate(*now);
  if (added) RecordCandidate(true, now->candidate);
  return added;
}

Result<void> PeerConnection::Impl::AddIceEndOfCandidates() {
  if (closed_.load()) return Fail(Errorf("peer: closed"));
  return agent_->AddRemoteEndOfCandidates();
}

Result<std::shared_ptr<Transceiver>> PeerConnection::Impl::AddTransceiver(MediaKind kind,
                                                                          TransceiverInit init) {
  std::shared_ptr<Transceiver> transceiver;
  {
    std::lock_guard lock(mu_);
    if (closed_.load()) return Fail(Errorf("peer: closed"));
    transceiver = negotiation_->AddTransceiver(kind, std::move(init));
  }
  NegotiationNeeded();
  return transceiver;
}

Result<std::shared_ptr<DataChannelSurface>> PeerConnection::Impl::CreateDataChannel(
    std::string label, sctp::DataChannelInit init) {
  if (closed_.load()) return Fail(Errorf("peer: closed"));
  std::shared_ptr<sctp::Association> sctp = transports_->association();
  if (!sctp) {
    bool first_ask = false;
    {
      std::lock_guard lock(mu_);
      first_ask = !negotiation_->data_wanted();
      negotiation_->WantData();
    }
    if (first_ask) NegotiationNeeded();
    return Fail(Errorf("peer: no data channel section is negotiated"));
  }
  auto channel = sctp->CreateDataChannel(std::move(label), std::move(init));
  if (!channel) return Fail(channel.error());
  return std::make_shared<SctpDataChannel>(std::move(*channel), sctp->max_message_size());
}

Result<void> PeerConnection::Impl::SendRtcp(std::span<const rtcp::Packet> packets) {
  if (closed_.load()) return Fail(Errorf("peer: closed"));
  auto datagram = rtcp::WriteCompound(packets);
  if (!datagram) return Fail(Errorf("peer: RTCP: %w", datagram.error()));
  return transports_->SendProtected(*datagram, true);
}

// --- Statistics ---

void PeerConnection::Impl::RecordCandidate(bool remote, std::string_view line) {
  auto parsed = ice::ParseCandidateLine(line);
  if (!parsed) return;
  stats::Candidate c;
  c.remote = remote;
  c.transport_id = kTransportId;
  c.address = parsed->address;
  c.port = parsed->port;
  c.protocol = parsed->transport;
  c.candidate_type = parsed->type;
  c.priority = parsed->priority;
  c.resolved = !parsed->mdns;
  c.id = stats::CandidateId(remote, c.address, c.port, c.protocol, c.candidate_type);
  if (!remote && c.candidate_type == "relay") {
    c.url = SoleTurnUrl(config_.ice);
    if (auto url = ice::ParseServerUrl(c.url); !c.url.empty() && url) {
      c.relay_protocol = std::string(ice::RelayProtocolText(url->protocol));
    }
  }
  std::lock_guard lock(mu_);
  auto& list = remote ? remote_candidates_ : local_candidates_;
  if (list.size() >= kMaxRecordedCandidates) return;
  if (std::ranges::any_of(list, [&c](const stats::Candidate& e) { return e.id == c.id; })) return;
  list.push_back(std::move(c));
}

TransportStats PeerConnection::Impl::Stats() const {
  TransportStats stats;
  {
    std::lock_guard lock(mu_);
    stats.ice_state = std::string(ice::ConnectionStateText(ice_state_));
  }
  transports_->FillStats(stats);
  if (agent_ && !closed_.load()) stats.selected_pair = agent_->Selected();
  return stats;
}

stats::Report PeerConnection::Impl::Report() const {
  StatsSnapshot s;
  s.timestamp_ms =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  s.transport = Stats();
  s.srtp_cipher = transports_->srtp_cipher();
  std::vector<std::shared_ptr<Transceiver>> transceivers;
  {
    std::lock_guard lock(mu_);
    transceivers = negotiation_->transceivers();
    s.local_candidates = local_candidates_;
    s.remote_candidates = remote_candidates_;
  }
  for (const auto& t : transceivers) {
    auto sent = t->sender()->GetStats();
    if (!sent) continue;
    s.senders.push_back(StatsSnapshot::Sender{.kind = t->kind(),
                                              .mid = t->mid().value_or(""),
                                              .sent = std::move(*sent),
                                              .codec = t->NegotiatedCodec()});
  }
  s.remote_inbound = plane_->AllRemoteInboundStats();
  if (const auto* estimator = plane_->estimator())
    s.target_bitrate_bps = estimator->TargetBitrate();
  if (agent_) {
    s.consent = agent_->Consent();
    s.pairs = agent_->CandidatePairs();
    s.socket = agent_->SelectedSocket();
  }
  s.media_round_trip_time = plane_->LastRoundTripTime();
  return BuildReport(s);
}

void PeerConnection::Impl::Close() {
  if (closed_.exchange(true)) return;
  std::vector<std::shared_ptr<Transceiver>> transceivers;
  {
    std::lock_guard lock(mu_);
    transceivers = negotiation_->transceivers();
    peer_state_ = PeerState::kClosed;
    ice_state_ = ice::ConnectionState::kClosed;
  }
  // Tracks outlive the peer; unbound, their writes stop reaching it.
  for (const auto& t : transceivers) t->sender()->Stop();
  // Top down, so nothing below is used by what is above once it goes.
  if (plane_) plane_->Close();
  if (transports_) transports_->Close();
  if (agent_) agent_->Close();
  executor_.Close();
  log::Printf("[PEER] closed");
}

// --- The shell's surface ---

PeerConnection::PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
PeerConnection::~PeerConnection() { Close(); }

Result<std::unique_ptr<PeerConnection>> PeerConnection::Create(Configuration config,
                                                               Callbacks callbacks) {
  auto impl = std::make_shared<Impl>(std::move(config), std::move(callbacks));
  if (auto r = impl->Init(); !r) return Fail(r.error());
  return std::unique_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
}

Result<void> PeerConnection::SetRemoteDescription(const Description& d) {
  return impl_->SetRemoteDescription(d);
}
Result<Description> PeerConnection::CreateAnswer() { return impl_->CreateAnswer(); }
Result<Description> PeerConnection::CreateOffer(OfferOptions options) {
  return impl_->CreateOffer(options);
}
Result<void> PeerConnection::SetLocalDescription(const Description& d) {
  return impl_->SetLocalDescription(d);
}
std::optional<Description> PeerConnection::LocalDescription() const {
  return impl_->LocalDescription();
}
std::optional<Description> PeerConnection::RemoteDescription() const {
  return impl_->RemoteDescription();
}
std::optional<Description> PeerConnection::PendingLocalDescription() const {
  return impl_->PendingLocalDescription();
}
jsep::SignalingState PeerConnection::SignalingState() const { return impl_->Signaling(); }
PeerState PeerConnection::ConnectionState() const { return impl_->State(); }
ice::ConnectionState PeerConnection::IceConnectionState() const { return impl_->IceState(); }
Result<void> PeerConnection::AddIceCandidate(const ice::CandidateInit& c) {
  return impl_->AddIceCandidate(c);
}
Result<void> PeerConnection::AddIceEndOfCandidates() { return impl_->AddIceEndOfCandidates(); }
Result<std::shared_ptr<DataChannelSurface>> PeerConnection::CreateDataChannel(
    std::string label, sctp::DataChannelInit init) {
  return impl_->CreateDataChannel(std::move(label), std::move(init));
}
TransportStats PeerConnection::GetTransportStats() const { return impl_->Stats(); }
stats::Report PeerConnection::GetStats() const { return impl_->Report(); }
Result<void> PeerConnection::SendRtcp(std::span<const rtcp::Packet> packets) {
  return impl_->SendRtcp(packets);
}
std::vector<media::OutboundRtpStats> PeerConnection::GetOutboundRtpStats() const {
  return impl_->OutboundStats();
}
Result<std::shared_ptr<Transceiver>> PeerConnection::AddTransceiver(MediaKind kind,
                                                                    TransceiverInit init) {
  return impl_->AddTransceiver(kind, std::move(init));
}
std::vector<std::shared_ptr<Transceiver>> PeerConnection::GetTransceivers() const {
  return impl_->Transceivers();
}
const dtls::Certificate& PeerConnection::Certificate() const { return impl_->Cert(); }
void PeerConnection::OnIceCandidate(decltype(Callbacks::on_ice_candidate) handler) {
  impl_->SetHandler(&Callbacks::on_ice_candidate, std::move(handler));
}
void PeerConnection::OnIceGatheringState(decltype(Callbacks::on_ice_gathering_state) handler) {
  impl_->SetHandler(&Callbacks::on_ice_gathering_state, std::move(handler));
}
void PeerConnection::OnIceConnectionState(decltype(Callbacks::on_ice_connection_state) handler) {
  impl_->SetHandler(&Callbacks::on_ice_connection_state, std::move(handler));
}
void PeerConnection::OnConnectionState(decltype(Callbacks::on_connection_state) handler) {
  impl_->SetHandler(&Callbacks::on_connection_state, std::move(handler));
}
void PeerConnection::OnSignalingState(decltype(Callbacks::on_signaling_state) handler) {
  impl_->SetHandler(&Callbacks::on_signaling_state, std::move(handler));
}
void PeerConnection::OnDtlsState(decltype(Callbacks::on_dtls_state) handler) {
  impl_->SetHandler(&Callbacks::on_dtls_state, std::move(handler));
}
void PeerConnection::OnSelectedPair(decltype(Callbacks::on_selected_pair) handler) {
  impl_->SetHandler(&Callbacks::on_selected_pair, std::move(handler));
}
void PeerConnection::OnNegotiationNeeded(decltype(Callbacks::on_negotiation_needed) handler) {
  impl_->SetHandler(&Callbacks::on_negotiation_needed, std::move(handler));
}
void PeerConnection::OnDataChannel(decltype(Callbacks::on_data_channel) handler) {
  impl_->SetHandler(&Callbacks::on_data_channel, std::move(handler));
}
void PeerConnection::OnRtp(decltype(Callbacks::on_rtp) handler) {
  impl_->SetHandler(&Callbacks::on_rtp, std::move(handler));
}
void PeerConnection::OnRtcp(decltype(Callbacks::on_rtcp) handler) {
  impl_->SetHandler(&Callbacks::on_rtcp, std::move(handler));
}
void PeerConnection::OnTargetBitrate(decltype(Callbacks::on_target_bitrate) handler) {
  impl_->SetHandler(&Callbacks::on_target_bitrate, std::move(handler));
}
void PeerConnection::Close() { impl_->Close(); }

}  // namespace qv::rtc::peer
