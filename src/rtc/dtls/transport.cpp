#include "rtc/dtls/transport.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>

#include "core/format.h"
#include "core/log.h"
#include "rtc/dtls/records.h"

namespace qv::rtc::dtls {
namespace {

constexpr size_t kMaxPlaintext = 16384;  // one record
constexpr size_t kMaxDatagram = 65535;
constexpr size_t kMinMtu = 256;
constexpr size_t kMaxEarlyPackets = 32;
constexpr size_t kMaxUnclaimedData = 64;
constexpr size_t kMaxQueuedEvents = 1024;
constexpr unsigned kMaxRetransmitUs = 60'000'000;
// ECDHE with AEAD only; the ECDSA suites first since WebRTC certificates are
// ECDSA, the RSA ones for peers that still present RSA certificates.
constexpr char kCipherList[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";

std::string GroupNameForNid(int nid) {
  switch (nid) {
    case NID_X25519:
      return "X25519";
    case NID_X448:
      return "X448";
    case NID_X9_62_prime256v1:
      return "P-256";
    case NID_secp384r1:
      return "P-384";
    case NID_secp521r1:
      return "P-521";
    default: {
      const char* sn = OBJ_nid2sn(nid);
      return sn != nullptr ? sn : "";
    }
  }
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ':';
    out += p;
  }
  return out;
}

// The first queued OpenSSL reason, for error texts.
std::string TakeOpenSslReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : Sprintf("error %d", code);
}

}  // namespace

const Error& ErrFingerprintMismatch() {
  static const Error err =
      Error::New("dtls: remote certificate does not match the pinned sha-256 fingerprint");
  return err;
}

const Error& ErrHandshakeTimeout() {
  static const Error err = Error::New("dtls: handshake timed out");
  return err;
}

std::string_view StateName(State state) {
  switch (state) {
    case State::kNew:
      return "new";
    case State::kConnecting:
      return "connecting";
    case State::kConnected:
      return "connected";
    case State::kClosed:
      return "closed";
    case State::kFailed:
      return "failed";
  }
  return "unknown";
}

Transport::Transport(TransportConfig config, Clock& clock)
    : config_(std::move(config)), clock_(clock) {}

Result<std::unique_ptr<Transport>> Transport::Create(TransportConfig config, Clock& clock) {
  if (!config.certificate) return Fail(Error::New("dtls: no local certificate"));
  if (Lower(config.remote_fingerprint.algorithm) != "sha-256") {
    return Fail(
        Errorf("dtls: unsupported fingerprint algorithm %q", config.remote_fingerprint.algorithm));
  }
  auto pinned = ParseSha256Fingerprint(config.remote_fingerprint.value);
  if (!pinned) return Fail(pinned.error());
  if (config.mtu < kMinMtu || config.mtu > kMaxDatagram) {
    return Fail(Errorf("dtls: MTU %d out of range", config.mtu));
  }
  if (!config.send && config.lower == nullptr) {
    return Fail(Error::New("dtls: no way to send datagrams"));
  }
  if (config.handshake_timeout <= std::chrono::milliseconds(0) ||
      config.initial_retransmit <= std::chrono::milliseconds(0)) {
    return Fail(Error::New("dtls: timeouts must be positive"));
  }
  if (config.groups.empty()) return Fail(Error::New("dtls: no key-exchange group"));
  for (SrtpProfile p : config.srtp_profiles) {
    if (FindSrtpProfile(p) == nullptr) return Fail(Error::New("dtls: unknown SRTP profile"));
  }
  std::unique_ptr<Transport> transport(new Transport(std::move(config), clock));
  transport->pinned_ = *pinned;
  if (auto ok = transport->Init(); !ok) return Fail(ok.error());
  return transport;
}

