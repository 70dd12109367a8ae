#include "rtc/peer/peer_connection.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/format.h"
#include "core/log.h"
#include "core/serial_executor.h"
#include "rtc/dtls/transport.h"
#include "rtc/media/default_interceptors.h"
#include "rtc/peer/local_description.h"
#include "rtc/peer/random.h"
#include "rtc/peer/sctp_data_channel.h"
#include "rtc/rtcp/reader.h"
#include "rtc/rtcp/writer.h"
#include "rtc/rtp/extension_map.h"
#include "rtc/sctp/association.h"
#include "rtc/sdp/sdp.h"
#include "rtc/srtp/session.h"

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

// RFC 7983: the first byte tells DTLS (20..63) from RTP and RTCP (128..191).
bool IsDtls(std::span<const uint8_t> packet) {
  return !packet.empty() && packet[0] >= 20 && packet[0] <= 63;
}
bool IsRtpOrRtcp(std::span<const uint8_t> packet) {
  return !packet.empty() && packet[0] >= 128 && packet[0] <= 191;
}
// RFC 5761 section 4: with RTP and RTCP on one port, the second byte of RTCP
// is its packet type, 192..223, which no dynamic or static payload type with
// the marker set reaches.
bool IsRtcp(std::span<const uint8_t> packet) {
  return packet.size() >= 2 && packet[1] >= 192 && packet[1] <= 223;
}

constexpr char kTransportId[] = "T01";
// More candidates than any honest gathering yields; the rest go unlisted.
constexpr size_t kMaxRecordedCandidates = 64;

// The IANA names of the protection profiles (RFC 5764, RFC 7714), as the
// statistics name them.
std::string_view SrtpCipherName(dtls::SrtpProfile profile) {
  switch (profile) {
    case dtls::SrtpProfile::kAes128CmSha1_80:
      return "AES_CM_128_HMAC_SHA1_80";
    case dtls::SrtpProfile::kAes128CmSha1_32:
      return "AES_CM_128_HMAC_SHA1_32";
    case dtls::SrtpProfile::kAeadAes128Gcm:
      return "AEAD_AES_128_GCM";
    case dtls::SrtpProfile::kAeadAes256Gcm:
      return "AEAD_AES_256_GCM";
    case dtls::SrtpProfile::kNone:
      break;
  }
  return "";
}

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

std::optional<MediaKind> KindOf(const sdp::MediaDescription& section) {
  if (!section.IsRtp()) return std::nullopt;
  if (section.media == "video") return MediaKind::kVideo;
  if (section.media == "audio") return MediaKind::kAudio;
  return std::nullopt;
}

std::string RandomSessionId() {
  // A positive 63-bit number, as RFC 8866 suggests for sess-id.
  return std::to_string(RandomValue<uint64_t>() & 0x7fffffffffffffffULL);
}

// The accepted data section of a description, if any.
const sdp::MediaDescription* DataSection(const sdp::SessionDescription& description) {
  for (const auto& section : description.media) {
    if (section.port != 0 && IsDataSection(section)) return &section;
  }
  return nullptr;
}

// The section whose transport everything shares under BUNDLE: the first
// accepted one (the bundle tag).
const sdp::MediaDescription* TransportSection(const sdp::SessionDescription& description) {
  const std::string tag = BundleTag(description);
  for (const auto& section : description.media) {
    if (section.port == 0) continue;
    if (tag.empty() || section.Mid() == tag) return &section;
  }
  return nullptr;
}

}  // namespace

