// One DTLS 1.2 association over one ICE component (RFC 5764 DTLS-SRTP, RFC
// 8261 for the SCTP above it), on OpenSSL with memory BIOs: the owner hands
// every incoming DTLS datagram to HandlePacket, outgoing records leave through
// the configured send function or lower transport, and application data flows
// through the DatagramTransport face.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "rtc/dtls/certificate.h"
#include "rtc/dtls/srtp.h"
#include "rtc/transport/datagram.h"

namespace qv::rtc::dtls {

// kClient is our `a=setup:active`, kServer `a=setup:passive`.
enum class Role { kClient, kServer };

enum class State { kNew, kConnecting, kConnected, kClosed, kFailed };
std::string_view StateName(State state);

struct RemoteFingerprint {
  std::string algorithm = "sha-256";  // the only one accepted, any case
  std::string value;                  // "AB:CD:..."
};

struct TransportConfig {
  std::shared_ptr<Certificate> certificate;
  Role role = Role::kClient;
  // The remote certificate must hash to this; nothing else is trusted.
  RemoteFingerprint remote_fingerprint;
  // Offered key-exchange groups, in preference order (OpenSSL group names).
  std::vector<std::string> groups = {"X25519", "P-256", "P-384"};
  // Offered through use_srtp, in preference order; empty offers no SRTP.
  std::vector<SrtpProfile> srtp_profiles = {SrtpProfile::kAeadAes128Gcm,
                                            SrtpProfile::kAes128CmSha1_80};
  // Sees every ClientHello we send (retransmissions excluded): the whole
  // handshake message with its 12-byte DTLS handshake header (type, length,
  // message_seq, fragment offset and length, as if unfragmented). Called on
  // whichever thread drives the handshake, never under a lock of ours.
  std::function<void(std::span<const uint8_t> client_hello)> client_hello_hook;
  // State changes, in order, never under a lock of ours.
  std::function<void(State state)> on_state;
  // Largest datagram the handshake is cut to.
  size_t mtu = 1200;
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(30);
  // First retransmission interval; it doubles on every retransmission.
  std::chrono::milliseconds initial_retransmit = std::chrono::seconds(1);
  // The path's measured round trip (the ICE pair's), nullopt while unknown;
  // called on whichever thread sends the first flight or runs the timer,
  // never under a lock of ours. When set, the first retransmission comes
  // after twice the round trip (at least kMinFirstRetransmit), with
  // initial_retransmit as the ceiling: a peer that made its endpoint a few
  // tens of milliseconds after ICE succeeded, and so dropped our first
  // flight, costs tens of milliseconds rather than a second. While the
  // round trip is unknown the timer keeps asking until the ceiling.
  std::function<std::optional<std::chrono::microseconds>()> path_round_trip;
  // Where outgoing datagrams go: `send` when set, else `lower` (not owned; it
  // must outlive the transport).
  std::function<bool(std::span<const uint8_t> datagram)> send;
  DatagramTransport* lower = nullptr;
};

// Thread-safe. HandlePacket is called on the lower transport's thread, timers
// run on the clock's thread, Send from anywhere; callbacks (on_state, the
// hello hook, the receiver) run on whichever of those threads drives the
// association, one at a time and in order, and never under a lock of ours, so
// they may call back in (Send, Close). Destroy it only after the lower
// transport has stopped calling HandlePacket, and never from its own
// callbacks.
class Transport final : public DatagramTransport {
 public:
  // The earliest first retransmission a measured round trip can give.
  static constexpr std::chrono::milliseconds kMinFirstRetransmit{50};

  static Result<std::unique_ptr<Transport>> Create(TransportConfig config, Clock& clock);
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Begins the handshake: a client sends its ClientHello, a server waits for
  // one. Datagrams that arrived before Start are replayed then.
  Result<void> Start();

  // One incoming datagram whose first byte is 20..63.
  void HandlePacket(std::span<const uint8_t> packet);

  // Sends close_notify and ends the association, reporting kClosed unless it
  // had failed. Idempotent. Once it returns (called from outside our
  // callbacks) no callback of ours runs any more: it waits for a callback in
  // progress on another thread, which must not block.
  void Close();

  State GetState() const;
  // Why the transport failed; nullopt unless the state is kFailed.
  std::optional<Error> Failure() const;

