#include "rtc/peer/transport_assembly.h"

#include <pthread.h>

#include "core/format.h"
#include "core/log.h"
#include "rtc/peer/demux.h"
#include "rtc/peer/local_description.h"
#include "rtc/peer/stats_builder.h"

namespace qv::rtc::peer {

namespace {

const sdp::MediaDescription* OpenDataSection(const sdp::SessionDescription& description) {
  for (const auto& section : description.media) {
    if (section.port != 0 && IsDataSection(section)) return &section;
  }
  return nullptr;
}

const sdp::MediaDescription* BundleTransportSection(const sdp::SessionDescription& description) {
  const std::string tag = BundleTag(description);
  for (const auto& section : description.media) {
    if (section.port == 0) continue;
    if (tag.empty() || section.Mid() == tag) return &section;
  }
  return nullptr;
}

}  // namespace

TransportAssembly::TransportAssembly(ice::Agent& agent, Clock& clock,
                                     TransportAssemblyConfig config)
    : agent_(agent), clock_(clock), config_(std::move(config)) {
  warmup_ = std::jthread([this] {
    // The association starts first at DTLS connect; SRTP keying joins this.
    sctp_stack_.emplace(sctp::UsrsctpHold::Acquire());
    if (auto library = srtp::LibraryRef::Acquire()) srtp_library_.emplace(std::move(*library));
  });
  pthread_setname_np(warmup_.native_handle(), "qv-stack-warm");
}

TransportAssembly::~TransportAssembly() { Close(); }

Result<void> TransportAssembly::Ensure(const sdp::SessionDescription& local,
                                       const sdp::SessionDescription& remote) {
  const sdp::MediaDescription* local_section = BundleTransportSection(local);
  const sdp::MediaDescription* remote_section = BundleTransportSection(remote);
  if (!local_section || !remote_section) return {};
  const sdp::MediaDescription* local_data = OpenDataSection(local);
  const sdp::MediaDescription* remote_data = OpenDataSection(remote);
  auto fingerprint = sdp::RemoteFingerprint(remote);
  if (!fingerprint) return Fail(Errorf("peer: %w", fingerprint.error()));
  {
    std::lock_guard lock(mu_);
    if (dtls_ || building_ || closed_.load()) return {};
    building_ = true;
  }
  // Our answer's setup decides the role; when we offered "actpass" the
  // remote's answer does (RFC 5763 section 5).
  bool client = local_section->Setup() != sdp::SetupRole::kPassive;
  if (local_section->Setup() == sdp::SetupRole::kActPass)
    client = remote_section->Setup() == sdp::SetupRole::kPassive;
  dtls::TransportConfig dtls_config;
  dtls_config.certificate = config_.certificate;
  dtls_config.role = client ? dtls::Role::kClient : dtls::Role::kServer;
  dtls_config.remote_fingerprint = {fingerprint->algorithm, fingerprint->value};
  if (!config_.dtls_groups.empty()) dtls_config.groups = config_.dtls_groups;
  dtls_config.client_hello_hook = config_.client_hello_hook;
  // The assembly is closed (and DTLS with it) before it goes.
  dtls_config.on_state = [this](dtls::State state) { OnDtlsState(state); };
  dtls_config.send = [this](std::span<const uint8_t> datagram) {
    const bool ok = agent_.Transport().Send(datagram);
    if (ok) bytes_sent_ += datagram.size();
    return ok;
  };
  // The first retransmission of each flight follows the pair's round trip.
  dtls_config.path_round_trip = [this] { return agent_.PathRoundTrip(); };
  auto dtls = dtls::Transport::Create(std::move(dtls_config), clock_);
  if (!dtls) {
    std::lock_guard lock(mu_);
    building_ = false;
    return Fail(Errorf("peer: DTLS: %w", dtls.error()));
  }
  std::shared_ptr<dtls::Transport> transport(std::move(*dtls));
  std::shared_ptr<sctp::Association> association;
  if (local_data && remote_data) association = MakeAssociation(*transport, *remote_data, client);
  {
    std::lock_guard lock(mu_);
    building_ = false;
    if (!closed_.load()) {
      dtls_ = transport;
      dtls_client_ = client;
      sctp_ = association;
      transport.reset();
      association.reset();
    }
  }
  if (association) association->Close();
  if (transport) transport->Close();
  MaybeStartDtls();
  return {};
}

std::shared_ptr<sctp::Association> TransportAssembly::MakeAssociation(
    dtls::Transport& transport, const sdp::MediaDescription& remote_data, bool dtls_client) {
  // RFC 8841: a remote that states no limit accepts 64 KiB.
  const uint64_t remote_max = remote_data.MaxMessageSize().value_or(65536);
  auto association = std::make_shared<sctp::Association>(sctp::AssociationConfig{
      .lower = transport,
      .local_port = 5000,
      .remote_port = remote_data.SctpPort().value_or(5000),
      .remote_max_message_size = static_cast<size_t>(remote_max),
      .local_max_message_size = config_.local_max_message_size,
      .dtls_client = dtls_client,
  });
  max_message_size_.store(association->max_message_size());
  association->OnStateChange([](sctp::AssociationState state) {
    log::Printf("[SCTP] association %s", sctp::AssociationStateName(state));
  });
  association->OnDataChannel([this](std::shared_ptr<sctp::DataChannel> channel) {
    if (closed_.load()) return;
    log::Printf("[PEER] data channel %q opened by the remote (id %d)", channel->label(),
                channel->id());
    if (config_.on_data_channel) config_.on_data_channel(std::move(channel), max_message_size());
  });
  sctp::Association* raw_association = association.get();
  transport.SetReceiver([raw_association](std::span<const uint8_t> packet) {
    raw_association->HandlePacket(packet);
  });
  return association;
}

void TransportAssembly::OnIceConnected() {
  ice_up_.store(true);
  MaybeStartDtls();
}

void TransportAssembly::MaybeStartDtls() {
  std::shared_ptr<dtls::Transport> dtls;
  {
    std::lock_guard lock(mu_);
    if (!dtls_ || dtls_started_ || !ice_up_.load()) return;
    dtls_started_ = true;
    dtls = dtls_;
  }
  if (auto r = dtls->Start(); !r) log::Printf("[DTLS] start failed: %v", r.error());
}

void TransportAssembly::OnDtlsState(dtls::State state) {
  std::shared_ptr<sctp::Association> sctp;
  std::shared_ptr<dtls::Transport> dtls;
  if (state == dtls::State::kConnected) {
    std::lock_guard lock(mu_);
    sctp = sctp_;
    dtls = dtls_;
  }
  log::Printf("[DTLS] state %s", dtls::StateName(state));
  // The data channels wait on the SCTP handshake, the media on nothing yet:
  // the INIT leaves before the SRTP keying.
  if (sctp) {
    if (auto started = sctp->Start(); !started)
      log::Printf("[SCTP] start failed: %v", started.error());
  }
  if (dtls) StartSrtp(*dtls);
  if (config_.on_dtls_state) config_.on_dtls_state(state);
}

void TransportAssembly::StartSrtp(dtls::Transport& dtls) {
  std::call_once(warmed_, [this] { warmup_.join(); });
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
  {
    std::lock_guard lock(mu_);
    if (srtp_) return;
    srtp_ = std::move(*session);
  }
  log::Printf("[SRTP] keyed with %s", dtls::SrtpProfileName(keys->profile));
  if (config_.on_srtp_ready) config_.on_srtp_ready();
}

Result<void> TransportAssembly::SendProtected(std::vector<uint8_t>& packet, bool rtcp) {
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
  if (!agent_.Transport().Send(packet))
    return Fail(Errorf("peer: the ICE transport refused a packet"));
  bytes_sent_ += packet.size();
  return {};
}

void TransportAssembly::HandleIncoming(std::span<const uint8_t> packet) {
  bytes_received_ += packet.size();
  const PacketKind kind = Demux(packet);
  if (kind == PacketKind::kRtp || kind == PacketKind::kRtcp) {
    HandleMedia(packet);
    return;
  }
  if (kind != PacketKind::kDtls) return;
  std::shared_ptr<dtls::Transport> dtls;
  {
    std::lock_guard lock(mu_);
    dtls = dtls_;
  }
  if (dtls) dtls->HandlePacket(packet);
}

void TransportAssembly::HandleMedia(std::span<const uint8_t> packet) {
  std::shared_ptr<srtp::Session> session;
  {
    std::lock_guard lock(mu_);
    session = srtp_;
  }
  if (!session || closed_.load()) return;
  std::vector<uint8_t> bytes(packet.begin(), packet.end());
  if (Demux(packet) == PacketKind::kRtcp) {
    if (auto r = session->UnprotectRtcp(bytes); !r) {
      log::Printf("[SRTP] incoming RTCP dropped: %v", r.error());
      return;
    }
    if (config_.on_rtcp) config_.on_rtcp(std::move(bytes));
    return;
  }
  if (!config_.on_rtp) return;
  if (config_.drop_incoming_rtp_for_test && config_.drop_incoming_rtp_for_test(packet)) return;
  if (auto r = session->UnprotectRtp(bytes); !r) {
    log::Printf("[SRTP] incoming RTP dropped: %v", r.error());
    return;
  }
  config_.on_rtp(std::move(bytes));
}

std::optional<bool> TransportAssembly::dtls_client() const {
  std::lock_guard lock(mu_);
  return dtls_client_;
}

std::shared_ptr<sctp::Association> TransportAssembly::association() const {
  std::lock_guard lock(mu_);
  return sctp_;
}

dtls::State TransportAssembly::dtls_state() const {
  std::shared_ptr<dtls::Transport> dtls;
  {
    std::lock_guard lock(mu_);
    dtls = dtls_;
  }
  return dtls ? dtls->GetState() : dtls::State::kNew;
}

void TransportAssembly::FillStats(TransportStats& stats) const {
  std::shared_ptr<dtls::Transport> dtls;
  std::shared_ptr<srtp::Session> srtp;
  {
    std::lock_guard lock(mu_);
    dtls = dtls_;
    srtp = srtp_;
  }
  stats.dtls_state = std::string(dtls::StateName(dtls ? dtls->GetState() : dtls::State::kNew));
  stats.bytes_sent = bytes_sent_.load();
  stats.bytes_received = bytes_received_.load();
  if (srtp) stats.srtp_profile = std::string(dtls::SrtpProfileName(srtp->profile()));
  if (dtls) {
    stats.dtls_version = dtls->VersionText();
    stats.dtls_group = dtls->NegotiatedGroup();
    stats.remote_certificate_der = dtls->RemoteCertificateDer();
  }
}

std::string TransportAssembly::srtp_cipher() const {
  std::lock_guard lock(mu_);
  return srtp_ ? std::string(SrtpCipherName(srtp_->profile())) : std::string();
}

void TransportAssembly::Close() {
  if (closed_.exchange(true)) return;
  std::shared_ptr<dtls::Transport> dtls;
  std::shared_ptr<sctp::Association> sctp;
  {
    std::lock_guard lock(mu_);
    dtls = std::move(dtls_);
    sctp = std::move(sctp_);
  }
  if (sctp) sctp->Close();
  if (dtls) dtls->Close();
}

}  // namespace qv::rtc::peer