class PeerConnection::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(Configuration config, Callbacks callbacks)
      : config_(std::move(config)),
        callbacks_(std::move(callbacks)),
        clock_(config_.clock ? *config_.clock : RealClock()),
        executor_("qv-peer"),
        session_id_(RandomSessionId()) {}

  Result<void> Init();

  Result<void> SetRemoteDescription(const Description& description);
  Result<Description> CreateAnswer();
  Result<Description> CreateOffer(OfferOptions options);
  Result<void> SetLocalDescription(const Description& description);
  Result<void> AddIceCandidate(const ice::CandidateInit& candidate);
  Result<void> AddIceEndOfCandidates();
  Result<std::shared_ptr<DataChannelSurface>> CreateDataChannel(std::string label,
                                                                sctp::DataChannelInit init);
  void Close();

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
  ice::ConnectionState IceState() const {
    std::lock_guard lock(mu_);
    return ice_state_;
  }

  std::optional<Description> LocalDescription() const {
    std::lock_guard lock(mu_);
    if (pending_local_) return pending_local_->text;
    if (current_local_) return current_local_->text;
    return std::nullopt;
  }
  std::optional<Description> RemoteDescription() const {
    std::lock_guard lock(mu_);
    if (pending_remote_) return pending_remote_->text;
    if (current_remote_) return current_remote_->text;
    return std::nullopt;
  }
  std::optional<Description> PendingLocalDescription() const {
    std::lock_guard lock(mu_);
    if (pending_local_) return pending_local_->text;
    return std::nullopt;
  }
  jsep::SignalingState Signaling() const {
    std::lock_guard lock(mu_);
    return signaling_;
  }
  PeerState State() const {
    std::lock_guard lock(mu_);
    return peer_state_;
  }
  TransportStats Stats() const;
  const dtls::Certificate& Cert() const { return *certificate_; }

 private:
  struct Parsed {
    Description text;
    sdp::SessionDescription sdp;
  };

  // Runs a peer event on the executor unless the peer has closed by then.
  void Emit(std::function<void(Impl&)> event) {
    executor_.Post([weak = weak_from_this(), event = std::move(event)] {
      auto self = weak.lock();
      if (!self || self->closed_.load()) return;
      event(*self);
    });
  }

  void OnLocalCandidate(ice::CandidateInit candidate);
  void OnIceState(ice::ConnectionState state);
  void OnDtlsState(dtls::State state);
  void OnIncoming(std::span<const uint8_t> packet);
  void OnIncomingMedia(std::span<const uint8_t> packet);
  // Keys SRTP from the connected DTLS transport and lets the senders send.
  void StartSrtp(dtls::Transport& dtls);
  Result<void> SendProtected(std::vector<uint8_t>& packet, bool rtcp);
  // Recomputes the aggregate state and, when it moved, queues the event.
  void UpdatePeerStateLocked();
  // Builds DTLS and SCTP once both descriptions of the first negotiation are
  // known; starts DTLS when ICE is already up.
  Result<void> EnsureTransports(const sdp::SessionDescription& local,
                                const sdp::SessionDescription& remote);
  void MaybeStartDtls();
  std::shared_ptr<sctp::Association> MakeAssociation(dtls::Transport& transport,
                                                     const sdp::MediaDescription& remote_data,
                                                     bool dtls_client);
  Result<void> ApplyRemoteIce(const sdp::SessionDescription& remote, bool& restarted);
  LocalParameters LocalParamsLocked(sdp::SetupRole setup);

  const Configuration config_;
  mutable std::mutex handlers_mu_;
  Callbacks callbacks_;  // guarded by handlers_mu_
  std::atomic<size_t> sctp_max_message_size_{65536};
  Clock& clock_;
  SerialExecutor executor_;
  const std::string session_id_;
  std::shared_ptr<dtls::Certificate> certificate_;
  std::unique_ptr<ice::Agent> agent_;  // set in Init, reset only by Close
  std::atomic<bool> closed_{false};

  mutable std::mutex mu_;
  jsep::SignalingState signaling_ = jsep::SignalingState::kStable;  // guarded by mu_
  std::optional<Parsed> current_local_, current_remote_;            // guarded by mu_
  std::optional<Parsed> pending_local_, pending_remote_;            // guarded by mu_
  uint64_t session_version_ = 1;                                    // guarded by mu_
  std::string remote_ufrag_;                                        // guarded by mu_
  std::string pinned_fingerprint_;                                  // guarded by mu_
  std::string bundle_mid_ = "0";                                    // guarded by mu_
  int bundle_index_ = 0;                                            // guarded by mu_
  bool gathering_started_ = false;                                  // guarded by mu_
  bool dtls_started_ = false;                                       // guarded by mu_
  bool dtls_client_ = true;                                         // guarded by mu_
  ice::ConnectionState ice_state_ = ice::ConnectionState::kNew;     // guarded by mu_
  dtls::State dtls_state_ = dtls::State::kNew;                      // guarded by mu_
  PeerState peer_state_ = PeerState::kNew;                          // guarded by mu_
  std::shared_ptr<dtls::Transport> dtls_;                           // guarded by mu_
  std::shared_ptr<sctp::Association> sctp_;                         // guarded by mu_
  std::vector<std::shared_ptr<Transceiver>> transceivers_;          // guarded by mu_
  bool data_wanted_ = false;                                        // guarded by mu_
  std::shared_ptr<srtp::Session> srtp_;                             // guarded by mu_
  std::atomic<uint64_t> bytes_sent_{0};
  std::atomic<uint64_t> bytes_received_{0};
  // Every candidate either side offered, for the statistics; bounded so that
  // a remote trickling without end cannot grow it.
  std::vector<stats::Candidate> local_candidates_;   // guarded by mu_
  std::vector<stats::Candidate> remote_candidates_;  // guarded by mu_
  const std::string cname_ = RandomToken(16);
  // Last, so that it goes first: its pacer and report timer call into the
  // members above.
  std::shared_ptr<media::MediaPlane> plane_;  // set in Init

 public:
  Result<std::shared_ptr<Transceiver>> AddTransceiver(MediaKind kind, TransceiverInit init);
  std::vector<std::shared_ptr<Transceiver>> Transceivers() const {
    std::lock_guard lock(mu_);
    return transceivers_;
  }

 private:
  std::shared_ptr<Transceiver> NewTransceiverLocked(MediaKind kind, TransceiverInit init);
  // Gives every transceiver without a mid an unused one and describes all.
  std::vector<LocalMedia> OfferMediaLocked();
  void AssociateLocked(const sdp::SessionDescription& offer);
  // What each sender is to do now; applied outside the lock, since binding a
  // track runs its hooks.
  using SenderUpdates = std::vector<std::pair<std::shared_ptr<RtpSender>, SenderNegotiation>>;
  SenderUpdates RecordNegotiatedLocked(const sdp::SessionDescription& answer, bool we_answered);
  void ApplySenderUpdates(SenderUpdates updates);

 public:
  Result<void> SendRtcp(std::span<const rtcp::Packet> packets);
  std::vector<media::OutboundRtpStats> OutboundStats() const;
  stats::Report Report() const;
  void RecordCandidate(bool remote, std::string_view line);

 private:
  void NegotiationNeeded();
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
  ice::AgentCallbacks ice_callbacks;
  ice_callbacks.on_local_candidate = [weak](const ice::CandidateInit& candidate) {
    if (auto self = weak.lock()) self->OnLocalCandidate(candidate);
  };
  ice_callbacks.on_gathering_done = [weak] {
    if (auto self = weak.lock()) {
      self->Emit([](Impl& impl) {
        if (auto h = impl.Handler(&Callbacks::on_ice_gathering_state)) h(GatheringState::kComplete);
        if (auto h = impl.Handler(&Callbacks::on_ice_candidate)) h(std::nullopt);
      });
    }
  };
  ice_callbacks.on_connection_state = [weak](ice::ConnectionState state) {
    if (auto self = weak.lock()) self->OnIceState(state);
  };
  ice_callbacks.on_selected_pair = [weak](const ice::SelectedPair& pair) {
    if (auto self = weak.lock()) {
      self->Emit([pair](Impl& impl) {
        if (auto h = impl.Handler(&Callbacks::on_selected_pair)) h(pair);
      });
    }
  };
  // The host answers the viewer's offer, so it is the controlled agent.
  auto agent = ice::Agent::Create(config_.loop, config_.ice, ice::AgentConfig{.controlling = false},
                                  std::move(ice_callbacks));
  if (!agent) return Fail(Errorf("peer: ICE agent: %w", agent.error()));
  agent_ = std::move(*agent);
  agent_->Transport().SetReceiver([weak](std::span<const uint8_t> packet) {
    if (auto self = weak.lock()) self->OnIncoming(packet);
  });

  media::MediaPlaneConfig media_config;
  media_config.clock = &clock_;
  // The plane is closed before the peer goes (Close, or its own destructor
  // as the last member), so its wire may use the peer directly.
  media_config.send_rtp = [this](std::vector<uint8_t>& packet) {
    return SendProtected(packet, false);
  };
  media_config.send_rtcp = [this](std::vector<uint8_t>& packet) {
    return SendProtected(packet, true);
  };
  if (config_.interceptors) media_config.interceptors = *config_.interceptors;
  media_config.estimator_factory = config_.estimator_factory;
  media_config.on_estimator = config_.on_estimator;
  media_config.cname = cname_;
  auto plane = media::MediaPlane::Create(std::move(media_config));
  if (!plane) return Fail(Errorf("peer: media: %w", plane.error()));
  plane_ = std::move(*plane);
  return {};
}