Result<void> Transport::Init() {
  ERR_clear_error();
  ctx_ = SSL_CTX_new(DTLS_method());
  if (ctx_ == nullptr) return Fail(Error::New("dtls: cannot create the DTLS context"));
  SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
  // Renegotiation and resumption have no place in a WebRTC association;
  // the MTU comes from our setting, not from a socket.
  SSL_CTX_set_options(ctx_, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
  if (SSL_CTX_set_cipher_list(ctx_, kCipherList) != 1) {
    return Fail(Error::New("dtls: cipher list refused"));
  }
  if (SSL_CTX_use_certificate(ctx_, config_.certificate->x509()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_, config_.certificate->key()) != 1 ||
      SSL_CTX_check_private_key(ctx_) != 1) {
    return Fail(Error::New("dtls: local certificate or key refused"));
  }
  // Self-signed certificates carry no chain to check: trust is the pinned
  // fingerprint alone, checked in VerifyCallback. The server asks for the
  // client's certificate and refuses a client without one.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx_, &Transport::VerifyCallback, this);
  const std::string groups = Join(config_.groups);
  if (SSL_CTX_set1_groups_list(ctx_, groups.c_str()) != 1) {
    ERR_clear_error();
    return Fail(Errorf("dtls: key-exchange groups %q refused", groups));
  }
  if (!config_.srtp_profiles.empty()) {
    std::vector<std::string> names;
    for (SrtpProfile p : config_.srtp_profiles)
      names.emplace_back(FindSrtpProfile(p)->openssl_name);
    // Unlike most of OpenSSL, this one answers 0 on success.
    if (SSL_CTX_set_tlsext_use_srtp(ctx_, Join(names).c_str()) != 0) {
      ERR_clear_error();
      return Fail(Error::New("dtls: SRTP profiles refused"));
    }
  }

  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr) return Fail(Error::New("dtls: cannot create the DTLS session"));
  SSL_set_app_data(ssl_, this);
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = NewRecordSink(&written_);
  if (rbio_ == nullptr || wbio_ == nullptr) {
    BIO_free(rbio_);
    BIO_free(wbio_);
    rbio_ = wbio_ = nullptr;
    return Fail(Error::New("dtls: cannot create the memory BIOs"));
  }
  // An empty read BIO means "no more for now", never end of stream.
  BIO_set_mem_eof_return(rbio_, -1);
  SSL_set_bio(ssl_, rbio_, wbio_);
  if (SSL_set_mtu(ssl_, static_cast<long>(config_.mtu)) <= 0) {
    return Fail(Errorf("dtls: MTU %d refused", config_.mtu));
  }
  DTLS_set_timer_cb(ssl_, &Transport::TimerCallback);
  SSL_set_msg_callback(ssl_, &Transport::MessageCallback);
  SSL_set_msg_callback_arg(ssl_, this);
  SSL_set_info_callback(ssl_, &Transport::InfoCallback);
  if (config_.role == Role::kClient) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  return {};
}

Transport::~Transport() {
  Close();
  // Destroying a timer waits for its running callback, which takes mu_.
  retransmit_timer_.reset();
  handshake_timer_.reset();
  SSL_free(ssl_);  // frees both BIOs
  SSL_CTX_free(ctx_);
}

Result<void> Transport::Start() {
  std::unique_lock lock(mu_);
  if (closing_) return Fail(Error::New("dtls: transport is closed"));
  if (started_) return Fail(Error::New("dtls: already started"));
  started_ = true;
  SetStateLocked(State::kConnecting);
  handshake_timer_ = clock_.AfterFunc(config_.handshake_timeout, [this] { OnHandshakeTimer(); });
  if (config_.role == Role::kClient) DriveHandshakeLocked();
  auto early = std::move(early_packets_);
  early_packets_.clear();
  for (const auto& packet : early) ProcessLocked(packet);
  CollectOutputLocked();
  ArmRetransmitLocked();
  const bool ended = closing_;
  Flush(lock);
  lock.unlock();
  if (ended) StopTimers();
  return {};
}

void Transport::HandlePacket(std::span<const uint8_t> packet) {
  std::unique_lock lock(mu_);
  const bool was_closing = closing_;
  ProcessLocked(packet);
  CollectOutputLocked();
  ArmRetransmitLocked();
  const bool ended = !was_closing && closing_;
  Flush(lock);
  lock.unlock();
  if (ended) StopTimers();
}

