// SRTP and SRTCP protection of one DTLS-SRTP association (RFC 3711, RFC 7714
// for the AEAD profiles), over libsrtp2.
//
// The keys come from the DTLS handshake: the local master key and salt protect
// everything we send, whatever its SSRC (libsrtp's ssrc_any_outbound policy);
// the remote ones unprotect everything we receive (ssrc_any_inbound). Each
// direction has its own libsrtp context and its own lock, so the send path
// and the receive path never wait on each other; libsrtp contexts themselves
// are not thread-safe.
//
// Thread-safe. Packets are transformed in place: ProtectRtp grows the vector
// by the authentication tag, UnprotectRtp shrinks it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/error.h"
#include "rtc/dtls/srtp.h"
#include "rtc/srtp/library.h"

namespace qv::rtc::srtp {

// Fixed errors, found with Is() through the texts that wrap them.
const Error& ErrAuthFailed();  // the tag did not verify
const Error& ErrReplayed();    // a packet index seen before, or behind the window
const Error& ErrMalformed();   // not an RTP/RTCP packet this layer accepts
const Error& ErrTooLarge();    // no room for the packet and its trailer

struct SessionOptions {
  // Packets accepted out of order, counted in sequence numbers. Video frames
  // span hundreds of packets and NACK repairs arrive late, so the default is
  // far wider than libsrtp's 128.
  size_t replay_window = 1024;
  // Lets the sender protect the same sequence number again, as a NACK
  // retransmission of the identical packet does. Never protect a different
  // payload under a sequence number already used: that reuses the keystream.
  bool allow_repeat_tx = true;
};

class Session {
 public:
  // The largest packet accepted for protection; a UDP datagram cannot carry
  // more than this plus the trailer anyway.
  static constexpr size_t kMaxPacketBytes = 65000;

  static Result<std::unique_ptr<Session>> Create(const dtls::SrtpKeyMaterial& keys,
                                                 const SessionOptions& options = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Outbound, with the local keys. A failed packet is left as it was.
  Result<void> ProtectRtp(std::vector<uint8_t>& packet);
  Result<void> ProtectRtcp(std::vector<uint8_t>& packet);
  // Inbound, with the remote keys. A failed packet is to be dropped: its size
  // is kept, but AES-GCM may already have decrypted it in place before the tag
  // check refused it.
  Result<void> UnprotectRtp(std::vector<uint8_t>& packet);
  Result<void> UnprotectRtcp(std::vector<uint8_t>& packet);

  dtls::SrtpProfile profile() const { return profile_; }
  // Bytes ProtectRtp adds (the tag) and ProtectRtcp adds (index and tag).
  size_t rtp_overhead() const { return rtp_overhead_; }
  size_t rtcp_overhead() const { return rtcp_overhead_; }

 private:
  struct Context;  // one libsrtp session and the lock that serialises it

  Session(LibraryRef library, dtls::SrtpProfile profile, size_t rtp_overhead, size_t rtcp_overhead);

  LibraryRef library_;
  const dtls::SrtpProfile profile_;
  const size_t rtp_overhead_;
  const size_t rtcp_overhead_;
  std::unique_ptr<Context> outbound_;
  std::unique_ptr<Context> inbound_;
};

}  // namespace qv::rtc::srtp