Result<void> PeerConnection::Impl::SendProtected(std::vector<uint8_t>& packet, bool rtcp) {
  std::shared_ptr<srtp::Session> session;
  {
    std::lock_guard lock(mu_);
    session = srtp_;
  }
  if (!session) return Fail(Errorf("peer: no SRTP keys yet"));
  auto protectedp = rtcp ? session->ProtectRtcp(packet) : session->ProtectRtp(packet);
  if (!protectedp) return Fail(Errorf("peer: SRTP: %w", protectedp.error()));
  // A datagram the transport cannot take now is lost, as on any path; the
  // receiver's feedback repairs what matters.
  if (!agent_->Transport().Send(packet))
    return Fail(Errorf("peer: the ICE transport refused a packet"));
  bytes_sent_ += packet.size();
  return {};
}

void PeerConnection::Impl::StartSrtp(dtls::Transport& dtls) {
  auto keys = dtls.ExportSrtpKeys();
  if (!keys) {
    log::Printf("[SRTP] no keys from DTLS: %v", keys.error());
    return;
  }
  auto session = srtp::Session::Create(*keys);
  if (!session) {
    log::Printf("[SRTP] session: %v", session.error());
    return;
  }
  std::vector<std::shared_ptr<Transceiver>> transceivers;
  {
    std::lock_guard lock(mu_);
    if (srtp_) return;
    srtp_ = std::move(*session);
    transceivers = transceivers_;
  }
  log::Printf("[SRTP] keyed with %s", dtls::SrtpProfileName(keys->profile));
  for (const auto& t : transceivers) t->sender()->SetTransportReady(true);
}

void PeerConnection::Impl::OnIncomingMedia(std::span<const uint8_t> packet) {
  std::shared_ptr<srtp::Session> session;
  {
    std::lock_guard lock(mu_);
    session = srtp_;
  }
  if (!session || closed_.load()) return;
  std::vector<uint8_t> bytes(packet.begin(), packet.end());
  if (IsRtcp(packet)) {
    if (auto r = session->UnprotectRtcp(bytes); !r) {
      log::Printf("[SRTP] incoming RTCP dropped: %v", r.error());
      return;
    }
    plane_->HandleRtcp(bytes);
    if (auto on_rtcp = Handler(&Callbacks::on_rtcp)) {
      const rtcp::ParsedCompound parsed = rtcp::ParseCompound(bytes);
      for (const auto& p : parsed.packets) on_rtcp(p);
    }
    return;
  }
  auto on_rtp = Handler(&Callbacks::on_rtp);
  if (!on_rtp) return;
  if (config_.drop_incoming_rtp_for_test && config_.drop_incoming_rtp_for_test(packet)) return;
  if (auto r = session->UnprotectRtp(bytes); !r) {
    log::Printf("[SRTP] incoming RTP dropped: %v", r.error());
    return;
  }
  auto parsed = rtp::ParseRtpPacket(bytes);
  if (!parsed) {
    log::Printf("[RTP] incoming packet dropped: %v", parsed.error());
    return;
  }
  on_rtp(*parsed);
}

void PeerConnection::Impl::OnIncoming(std::span<const uint8_t> packet) {
  bytes_received_ += packet.size();
  if (IsRtpOrRtcp(packet)) {
    OnIncomingMedia(packet);
    return;
  }
  if (!IsDtls(packet)) return;
  std::shared_ptr<dtls::Transport> dtls;
  {
    std::lock_guard lock(mu_);
    dtls = dtls_;
  }
  if (dtls) dtls->HandlePacket(packet);
}

void PeerConnection::Impl::OnLocalCandidate(ice::CandidateInit candidate) {
  RecordCandidate(false, candidate.candidate);
  {
    std::lock_guard lock(mu_);
    candidate.sdp_mid = bundle_mid_;
    candidate.sdp_mline_index = bundle_index_;
  }
  Emit([candidate = std::move(candidate)](Impl& impl) {
    if (auto h = impl.Handler(&Callbacks::on_ice_candidate)) h(candidate);
  });
}

void PeerConnection::Impl::OnIceState(ice::ConnectionState state) {
  {
    std::lock_guard lock(mu_);
    ice_state_ = state;
    UpdatePeerStateLocked();
  }
  Emit([state](Impl& impl) {
    if (auto h = impl.Handler(&Callbacks::on_ice_connection_state)) h(state);
  });
  if (state == ice::ConnectionState::kConnected || state == ice::ConnectionState::kCompleted)
    MaybeStartDtls();
}

void PeerConnection::Impl::OnDtlsState(dtls::State state) {
  std::shared_ptr<sctp::Association> sctp;
  std::shared_ptr<dtls::Transport> dtls;
  {
    std::lock_guard lock(mu_);
    dtls_state_ = state;
    UpdatePeerStateLocked();
    if (state == dtls::State::kConnected) {
      sctp = sctp_;
      dtls = dtls_;
    }
  }
  log::Printf("[DTLS] state %s", dtls::StateName(state));
  Emit([state](Impl& impl) {
    if (auto h = impl.Handler(&Callbacks::on_dtls_state)) h(state);
  });
  if (dtls) StartSrtp(*dtls);
  if (sctp) {
    if (auto started = sctp->Start(); !started)
      log::Printf("[SCTP] start failed: %v", started.error());
  }
}

void PeerConnection::Impl::UpdatePeerStateLocked() {
  PeerState next;
  using I = ice::ConnectionState;
  if (closed_.load()) {
    next = PeerState::kClosed;
  } else if (ice_state_ == I::kFailed || dtls_state_ == dtls::State::kFailed) {
    next = PeerState::kFailed;
  } else if (ice_state_ == I::kDisconnected) {
    next = PeerState::kDisconnected;
  } else if ((ice_state_ == I::kConnected || ice_state_ == I::kCompleted) &&
             dtls_state_ == dtls::State::kConnected) {
    next = PeerState::kConnected;
  } else if (dtls_state_ == dtls::State::kClosed) {
    next = PeerState::kClosed;
  } else if (ice_state_ == I::kNew && dtls_state_ == dtls::State::kNew) {
    next = PeerState::kNew;
  } else {
    next = PeerState::kConnecting;
  }
  if (next == peer_state_) return;
  peer_state_ = next;
  log::Printf("[PEER] connection state %s", PeerStateText(next));
  Emit([next](Impl& impl) {
    if (auto h = impl.Handler(&Callbacks::on_connection_state)) h(next);
  });
}