void Transport::ProcessLocked(std::span<const uint8_t> packet) {
  if (closing_ || !LooksLikeDtls(packet) || packet.size() > kMaxDatagram) return;
  if (!started_) {
    if (early_packets_.size() < kMaxEarlyPackets)
      early_packets_.emplace_back(packet.begin(), packet.end());
    return;
  }
  if (BIO_write(rbio_, packet.data(), static_cast<int>(packet.size())) !=
      static_cast<int>(packet.size())) {
    return;
  }
  if (state_ == State::kConnecting) DriveHandshakeLocked();
  if (state_ == State::kConnected) ReadApplicationDataLocked();
  // What OpenSSL left of this datagram (a cut record) must never be read as
  // the start of the next one.
  (void)BIO_reset(rbio_);
}

void Transport::DriveHandshakeLocked() {
  ERR_clear_error();
  const int ret = SSL_do_handshake(ssl_);
  if (ret == 1) {
    OnHandshakeDoneLocked();
    return;
  }
  const int err = SSL_get_error(ssl_, ret);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
  if (verify_error_) {
    FailLocked(*verify_error_);
    return;
  }
  FailLocked(Errorf("dtls: handshake failed: %s", FailureReasonLocked(err)));
}

void Transport::OnHandshakeDoneLocked() {
  X509* peer = SSL_get0_peer_certificate(ssl_);
  if (peer == nullptr) {
    FailLocked(Errorf("%w: the peer presented no certificate", ErrFingerprintMismatch()));
    return;
  }
  std::vector<uint8_t> der;
  const int len = i2d_X509(peer, nullptr);
  if (len > 0) {
    der.resize(static_cast<size_t>(len));
    unsigned char* out = der.data();
    i2d_X509(peer, &out);
  }
  // VerifyCallback already refused a wrong certificate; this guards against a
  // certificate swapped after it ran.
  const Sha256Digest digest = Sha256(der);
  if (der.empty() || CRYPTO_memcmp(digest.data(), pinned_.data(), digest.size()) != 0) {
    FailLocked(ErrFingerprintMismatch());
    return;
  }
  remote_der_ = std::move(der);
  version_text_ = Sprintf("%04X", SSL_version(ssl_));
  const int nid = SSL_get_negotiated_group(ssl_);
  group_ = nid > 0 ? GroupNameForNid(nid) : "";
  if (const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl_)) {
    srtp_profile_ = FindSrtpProfile(static_cast<SrtpProfile>(p->id)) != nullptr
                        ? static_cast<SrtpProfile>(p->id)
                        : SrtpProfile::kNone;
  }
  SetStateLocked(State::kConnected);
  log::Printf("[DTLS] %s connected version=%s group=%s srtp=%s", RoleName(), version_text_, group_,
              SrtpProfileName(srtp_profile_));
}

void Transport::ReadApplicationDataLocked() {
  uint8_t buf[kMaxPlaintext];
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
      std::vector<uint8_t> data(buf, buf + n);
      if (!receiver_) {
        if (unclaimed_data_.size() < kMaxUnclaimedData) unclaimed_data_.push_back(std::move(data));
      } else if (events_.size() < kMaxQueuedEvents) {
        events_.emplace_back(DataEvent{std::move(data)});
      }
      continue;
    }
    const int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
    if (err == SSL_ERROR_ZERO_RETURN) {
      // The peer's close_notify: answer it and end.
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
      closing_ = true;
      SetStateLocked(State::kClosed);
      return;
    }
    FailLocked(Errorf("dtls: association broken: %s", FailureReasonLocked(err)));
    return;
  }
}

std::string_view Transport::RoleName() const {
  return config_.role == Role::kClient ? "client" : "server";
}

std::string Transport::FailureReasonLocked(int ssl_error) {
  // The peer's alert says why it gave up; when we gave up, OpenSSL's reason
  // says more than the alert we sent.
  if (alert_from_peer_) return alert_text_;
  std::string reason = TakeOpenSslReason();
  if (reason.empty()) reason = Sprintf("no reason given (SSL error %d)", ssl_error);
  if (!alert_text_.empty()) reason += " (" + alert_text_ + ")";
  return reason;
}

