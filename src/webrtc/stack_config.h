// The configuration every peer of the host runs on: the codec rows, the ICE
// servers and timings, the DTLS key-exchange groups with the recorder that
// reports which group was negotiated, and the send-path interceptor chain in
// which the congestion controller paces through the program's pacer slot.
// Also the bounded stack close.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "rtc/cc/send_side_estimator.h"
#include "rtc/ice/settings.h"
#include "rtc/media/default_interceptors.h"
#include "rtc/pacing/pacer_wrapper.h"
#include "rtc/pacing/twcc_diagnostics.h"
#include "rtc/peer/media_engine.h"
#include "rtc/peer/peer_connection.h"

namespace qv::webrtc {

// ---- Codecs -----------------------------------------------------------------

// The nine video rows in preference order. Each carries plain "nack" beside
// "nack pli": without it the viewer never asks for retransmissions and the
// NACK responder with its budget could never act.
std::vector<rtc::peer::CodecParameters> SupportedVideoCodecs();
// Opus at 48000 Hz, 2 channels, payload type 111.
rtc::peer::CodecParameters OpusCodec();
// Registers the video rows and Opus; the first error is returned.
Result<void> RegisterCodecsWithHighProfile(rtc::peer::MediaEngine& engine);

// ---- ICE --------------------------------------------------------------------

struct ICEServerConfig {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

// Each server with its URLs, and the credential only when there is a user
// name. Logs every server (never its credential); an empty list adds no
// server at all, not even an implicit STUN one.
std::vector<rtc::ice::IceServer> IceServersFromConfig(const std::vector<ICEServerConfig>& servers);

// The interface and address filter seam of the network policy; empty
// functions admit everything.
struct ICEFilters {
  std::function<bool(std::string_view ifname)> interface_filter;
  std::function<bool(const std::string& ip)> address_filter;
};

// 5 s disconnected, 10 s failed, 2 s keepalive, renomination on, loopback
// excluded.
rtc::ice::Settings IceSettings(std::vector<rtc::ice::IceServer> servers, ICEFilters filters);

// ---- DTLS key exchange ------------------------------------------------------

// OpenSSL 3.0 has no X25519MLKEM768: the offer is X25519, P-256, P-384.
std::vector<std::string> OfferedDTLSGroups();
std::string_view GroupName(std::uint16_t code);  // "X25519MLKEM768", "x25519", ...

struct DTLSKex {
  std::string version;  // "1.2", "1.3" or the stack's own text
  std::string group;
  bool post_quantum = false;
  bool hello_retry = false;
  int client_hellos = 0;

  // "version=%s group=%s pq=%t hrr=%t client_hellos=%d"; an empty group
  // prints "unknown".
  std::string String() const;
};

// Sees every ClientHello the host sends. A hello is counted once per
// handshake message sequence number, so a retransmitted hello is no retry.
// Thread-safe.
class DTLSKexRecorder {
 public:
  // The handshake message with its 12-byte DTLS handshake header.
  void OnClientHello(std::span<const std::uint8_t> hello);
  // From the transport's version text ("FEFD", "FEFC") and what was seen.
  DTLSKex Result(std::string_view stack_version) const;

 private:
  mutable std::mutex mu_;
  int client_hellos_ = 0;                   // guarded by mu_
  int last_seq_ = -1;                       // guarded by mu_
  std::vector<std::uint16_t> last_shares_;  // guarded by mu_
};

// Logs "[DTLS] negotiated (%s): %s" and returns the value.
DTLSKex LogNegotiated(const DTLSKex& kex, std::string_view label);

// The capabilities message with "dtls_version" and "dtls_group" set when the
// version is "1.2" or "1.3"; otherwise unchanged.
qv::Result<std::string> WithDTLSKex(std::string_view capabilities, const DTLSKex& kex);

// ---- Pacing and congestion control -------------------------------------------

// The configured stack of one peer before it is created: the stack's
// configuration plus what the peer keeps of it.
struct RTCStack {
  rtc::peer::Configuration config;
  std::shared_ptr<DTLSKexRecorder> dtls_kex;
  std::shared_ptr<std::atomic<std::int64_t>> pacer_encoder_target;
  std::shared_ptr<std::atomic<std::int64_t>> pacer_manual_target;
  // Fed by the tap and the RTCP readers; its loop starts with the session.
  std::shared_ptr<rtc::pacing::TwccDiagnostics> twcc;

  // The current pacer, or null before the stack made one.
  std::shared_ptr<rtc::pacing::PacerWrapper> Pacer() const;
  // Closes the current pacer, if any.
  void ClosePacer() const;
  // The estimator the stack attached (unwrapped: the real estimate), or null.
  rtc::cc::BandwidthEstimator* Estimator() const;

  struct Shared;
  std::shared_ptr<Shared> shared;
};

struct StackOptions {
  Clock* clock = nullptr;
  std::shared_ptr<rtc::ice::EventLoop> loop;
  std::vector<ICEServerConfig> ice_servers;
  ICEFilters filters;
  std::shared_ptr<rtc::dtls::Certificate> certificate;  // null: the stack makes one
  bool allow_loopback = false;                          // tests only
};

inline constexpr std::int64_t kInitialPacerBps = 2'000'000;

// The stack configuration of one peer: codecs, ICE, DTLS hook and the
// interceptor chain. Fails on the first codec registration error.
qv::Result<RTCStack> NewRTCStack(StackOptions opts);

// ---- Bounded close ------------------------------------------------------------

inline constexpr std::chrono::seconds kStackCloseBound{1};

// Runs `close` on a task of its own and waits at most 1 s for it on `clock`.
// True when it finished in time; otherwise the close goes on in the
// background and logs when it ends.
bool CloseStackBounded(Clock& clock, std::function<void()> close, std::string_view label);

}  // namespace qv::webrtc