LocalParameters PeerConnection::Impl::LocalParamsLocked(sdp::SetupRole setup) {
  const ice::Credentials credentials = agent_->LocalCredentials();
  LocalParameters params;
  params.ice_ufrag = credentials.ufrag;
  params.ice_pwd = credentials.pwd;
  params.fingerprint = certificate_->Fingerprint();
  params.setup = setup;
  params.session_id = session_id_;
  params.session_version = ++session_version_;
  params.cname = cname_;
  return params;
}

Result<void> PeerConnection::Impl::ApplyRemoteIce(const sdp::SessionDescription& remote,
                                                  bool& restarted) {
  restarted = false;
  const sdp::MediaDescription* section = TransportSection(remote);
  if (!section) return Fail(Errorf("peer: the remote description accepts no section"));
  const sdp::IceParameters ice = sdp::IceParametersFor(remote, *section);
  if (!ice.ufrag || !ice.pwd)
    return Fail(Errorf("peer: the remote description has no ICE credentials"));
  auto candidates = section->Candidates();
  if (!candidates) return Fail(Errorf("peer: remote candidates: %w", candidates.error()));
  std::string previous;
  {
    std::lock_guard lock(mu_);
    previous = remote_ufrag_;
  }
  if (previous == *ice.ufrag) return {};
  // New remote credentials after a first negotiation: the remote restarts
  // ICE. When the host offered the restart it already has new credentials.
  if (!previous.empty()) {
    bool host_restarting = false;
    {
      std::lock_guard lock(mu_);
      host_restarting = signaling_ == jsep::SignalingState::kHaveLocalOffer;
    }
    if (!host_restarting) {
      if (auto r = agent_->Restart(); !r) return Fail(Errorf("peer: ICE restart: %w", r.error()));
    }
    restarted = true;
  }
  if (auto r = agent_->SetRemoteCredentials({std::string(*ice.ufrag), std::string(*ice.pwd)}); !r) {
    return Fail(Errorf("peer: remote ICE credentials: %w", r.error()));
  }
  {
    std::lock_guard lock(mu_);
    remote_ufrag_ = *ice.ufrag;
  }
  const std::string mid(section->Mid().value_or(""));
  for (const auto& candidate : *candidates) {
    const std::string line = sdp::Write(candidate);
    auto added = agent_->AddRemoteCandidate(ice::CandidateInit{
        .candidate = line, .sdp_mid = mid, .username_fragment = std::string(*ice.ufrag)});
    if (!added) {
      log::Printf("[ICE] remote candidate from the description refused: %v", added.error());
    } else {
      RecordCandidate(true, line);
    }
  }
  if (section->EndOfCandidates()) static_cast<void>(agent_->AddRemoteEndOfCandidates());
  return {};
}

Result<void> PeerConnection::Impl::SetRemoteDescription(const Description& description) {
  if (closed_.load()) return Fail(Errorf("peer: closed"));
  if (description.type == jsep::SdpType::kRollback) {
    std::lock_guard lock(mu_);
    auto next = jsep::Apply(signaling_, false, description.type);
    if (!next) return Fail(next.error());
    pending_remote_.reset();
    signaling_ = *next;
    Emit([s = *next](Impl& impl) {
      if (auto h = impl.Handler(&Callbacks::on_signaling_state)) h(s);
    });
    return {};
  }
  auto parsed = sdp::Parse(description.sdp);
  if (!parsed) return Fail(Errorf("peer: remote description: %w", parsed.error()));
  auto fingerprint = sdp::RemoteFingerprint(*parsed);
  if (!fingerprint) return Fail(Errorf("peer: remote description: %w", fingerprint.error()));
  {
    std::lock_guard lock(mu_);
    auto next = jsep::Apply(signaling_, false, description.type);
    if (!next) return Fail(next.error());
    if (!pinned_fingerprint_.empty() && pinned_fingerprint_ != fingerprint->value) {
      return Fail(Errorf("peer: the remote DTLS certificate changed during the session"));
    }
  }
  bool restarted = false;
  if (auto ice = ApplyRemoteIce(*parsed, restarted); !ice) return ice;
  if (restarted) log::Printf("[ICE] restart: new remote credentials");

  std::optional<Parsed> local_for_transports;
  jsep::SignalingState next_state;
  SenderUpdates sender_updates;
  {
    std::lock_guard lock(mu_);
    auto next = jsep::Apply(signaling_, false, description.type);
    if (!next) return Fail(next.error());
    next_state = *next;
    Parsed remote{description, std::move(*parsed)};
    if (description.type == jsep::SdpType::kOffer) {
      AssociateLocked(remote.sdp);
      pending_remote_ = std::move(remote);
    } else {
      // An answer (or final pranswer) to the host's offer.
      sender_updates = RecordNegotiatedLocked(remote.sdp, false);
      current_remote_ = std::move(remote);
      if (pending_local_) current_local_ = std::move(pending_local_);
      pending_local_.reset();
      pending_remote_.reset();
      local_for_transports = current_local_;
    }
    signaling_ = next_state;
  }
  Emit([next_state](Impl& impl) {
    if (auto h = impl.Handler(&Callbacks::on_signaling_state)) h(next_state);
  });
  ApplySenderUpdates(std::move(sender_updates));
  if (local_for_transports) {
    std::optional<Parsed> remote;
    {
      std::lock_guard lock(mu_);
      remote = current_remote_;
    }
    return EnsureTransports(local_for_transports->sdp, remote->sdp);
  }
  return {};
}

Result<Description> PeerConnection::Impl::CreateAnswer() {
  std::lock_guard lock(mu_);
  if (closed_.load()) return Fail(Errorf("peer: closed"));
  if (signaling_ != jsep::SignalingState::kHaveRemoteOffer || !pending_remote_) {
    return Fail(Errorf("peer: cannot create an answer in state %s", jsep::ToString(signaling_)));
  }
  // The host is the DTLS client unless the offer insists on being it; an
  // existing association keeps its role.
  sdp::SetupRole setup = sdp::SetupRole::kActive;
  if (dtls_) {
    setup = dtls_client_ ? sdp::SetupRole::kActive : sdp::SetupRole::kPassive;
  } else if (const auto* section = TransportSection(pending_remote_->sdp);
             section && section->Setup() == sdp::SetupRole::kActive) {
    setup = sdp::SetupRole::kPassive;
  }
  std::vector<LocalMedia> media;
  for (const auto& t : transceivers_) media.push_back(t->Describe());
  auto answer = BuildAnswer(pending_remote_->sdp, LocalParamsLocked(setup),
                            [&](std::string_view mid) -> const LocalMedia* {
                              for (const auto& m : media) {
                                if (m.mid == mid) return &m;
                              }
                              return nullptr;
                            });
  if (!answer) return Fail(answer.error());
  return Description{jsep::SdpType::kAnswer, sdp::Write(*answer)};
}