void Transport::FailLocked(Error error) {
  ERR_clear_error();
  if (state_ == State::kFailed || state_ == State::kClosed) return;
  log::Printf("[DTLS] %s failed: %s", RoleName(), error.Text());
  failure_ = std::move(error);
  closing_ = true;
  SetStateLocked(State::kFailed);
}

void Transport::SetStateLocked(State state) {
  if (state_ == state) return;
  if (state == State::kClosed) log::Printf("[DTLS] %s closed", RoleName());
  state_ = state;
  events_.emplace_back(state);
}

void Transport::CollectOutputLocked() {
  if (written_.empty()) return;
  for (auto& datagram : PackRecords(written_, config_.mtu))
    outgoing_.push_back(std::move(datagram));
  written_.clear();
}

void Transport::ArmRetransmitLocked() {
  if (closing_ || !started_) return;
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_, &tv) != 1) return;
  const auto due = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  if (retransmit_timer_) {
    retransmit_timer_->Reset(due);
  } else {
    retransmit_timer_ = clock_.AfterFunc(due, [this] { OnRetransmitTimer(); });
  }
}

void Transport::OnRetransmitTimer() {
  std::unique_lock lock(mu_);
  if (closing_ || !started_) return;
  if (first_flight_waiting_) {
    timeval running{};
    if (DTLSv1_get_timeout(ssl_, &running) != 1) {
      // The flight was answered: nothing waits to be resent.
      first_flight_waiting_ = false;
      return;
    }
    // The round trip is asked outside our lock: it is the ICE agent's.
    const auto sent_at = first_flight_at_;
    lock.unlock();
    const std::optional<std::chrono::microseconds> rtt = config_.path_round_trip();
    lock.lock();
    if (closing_ || !first_flight_waiting_) return;
    const auto ceiling =
        std::chrono::duration_cast<std::chrono::microseconds>(config_.initial_retransmit);
    const auto want = rtt ? FirstInterval(*rtt) : ceiling;
    const auto waited =
        std::chrono::duration_cast<std::chrono::microseconds>(clock_.Monotonic() - sent_at);
    if (waited < want) {
      // Not yet: wait for the rest, or while the round trip is unknown ask
      // again after the shortest interval.
      const auto next = rtt ? want - waited : std::min(want - waited, FirstInterval({}));
      retransmit_timer_->Reset(next);
      return;
    }
    first_flight_waiting_ = false;
    first_interval_ = waited;
  }
  const bool was_closing = closing_;
  ERR_clear_error();
  if (DTLSv1_handle_timeout(ssl_) < 0) {
    FailLocked(Errorf("dtls: handshake failed: %s", "no answer to retransmissions"));
  }
  CollectOutputLocked();
  ArmRetransmitLocked();
  const bool ended = !was_closing && closing_;
  Flush(lock);
  lock.unlock();
  if (ended) StopTimers();
}

void Transport::OnHandshakeTimer() {
  std::unique_lock lock(mu_);
  if (state_ != State::kConnecting || closing_) return;
  FailLocked(Errorf("%w after %v", ErrHandshakeTimeout(), config_.handshake_timeout));
  Flush(lock);
  lock.unlock();
  StopTimers();
}

void Transport::SendQueued(std::unique_lock<std::mutex>& lock) {
  // Whoever sends already also sends what we queued, in order.
  if (sending_) return;
  sending_ = true;
  sender_ = std::this_thread::get_id();
  while (!outgoing_.empty()) {
    auto outgoing = std::move(outgoing_);
    outgoing_.clear();
    lock.unlock();
    for (const auto& datagram : outgoing) {
      if (config_.send) {
        config_.send(datagram);
      } else {
        config_.lower->Send(datagram);
      }
    }
    lock.lock();
  }
  sending_ = false;
  sender_ = {};
  drained_.notify_all();
}