  // Empty until connected.
  std::vector<uint8_t> RemoteCertificateDer() const;
  // The negotiated version as the statistics show it: "FEFD" for DTLS 1.2.
  std::string VersionText() const;
  // The key-exchange group used ("X25519", "P-256", ...); empty before.
  std::string NegotiatedGroup() const;
  SrtpProfile SelectedSrtpProfile() const;
  Result<SrtpKeyMaterial> ExportSrtpKeys() const;

  // DatagramTransport: application data, once connected. A packet may hold
  // at most 16384 bytes (one record).
  bool Send(std::span<const uint8_t> packet) override;
  // Data that arrives before a receiver is set is held (a few packets) and
  // handed to the first receiver, so that the layer above can attach after
  // the connected event without losing the peer's first messages.
  void SetReceiver(PacketReceiver receiver) override;

 private:
  struct HelloEvent {
    std::vector<uint8_t> message;
  };
  struct DataEvent {
    std::vector<uint8_t> data;
  };
  using Event = std::variant<State, HelloEvent, DataEvent>;

  Transport(TransportConfig config, Clock& clock);
  Result<void> Init();

  // Each of these expects mu_ held.
  void ProcessLocked(std::span<const uint8_t> packet);
  void DriveHandshakeLocked();
  void ReadApplicationDataLocked();
  void OnHandshakeDoneLocked();
  void FailLocked(Error error);
  void SetStateLocked(State state);
  void CollectOutputLocked();
  void ArmRetransmitLocked();
  std::string FailureReasonLocked(int ssl_error);
  std::string_view RoleName() const;

  // Sends queued datagrams and runs queued callbacks outside mu_; entered
  // and left with `lock` held.
  void Flush(std::unique_lock<std::mutex>& lock);
  // Sends the queued datagrams only; entered and left with `lock` held.
  void SendQueued(std::unique_lock<std::mutex>& lock);
  void StopTimers();
  void OnRetransmitTimer();
  // The first retransmission's interval for `rtt`.
  std::chrono::microseconds FirstInterval(std::chrono::microseconds rtt) const;
  void OnHandshakeTimer();

  static int VerifyCallback(X509_STORE_CTX* store, void* arg);
  static void MessageCallback(int write_p, int version, int content_type, const void* buf,
                              size_t len, SSL* ssl, void* arg);
  static void InfoCallback(const SSL* ssl, int where, int ret);
  static unsigned int TimerCallback(SSL* ssl, unsigned int previous_us);

  const TransportConfig config_;
  Clock& clock_;
  Sha256Digest pinned_{};

  mutable std::mutex mu_;
  std::condition_variable drained_;
  SSL_CTX* ctx_ = nullptr;  // guarded by mu_, as is everything below
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;           // owned by ssl_
  BIO* wbio_ = nullptr;           // owned by ssl_; appends to written_
  std::vector<uint8_t> written_;  // records OpenSSL wrote, not yet cut into datagrams
  State state_ = State::kNew;
  bool started_ = false;
  bool closing_ = false;  // Close began or the association ended
  std::optional<Error> failure_;
  std::optional<Error> verify_error_;
  std::string alert_text_;  // the first fatal alert, either way
  bool alert_from_peer_ = false;
  int last_hello_seq_ = -1;
  std::vector<uint8_t> remote_der_;
  std::string version_text_;
  std::string group_;
  SrtpProfile srtp_profile_ = SrtpProfile::kNone;
  std::deque<std::vector<uint8_t>> early_packets_;   // before Start
  std::deque<std::vector<uint8_t>> unclaimed_data_;  // before SetReceiver
  PacketReceiver receiver_;
  // The first flight's timer while it follows the path's round trip: when
  // the flight went out, and the interval actually waited once it is known
  // (later retransmissions double that).
  bool first_flight_waiting_ = false;
  Clock::MonoTime first_flight_at_{};
  std::chrono::microseconds first_interval_{0};
  std::unique_ptr<Timer> retransmit_timer_;
  std::unique_ptr<Timer> handshake_timer_;

  // Work handed out of the lock, done by one thread at a time in order.
  std::deque<std::vector<uint8_t>> outgoing_;
  std::deque<Event> events_;
  bool flushing_ = false;
  bool sending_ = false;
  std::thread::id flusher_;
  std::thread::id sender_;
};

// Identities of the failures a caller treats apart.
const Error& ErrFingerprintMismatch();
const Error& ErrHandshakeTimeout();

}  // namespace qv::rtc::dtls