Result<Description> PeerConnection::Impl::CreateOffer(OfferOptions options) {
  if (closed_.load()) return Fail(Errorf("peer: closed"));
  bool initial = false;
  {
    std::lock_guard lock(mu_);
    if (signaling_ != jsep::SignalingState::kStable) {
      return Fail(Errorf("peer: cannot create an offer in state %s", jsep::ToString(signaling_)));
    }
    initial = !current_local_;
  }
  if (initial) {
    // Nothing negotiated yet: the host never offers first to a viewer, but a
    // peer of our own can be the offerer (tests): a data section and the
    // transceivers.
    std::lock_guard lock(mu_);
    auto offer =
        BuildOffer(nullptr, LocalParamsLocked(sdp::SetupRole::kActPass), OfferMediaLocked(), true);
    if (!offer) return Fail(offer.error());
    return Description{jsep::SdpType::kOffer, sdp::Write(*offer)};
  }
  if (options.ice_restart) {
    if (auto r = agent_->Restart(); !r) return Fail(Errorf("peer: ICE restart: %w", r.error()));
    log::Printf("[ICE] restart: new local credentials for the host's offer");
  }
  std::lock_guard lock(mu_);
  auto offer = BuildOffer(&current_local_->sdp, LocalParamsLocked(sdp::SetupRole::kActPass),
                          OfferMediaLocked(), data_wanted_);
  if (!offer) return Fail(offer.error());
  return Description{jsep::SdpType::kOffer, sdp::Write(*offer)};
}

Result<void> PeerConnection::Impl::SetLocalDescription(const Description& description) {
  if (closed_.load()) return Fail(Errorf("peer: closed"));
  std::optional<sdp::SessionDescription> parsed;
  if (description.type != jsep::SdpType::kRollback) {
    auto p = sdp::Parse(description.sdp);
    if (!p) return Fail(Errorf("peer: local description: %w", p.error()));
    parsed = std::move(*p);
  }
  std::optional<Parsed> local_for_transports, remote_for_transports;
  bool start_gathering = false;
  SenderUpdates sender_updates;
  jsep::SignalingState next_state;
  {
    std::lock_guard lock(mu_);
    auto next = jsep::Apply(signaling_, true, description.type);
    if (!next) return Fail(next.error());
    next_state = *next;
    switch (description.type) {
      case jsep::SdpType::kRollback:
        pending_local_.reset();
        break;
      case jsep::SdpType::kOffer:
        pending_local_ = Parsed{description, std::move(*parsed)};
        start_gathering = !gathering_started_;
        gathering_started_ = true;
        break;
      case jsep::SdpType::kAnswer:
      case jsep::SdpType::kPranswer: {
        current_local_ = Parsed{description, std::move(*parsed)};
        sender_updates = RecordNegotiatedLocked(current_local_->sdp, true);
        if (pending_remote_) current_remote_ = std::move(pending_remote_);
        pending_remote_.reset();
        const std::string tag = BundleTag(current_local_->sdp);
        if (!tag.empty()) {
          bundle_mid_ = tag;
          for (size_t i = 0; i < current_local_->sdp.media.size(); ++i) {
            if (current_local_->sdp.media[i].Mid() == tag) bundle_index_ = static_cast<int>(i);
          }
        }
        local_for_transports = current_local_;
        remote_for_transports = current_remote_;
        start_gathering = !gathering_started_;
        gathering_started_ = true;
        break;
      }
    }
    signaling_ = next_state;
  }
  Emit([next_state](Impl& impl) {
    if (auto h = impl.Handler(&Callbacks::on_signaling_state)) h(next_state);
  });
  ApplySenderUpdates(std::move(sender_updates));
  if (local_for_transports && remote_for_transports) {
    if (auto r = EnsureTransports(local_for_transports->sdp, remote_for_transports->sdp); !r)
      return r;
  }
  if (start_gathering) {
    Emit([](Impl& impl) {
      if (auto h = impl.Handler(&Callbacks::on_ice_gathering_state)) h(GatheringState::kGathering);
    });
    if (auto r = agent_->GatherCandidates(); !r)
      return Fail(Errorf("peer: gathering: %w", r.error()));
  }
  return {};
}

Result<void> PeerConnection::Impl::EnsureTransports(const sdp::SessionDescription& local,
                                                    const sdp::SessionDescription& remote) {
  const sdp::MediaDescription* local_section = TransportSection(local);
  const sdp::MediaDescription* remote_section = TransportSection(remote);
  if (!local_section || !remote_section) return {};
  const sdp::MediaDescription* local_data = DataSection(local);
  const sdp::MediaDescription* remote_data = DataSection(remote);
  auto fingerprint = sdp::RemoteFingerprint(remote);
  if (!fingerprint) return Fail(Errorf("peer: %w", fingerprint.error()));
  {
    std::lock_guard lock(mu_);
    if (dtls_) return {};
    pinned_fingerprint_ = fingerprint->value;
  }
  // Our answer's setup decides the role; when we offered "actpass" the
  // remote's answer does (RFC 5763 section 5).
  bool client = local_section->Setup() != sdp::SetupRole::kPassive;
  if (local_section->Setup() == sdp::SetupRole::kActPass)
    client = remote_section->Setup() == sdp::SetupRole::kPassive;
  std::weak_ptr<Impl> weak = weak_from_this();
  dtls::TransportConfig dtls_config;
  dtls_config.certificate = certificate_;
  dtls_config.role = client ? dtls::Role::kClient : dtls::Role::kServer;
  dtls_config.remote_fingerprint = {fingerprint->algorithm, fingerprint->value};
  dtls_config.client_hello_hook = config_.client_hello_hook;
  dtls_config.on_state = [weak](dtls::State state) {
    if (auto self = weak.lock()) self->OnDtlsState(state);
  };
  ice::Agent* agent = agent_.get();
  std::atomic<uint64_t>* sent = &bytes_sent_;
  dtls_config.send = [agent, sent](std::span<const uint8_t> datagram) {
    const bool ok = agent->Transport().Send(datagram);
    if (ok) *sent += datagram.size();
    return ok;
  };
  dtls_config.path_round_trip = [agent] { return agent->PathRoundTrip(); };
  auto dtls = dtls::Transport::Create(std::move(dtls_config), clock_);
  if (!dtls) return Fail(Errorf("peer: DTLS: %w", dtls.error()));
  std::shared_ptr<dtls::Transport> transport(std::move(*dtls));

  std::shared_ptr<sctp::Association> association;
  if (local_data && remote_data) {
    association = MakeAssociation(*transport, *remote_data, client);
  }
  {
    std::lock_guard lock(mu_);
    if (closed_.load() || dtls_) {
      if (association) association->Close();
      transport->Close();
      return {};
    }
    dtls_ = transport;
    dtls_client_ = client;
    sctp_ = association;
  }
  MaybeStartDtls();
  return {};
}