void Transport::Flush(std::unique_lock<std::mutex>& lock) {
  SendQueued(lock);
  // Whoever flushes already will also deliver what we queued, in order.
  if (flushing_) return;
  flushing_ = true;
  flusher_ = std::this_thread::get_id();
  while (!events_.empty()) {
    auto events = std::move(events_);
    events_.clear();
    PacketReceiver receiver = receiver_;
    lock.unlock();
    for (const auto& event : events) {
      if (const State* state = std::get_if<State>(&event)) {
        if (config_.on_state) config_.on_state(*state);
      } else if (const auto* hello = std::get_if<HelloEvent>(&event)) {
        if (config_.client_hello_hook) config_.client_hello_hook(hello->message);
      } else if (const auto* data = std::get_if<DataEvent>(&event)) {
        if (receiver) receiver(data->data);
      }
    }
    lock.lock();
    SendQueued(lock);  // what the callbacks sent
  }
  flushing_ = false;
  flusher_ = {};
  drained_.notify_all();
}

void Transport::StopTimers() {
  Timer* retransmit;
  Timer* handshake;
  {
    std::lock_guard lock(mu_);
    retransmit = retransmit_timer_.get();
    handshake = handshake_timer_.get();
  }
  // Stop waits for a running callback of another thread, so never under mu_.
  if (retransmit != nullptr) retransmit->Stop();
  if (handshake != nullptr) handshake->Stop();
}

void Transport::Close() {
  std::unique_lock lock(mu_);
  if (!closing_) {
    closing_ = true;
    if (state_ == State::kConnected) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
      CollectOutputLocked();
    }
    if (state_ != State::kFailed) SetStateLocked(State::kClosed);
    early_packets_.clear();
    unclaimed_data_.clear();
  }
  Flush(lock);
  // A callback or send running on another thread finishes before Close
  // returns; one that calls Close itself cannot wait for itself.
  const auto self = std::this_thread::get_id();
  drained_.wait(lock,
                [&] { return (!flushing_ || flusher_ == self) && (!sending_ || sender_ == self); });
  lock.unlock();
  StopTimers();
}

State Transport::GetState() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::optional<Error> Transport::Failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

std::vector<uint8_t> Transport::RemoteCertificateDer() const {
  std::lock_guard lock(mu_);
  return remote_der_;
}

std::string Transport::VersionText() const {
  std::lock_guard lock(mu_);
  return version_text_;
}

std::string Transport::NegotiatedGroup() const {
  std::lock_guard lock(mu_);
  return group_;
}

SrtpProfile Transport::SelectedSrtpProfile() const {
  std::lock_guard lock(mu_);
  return srtp_profile_;
}

Result<SrtpKeyMaterial> Transport::ExportSrtpKeys() const {
  std::lock_guard lock(mu_);
  if (state_ != State::kConnected) {
    return Fail(Error::New("dtls: SRTP keys exist only while connected"));
  }
  const SrtpProfileInfo* info = FindSrtpProfile(srtp_profile_);
  if (info == nullptr) return Fail(Error::New("dtls: no SRTP profile was negotiated"));
  std::vector<uint8_t> block(2 * (info->key_bytes + info->salt_bytes));
  ERR_clear_error();
  const bool exported =
      SSL_export_keying_material(ssl_, block.data(), block.size(), kSrtpExporterLabel.data(),
                                 kSrtpExporterLabel.size(), nullptr, 0, 0) == 1;
  ERR_clear_error();
  auto keys = exported ? SplitSrtpKeyBlock(srtp_profile_, block, config_.role == Role::kClient)
                       : Fail(Error::New("dtls: SRTP key export failed"));
  OPENSSL_cleanse(block.data(), block.size());
  return keys;
}

bool Transport::Send(std::span<const uint8_t> packet) {
  if (packet.empty() || packet.size() > kMaxPlaintext) return false;
  std::unique_lock lock(mu_);
  if (state_ != State::kConnected || closing_) return false;
  ERR_clear_error();
  const int n = SSL_write(ssl_, packet.data(), static_cast<int>(packet.size()));
  ERR_clear_error();
  CollectOutputLocked();
  // Only our records leave here, never events: the layer above sends from
  // inside its own stack (usrsctp's output callback, under its locks), where
  // delivering incoming data back into it would deadlock.
  SendQueued(lock);
  return n == static_cast<int>(packet.size());
}

void Transport::SetReceiver(PacketReceiver receiver) {
  std::unique_lock lock(mu_);
  receiver_ = std::move(receiver);
  if (!receiver_) return;
  for (auto& data : unclaimed_data_) events_.emplace_back(DataEvent{std::move(data)});
  unclaimed_data_.clear();
  Flush(lock);
}

