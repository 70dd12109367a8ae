// The transports under one peer connection, assembled over the ICE agent's
// datagram path once the first negotiation settles: DTLS (its role from the
// descriptions, the remote certificate pinned by fingerprint), SCTP over DTLS
// for the data channels when both sides have a data section, and SRTP keyed
// from DTLS. Incoming datagrams are told apart by their first byte (RFC 7983)
// and RTCP from RTP by its packet type (RFC 5761).
//
// Thread-safe. The events run on the thread that caused them (the ICE loop
// for DTLS and media, the SCTP thread for channels), outside our lock; the
// peer connection hands them to its executor.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "rtc/dtls/certificate.h"
#include "rtc/dtls/transport.h"
#include "rtc/ice/agent.h"
#include "rtc/peer/peer_surface.h"
#include "rtc/sctp/association.h"
#include "rtc/sctp/usrsctp_runtime.h"
#include "rtc/sdp/sdp.h"
#include "rtc/srtp/library.h"
#include "rtc/srtp/session.h"

namespace qv::rtc::peer {

struct TransportAssemblyConfig {
  std::shared_ptr<dtls::Certificate> certificate;
  std::vector<std::string> dtls_groups;
  // What the local description advertises as a=max-message-size: the
  // association reassembles incoming messages up to it.
  size_t local_max_message_size = 262144;
  std::function<void(std::span<const uint8_t>)> client_hello_hook;
  // Tests only: true drops an incoming SRTP packet before it is unprotected.
  std::function<bool(std::span<const uint8_t>)> drop_incoming_rtp_for_test;

  std::function<void(dtls::State)> on_dtls_state;
  // SRTP is keyed: the senders may send.
  std::function<void()> on_srtp_ready;
  // A channel the remote opened, and the largest message it accepts.
  std::function<void(std::shared_ptr<sctp::DataChannel>, size_t max_message_size)> on_data_channel;
  // Unprotected datagrams from the remote.
  std::function<void(std::vector<uint8_t>)> on_rtcp;
  std::function<void(std::vector<uint8_t>)> on_rtp;
};

class TransportAssembly {
 public:
  // `agent` must outlive Close.
  TransportAssembly(ice::Agent& agent, Clock& clock, TransportAssemblyConfig config);
  ~TransportAssembly();

  // Builds DTLS (and SCTP) for the settled descriptions, once; later calls
  // do nothing. Starts DTLS when ICE is already up.
  Result<void> Ensure(const sdp::SessionDescription& local, const sdp::SessionDescription& remote);
  // ICE carries traffic: starts DTLS once built.
  void OnIceConnected();
  // One datagram from the agent, on the ICE loop.
  void HandleIncoming(std::span<const uint8_t> packet);
  // Protects and sends one RTP or RTCP packet (in place).
  Result<void> SendProtected(std::vector<uint8_t>& packet, bool rtcp);

  // The DTLS role, once the transport exists.
  std::optional<bool> dtls_client() const;
  std::shared_ptr<sctp::Association> association() const;
  size_t max_message_size() const { return max_message_size_.load(); }
  dtls::State dtls_state() const;
  // The DTLS and SRTP parts of the transport statistics.
  void FillStats(TransportStats& stats) const;
  std::string srtp_cipher() const;
  uint64_t bytes_sent() const { return bytes_sent_.load(); }
  uint64_t bytes_received() const { return bytes_received_.load(); }

  // Top down: SCTP, then DTLS. Bounded and idempotent.
  void Close();

 private:
  void OnDtlsState(dtls::State state);
  void StartSrtp(dtls::Transport& dtls);
  void HandleMedia(std::span<const uint8_t> packet);
  void MaybeStartDtls();
  std::shared_ptr<sctp::Association> MakeAssociation(dtls::Transport& transport,
                                                     const sdp::MediaDescription& remote_data,
                                                     bool dtls_client);

  ice::Agent& agent_;
  Clock& clock_;
  const TransportAssemblyConfig config_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> ice_up_{false};
  std::atomic<uint64_t> bytes_sent_{0};
  std::atomic<uint64_t> bytes_received_{0};
  std::atomic<size_t> max_message_size_{65536};

  mutable std::mutex mu_;
  bool building_ = false;                    // guarded by mu_
  bool dtls_started_ = false;                // guarded by mu_
  std::optional<bool> dtls_client_;          // guarded by mu_
  std::shared_ptr<dtls::Transport> dtls_;    // guarded by mu_
  std::shared_ptr<sctp::Association> sctp_;  // guarded by mu_
  std::shared_ptr<srtp::Session> srtp_;      // guarded by mu_

  // libsrtp's first initialisation runs its self-tests, tens of ms, and
  // starting usrsctp takes several: both done aside from the start, so that
  // DTLS connect does not hold up the ICE loop (and the SCTP handshake behind
  // it). Written only by the warm-up thread, read after it is joined; the
  // thread is declared last so that it is joined before they go.
  std::optional<sctp::UsrsctpHold> sctp_stack_;
  std::optional<srtp::LibraryRef> srtp_library_;
  std::once_flag warmed_;
  std::jthread warmup_;
};

}  // namespace qv::rtc::peer