std::shared_ptr<sctp::Association> PeerConnection::Impl::MakeAssociation(
    dtls::Transport& transport, const sdp::MediaDescription& remote_data, bool dtls_client) {
  std::weak_ptr<Impl> weak = weak_from_this();
  // RFC 8841: a remote that states no limit accepts 64 KiB.
  const uint64_t remote_max = remote_data.MaxMessageSize().value_or(65536);
  auto association = std::make_shared<sctp::Association>(sctp::AssociationConfig{
      .lower = transport,
      .local_port = 5000,
      .remote_port = remote_data.SctpPort().value_or(5000),
      .remote_max_message_size = static_cast<size_t>(remote_max),
      .local_max_message_size = 262144,
      .dtls_client = dtls_client,
  });
  sctp_max_message_size_.store(association->max_message_size());
  association->OnStateChange([](sctp::AssociationState state) {
    log::Printf("[SCTP] association %s", sctp::AssociationStateName(state));
  });
  association->OnDataChannel([weak](std::shared_ptr<sctp::DataChannel> channel) {
    auto self = weak.lock();
    if (!self || self->closed_.load()) return;
    log::Printf("[PEER] data channel %q opened by the remote (id %d)", channel->label(),
                channel->id());
    if (auto h = self->Handler(&Callbacks::on_data_channel)) {
      const size_t limit = self->sctp_max_message_size_.load();
      h(std::make_shared<SctpDataChannel>(std::move(channel), limit));
    }
  });
  sctp::Association* raw_association = association.get();
  transport.SetReceiver([raw_association](std::span<const uint8_t> packet) {
    raw_association->HandlePacket(packet);
  });
  return association;
}

void PeerConnection::Impl::MaybeStartDtls() {
  std::shared_ptr<dtls::Transport> dtls;
  {
    std::lock_guard lock(mu_);
    const bool ice_up = ice_state_ == ice::ConnectionState::kConnected ||
                        ice_state_ == ice::ConnectionState::kCompleted;
    if (!dtls_ || dtls_started_ || !ice_up) return;
    dtls_started_ = true;
    dtls = dtls_;
  }
  if (auto r = dtls->Start(); !r) log::Printf("[DTLS] start failed: %v", r.error());
}

Result<void> PeerConnection::Impl::AddIceCandidate(const ice::CandidateInit& candidate) {
  if (closed_.load()) return Fail(Errorf("peer: closed"));
  {
    std::lock_guard lock(mu_);
    if (!pending_remote_ && !current_remote_)
      return Fail(Errorf("peer: a candidate before the remote description"));
  }
  auto added = agent_->AddRemoteCandidate(candidate);
  if (added) RecordCandidate(true, candidate.candidate);
  return added;
}

Result<void> PeerConnection::Impl::AddIceEndOfCandidates() {
  if (closed_.load()) return Fail(Errorf("peer: closed"));
  return agent_->AddRemoteEndOfCandidates();
}

Result<std::shared_ptr<DataChannelSurface>> PeerConnection::Impl::CreateDataChannel(
    std::string label, sctp::DataChannelInit init) {
  std::shared_ptr<sctp::Association> sctp;
  {
    std::lock_guard lock(mu_);
    if (closed_.load()) return Fail(Errorf("peer: closed"));
    sctp = sctp_;
  }
  if (!sctp) {
    bool first_ask = false;
    {
      std::lock_guard lock(mu_);
      first_ask = !data_wanted_;
      data_wanted_ = true;
    }
    if (first_ask) NegotiationNeeded();
    return Fail(Errorf("peer: no data channel section is negotiated"));
  }
  auto channel = sctp->CreateDataChannel(std::move(label), std::move(init));
  if (!channel) return Fail(channel.error());
  return std::make_shared<SctpDataChannel>(std::move(*channel), sctp->max_message_size());
}

std::shared_ptr<Transceiver> PeerConnection::Impl::NewTransceiverLocked(MediaKind kind,
                                                                        TransceiverInit init) {
  std::weak_ptr<Impl> weak = weak_from_this();
  const uint32_t ssrc = RandomSsrc();
  auto sender = std::make_shared<RtpSender>(kind, ssrc, plane_);
  if (srtp_) sender->SetTransportReady(true);
  auto transceiver = std::make_shared<Transceiver>(
      kind, std::move(init), ssrc, RandomToken(16), config_.media_engine.Codecs(kind),
      [weak] {
        if (auto self = weak.lock()) self->NegotiationNeeded();
      },
      std::move(sender));
  transceivers_.push_back(transceiver);
  return transceiver;
}

Result<std::shared_ptr<Transceiver>> PeerConnection::Impl::AddTransceiver(MediaKind kind,
                                                                          TransceiverInit init) {
  std::shared_ptr<Transceiver> transceiver;
  {
    std::lock_guard lock(mu_);
    if (closed_.load()) return Fail(Errorf("peer: closed"));
    transceiver = NewTransceiverLocked(kind, std::move(init));
  }
  NegotiationNeeded();
  return transceiver;
}

void PeerConnection::Impl::AssociateLocked(const sdp::SessionDescription& offer) {
  for (const auto& section : offer.media) {
    const auto kind = KindOf(section);
    const auto mid = section.Mid();
    if (!kind || !mid) continue;
    std::shared_ptr<Transceiver> found;
    for (const auto& t : transceivers_) {
      if (t->mid() == *mid) found = t;
    }
    if (!found && section.port != 0) {
      for (const auto& t : transceivers_) {
        if (!t->mid() && !t->stopped() && t->kind() == *kind) {
          found = t;
          break;
        }
      }
      // An offered section no transceiver wants gets one that only
      // receives, as a browser does; the host never sends on it.
      if (!found)
        found = NewTransceiverLocked(
            *kind, TransceiverInit{.direction = sdp::Direction::kRecvOnly, .stream_ids = {}});
      found->Associate(std::string(*mid));
    }
  }
}