int Transport::VerifyCallback(X509_STORE_CTX* store, void* arg) {
  auto* self = static_cast<Transport*>(arg);  // called inside an SSL call, mu_ held
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) {
    self->verify_error_ = Errorf("%w: the peer presented no certificate", ErrFingerprintMismatch());
    return 0;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(leaf, EVP_sha256(), digest, &len) != 1 || len != self->pinned_.size() ||
      CRYPTO_memcmp(digest, self->pinned_.data(), len) != 0) {
    self->verify_error_ = ErrFingerprintMismatch();
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

void Transport::MessageCallback(int write_p, int, int content_type, const void* buf, size_t len,
                                SSL*, void* arg) {
  constexpr size_t kHandshakeHeader = 12;
  if (write_p == 0 || content_type != SSL3_RT_HANDSHAKE || len < kHandshakeHeader) return;
  const auto* bytes = static_cast<const uint8_t*>(buf);
  if (bytes[0] != SSL3_MT_CLIENT_HELLO) return;
  auto* self = static_cast<Transport*>(arg);  // mu_ held
  // A retransmission repeats the message_seq of the hello it repeats.
  const int seq = bytes[4] << 8 | bytes[5];
  if (seq == self->last_hello_seq_) return;
  self->last_hello_seq_ = seq;
  if (self->config_.client_hello_hook) {
    self->events_.emplace_back(HelloEvent{std::vector<uint8_t>(bytes, bytes + len)});
  }
}

void Transport::InfoCallback(const SSL* ssl, int where, int ret) {
  if ((where & SSL_CB_ALERT) == 0) return;
  auto* self = static_cast<Transport*>(SSL_get_app_data(ssl));  // mu_ held
  // Alert level 2 is fatal; a warning (close_notify among them) ends nothing.
  if ((ret >> 8) != SSL3_AL_FATAL || !self->alert_text_.empty()) return;
  self->alert_from_peer_ = (where & SSL_CB_READ) != 0;
  self->alert_text_ = Sprintf("%s fatal alert %q", self->alert_from_peer_ ? "peer sent" : "sent",
                              SSL_alert_desc_string_long(ret));
}

std::chrono::microseconds Transport::FirstInterval(std::chrono::microseconds rtt) const {
  const auto ceiling =
      std::chrono::duration_cast<std::chrono::microseconds>(config_.initial_retransmit);
  const std::chrono::microseconds floor =
      std::min<std::chrono::microseconds>(kMinFirstRetransmit, ceiling);
  return std::clamp<std::chrono::microseconds>(2 * rtt, floor, ceiling);
}

// mu_ held (OpenSSL calls it from inside the handshake we drive).
unsigned int Transport::TimerCallback(SSL* ssl, unsigned int previous_us) {
  auto* self = static_cast<Transport*>(SSL_get_app_data(ssl));
  const auto initial =
      std::chrono::duration_cast<std::chrono::microseconds>(self->config_.initial_retransmit);
  if (previous_us == 0) {
    self->first_flight_waiting_ = false;
    self->first_interval_ = initial;
    if (self->config_.path_round_trip) {
      // OpenSSL is told the shortest wait, so it lets the flight go again as
      // soon as we decide; OnRetransmitTimer decides, by the round trip.
      const auto floor = self->FirstInterval(std::chrono::microseconds::zero());
      self->first_flight_waiting_ = true;
      self->first_flight_at_ = self->clock_.Monotonic();
      return static_cast<unsigned>(std::min<int64_t>(floor.count(), kMaxRetransmitUs));
    }
    return static_cast<unsigned>(std::min<int64_t>(initial.count(), kMaxRetransmitUs));
  }
  // Doubling starts from what the first retransmission really waited.
  const int64_t base = std::max<int64_t>(previous_us, self->first_interval_.count());
  self->first_interval_ = std::chrono::microseconds::zero();
  return static_cast<unsigned>(std::min<int64_t>(base * 2, kMaxRetransmitUs));
}

}  // namespace qv::rtc::dtls