std::vector<LocalMedia> PeerConnection::Impl::OfferMediaLocked() {
  std::vector<std::string> used;
  for (const auto* described : {current_local_ ? &current_local_->sdp : nullptr}) {
    if (!described) continue;
    for (const auto& section : described->media) used.emplace_back(section.Mid().value_or(""));
  }
  for (const auto& t : transceivers_) {
    if (auto mid = t->mid()) used.push_back(*mid);
  }
  std::vector<LocalMedia> media;
  int next = 0;
  for (const auto& t : transceivers_) {
    if (!t->mid() && !t->stopped()) {
      std::string mid;
      do {
        mid = std::to_string(next++);
      } while (std::ranges::find(used, mid) != used.end());
      used.push_back(mid);
      t->Associate(mid);
    }
    if (t->mid()) media.push_back(t->Describe());
  }
  return media;
}

PeerConnection::Impl::SenderUpdates PeerConnection::Impl::RecordNegotiatedLocked(
    const sdp::SessionDescription& answer, bool we_answered) {
  SenderUpdates updates;
  std::optional<rtp::ExtensionMap> plane_extensions;
  for (const auto& t : transceivers_) {
    const auto mid = t->mid();
    if (!mid) continue;
    const sdp::MediaDescription* section = answer.FindMedia(*mid);
    if (!section || section->port == 0) {
      t->Negotiated(std::nullopt, std::nullopt);
      updates.emplace_back(t->sender(), SenderNegotiation{});
      continue;
    }
    const sdp::Direction direction =
        we_answered ? section->GetDirection() : Reverse(section->GetDirection());
    std::optional<CodecParameters> codec;
    if (auto codecs = section->Codecs(); codecs && !codecs->empty())
      codec = FromSdp(codecs->front(), t->kind());
    t->Negotiated(direction, codec);
    SenderNegotiation negotiation;
    negotiation.sending = !t->stopped() && (direction == sdp::Direction::kSendOnly ||
                                            direction == sdp::Direction::kSendRecv);
    negotiation.codec = std::move(codec);
    negotiation.mid = *mid;
    if (auto rows = section->Extmaps(); rows) {
      auto map = rtp::ExtensionMap::FromExtmaps(*rows);
      if (map) {
        negotiation.extensions = std::move(*map);
      } else {
        log::Printf("[RTP] header extensions of mid %q ignored: %v", *mid, map.error());
      }
    }
    // Under BUNDLE every section shares one transport, and with it one
    // transport-wide sequence: the first sending section's map names its id.
    if (negotiation.sending && !plane_extensions) plane_extensions = negotiation.extensions;
    updates.emplace_back(t->sender(), std::move(negotiation));
  }
  if (plane_extensions) plane_->SetExtensions(*plane_extensions);
  return updates;
}

void PeerConnection::Impl::ApplySenderUpdates(SenderUpdates updates) {
  for (auto& [sender, negotiation] : updates) sender->SetNegotiation(std::move(negotiation));
}

Result<void> PeerConnection::Impl::SendRtcp(std::span<const rtcp::Packet> packets) {
  if (closed_.load()) return Fail(Errorf("peer: closed"));
  auto datagram = rtcp::WriteCompound(packets);
  if (!datagram) return Fail(Errorf("peer: RTCP: %w", datagram.error()));
  return SendProtected(*datagram, true);
}

std::vector<media::OutboundRtpStats> PeerConnection::Impl::OutboundStats() const {
  return plane_->AllStats();
}

void PeerConnection::Impl::NegotiationNeeded() {
  if (closed_.load()) return;
  Emit([](Impl& impl) {
    if (impl.Signaling() != jsep::SignalingState::kStable) return;
    if (auto h = impl.Handler(&Callbacks::on_negotiation_needed)) h();
  });
}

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

stats::Report PeerConnection::Impl::Report() const {
  stats::Report report;
  report.timestamp_ms =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const TransportStats transport = Stats();
  std::vector<std::shared_ptr<Transceiver>> transceivers;
  std::vector<stats::Candidate> locals, remotes;
  {
    std::lock_guard lock(mu_);
    transceivers = transceivers_;
    locals = local_candidates_;
    remotes = remote_candidates_;
  }

  // Media: a codec entry per payload type in use, an outbound entry per
  // sender that has sent, and what the remote reported on it.
  std::optional<double> target;
  if (const auto* estimator = plane_->estimator()) {
    if (const int64_t bps = estimator->TargetBitrate(); bps > 0) target = static_cast<double>(bps);
  }
  const auto remote_inbound = plane_->AllRemoteInboundStats();
  std::vector<std::string> codec_ids;
  for (const auto& t : transceivers) {
    const auto sent = t->sender()->GetStats();
    if (!sent) continue;
    const std::string kind(MediaKindText(t->kind()));
    stats::OutboundRtp out;
    out.id = fmt::format("OT01{}{}", kind == "audio" ? 'A' : 'V', sent->ssrc);
    out.ssrc = sent->ssrc;
    out.kind = kind;
    out.mid = t->mid().value_or("");
    out.transport_id = kTransportId;
    if (const auto codec = t->NegotiatedCodec()) {
      out.codec_id = fmt::format("CO{}_{}", kTransportId, codec->payload_type);
      if (std::ranges::find(codec_ids, out.codec_id) == codec_ids.end()) {
        codec_ids.push_back(out.codec_id);
        report.entries.emplace_back(stats::Codec{.id = out.codec_id,
                                                 .transport_id = kTransportId,
                                                 .payload_type = codec->payload_type,
                                                 .mime_type = codec->mime_type,
                                                 .clock_rate = codec->clock_rate,
                                                 .channels = codec->channels,
                                                 .sdp_fmtp_line = codec->fmtp});
      }
    }
    out.packets_sent = sent->packets_sent;
    out.bytes_sent = sent->bytes_sent;
    out.header_bytes_sent = sent->header_bytes_sent;
    out.frames_sent = sent->frames_sent;
    out.nack_count = sent->nack_count;
    out.pli_count = sent->pli_count;
    out.fir_count = sent->fir_count;
    out.retransmitted_packets_sent = sent->retransmitted_packets_sent;
    out.retransmitted_bytes_sent = sent->retransmitted_bytes_sent;
    out.target_bitrate = target;
    const auto remote =
        std::ranges::find(remote_inbound, sent->ssrc, &media::RemoteInboundRtpStats::ssrc);
    if (remote != remote_inbound.end()) {
      stats::RemoteInboundRtp in;
      in.id = fmt::format("RI{}{}", kind == "audio" ? 'A' : 'V', sent->ssrc);
      in.ssrc = sent->ssrc;
      in.kind = kind;
      in.transport_id = kTransportId;
      in.codec_id = out.codec_id;
      in.local_id = out.id;
      in.packets_lost = remote->packets_lost;
      in.fraction_lost = remote->fraction_lost;
      const uint32_t rate = t->NegotiatedCodec() ? t->NegotiatedCodec()->clock_rate : 0;
      in.jitter = rate > 0 ? static_cast<double>(remote->jitter) / rate : 0;
      if (remote->round_trip_time) {
        in.round_trip_time = std::chrono::duration<double>(*remote->round_trip_time).count();
      }
      in.total_round_trip_time =
          std::chrono::duration<double>(remote->total_round_trip_time).count();
      in.round_trip_time_measurements = remote->round_trip_time_measurements;
      out.remote_id = in.id;
      report.entries.emplace_back(std::move(in));
    }
    report.entries.emplace_back(std::move(out));
  }

  // ICE: libnice shows only the pair it selected, so that is the one pair
  // listed; its candidates are listed as the agent saw them (a remote one
  // may be peer-reflexive, and only the agent knows a relay's protocol).
  stats::Transport entry;
  entry.id = kTransportId;
  entry.ice_state = transport.ice_state;
  entry.dtls_state = transport.dtls_state;
  entry.tls_version = transport.dtls_version;
  {
    std::lock_guard lock(mu_);
    if (srtp_) entry.srtp_cipher = std::string(SrtpCipherName(srtp_->profile()));
  }
  entry.bytes_sent = transport.bytes_sent;
  entry.bytes_received = transport.bytes_received;
  if (transport.selected_pair) {
    auto upsert = [](std::vector<stats::Candidate>& list, bool remote,
                     const ice::CandidateInfo& info) {
      const std::string id =
          stats::CandidateId(remote, info.address, info.port, info.protocol, info.type);
      auto it = std::ranges::find(list, id, &stats::Candidate::id);
      if (it == list.end()) {
        list.push_back(stats::Candidate{.id = id,
                                        .remote = remote,
                                        .transport_id = kTransportId,
                                        .address = info.address,
                                        .port = info.port,
                                        .protocol = info.protocol,
                                        .candidate_type = info.type,
                                        .relay_protocol = {},
                                        .url = {},
                                        .priority = 0});
        it = std::prev(list.end());
      }
      if (!info.relay_protocol.empty()) it->relay_protocol = info.relay_protocol;
      return id;
    };
    const ice::SelectedPair& selected = *transport.selected_pair;
    stats::CandidatePair pair;
    pair.local_candidate_id = upsert(locals, false, selected.local);
    pair.remote_candidate_id = upsert(remotes, true, selected.remote);
    pair.id = stats::CandidatePairId(pair.local_candidate_id, pair.remote_candidate_id);
    pair.transport_id = kTransportId;
    const bool failed = transport.ice_state == "failed";
    pair.state = failed ? "failed" : "succeeded";
    pair.nominated = !failed;
    pair.bytes_sent = transport.bytes_sent;
    pair.bytes_received = transport.bytes_received;
    const ice::ConsentStats consent = agent_ ? agent_->Consent() : ice::ConsentStats{};
    pair.requests_sent = consent.requests_sent;
    pair.responses_received = consent.responses_received;
    // The media's reports measure the path the media takes; without them the
    // consent checks do.
    if (auto rtt = plane_->LastRoundTripTime(); rtt && rtt->count() > 0) {
      pair.current_round_trip_time = std::chrono::duration<double>(*rtt).count();
    } else if (consent.round_trip_time) {
      pair.current_round_trip_time =
          std::chrono::duration<double>(*consent.round_trip_time).count();
    }
    entry.selected_candidate_pair_id = pair.id;
    report.entries.emplace_back(std::move(pair));
  }
  for (auto& c : locals) report.entries.emplace_back(std::move(c));
  for (auto& c : remotes) report.entries.emplace_back(std::move(c));
  report.entries.emplace_back(std::move(entry));
  return report;
}

TransportStats PeerConnection::Impl::Stats() const {
  TransportStats stats;
  std::shared_ptr<dtls::Transport> dtls;
  {
    std::lock_guard lock(mu_);
    dtls = dtls_;
    stats.ice_state = std::string(ice::ConnectionStateText(ice_state_));
  }
  stats.dtls_state = std::string(dtls::StateName(dtls ? dtls->GetState() : dtls::State::kNew));
  stats.bytes_sent = bytes_sent_.load();
  stats.bytes_received = bytes_received_.load();
  {
    std::lock_guard lock(mu_);
    if (srtp_) stats.srtp_profile = std::string(dtls::SrtpProfileName(srtp_->profile()));
  }
  if (dtls) {
    stats.dtls_version = dtls->VersionText();
    stats.dtls_group = dtls->NegotiatedGroup();
    stats.remote_certificate_der = dtls->RemoteCertificateDer();
  }
  if (agent_ && !closed_.load()) stats.selected_pair = agent_->Selected();
  return stats;
}

void PeerConnection::Impl::Close() {
  if (closed_.exchange(true)) return;
  std::shared_ptr<dtls::Transport> dtls;
  std::shared_ptr<sctp::Association> sctp;
  std::vector<std::shared_ptr<Transceiver>> transceivers;
  {
    std::lock_guard lock(mu_);
    dtls = std::move(dtls_);
    sctp = std::move(sctp_);
    transceivers = transceivers_;
    signaling_ = jsep::SignalingState::kClosed;
    peer_state_ = PeerState::kClosed;
  }
  // Tracks outlive the peer; unbound, their writes stop reaching it.
  for (const auto& t : transceivers) t->sender()->Stop();
  // Top down, so nothing below is used by what is above once it goes.
  if (plane_) plane_->Close();
  if (sctp) sctp->Close();
  if (dtls) dtls->Close();
  if (agent_) agent_->Close();
  executor_.Close();
  log::Printf("[PEER] closed");
}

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
ice::ConnectionState PeerConnection::IceConnectionState() const { return impl_->IceState(); }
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
void PeerConnection::Close() { impl_->Close(); }

}  // namespace qv::rtc::peer
