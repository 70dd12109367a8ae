// A peer connection's statistics report in the W3C webrtc-stats vocabulary:
// typed entries with ids that refer to each other (an outbound stream to its
// codec and transport, a candidate pair to its candidates, the transport to
// its selected pair). Times are in seconds and rates in bits per second, as
// the vocabulary has them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::rtc::peer::stats {

// "outbound-rtp": one per sender that has sent.
struct OutboundRtp {
  std::string id;
  uint32_t ssrc = 0;
  std::string kind;  // "audio", "video"
  std::string mid;
  std::string transport_id;
  std::string codec_id;            // empty before a codec is negotiated
  std::string remote_id;           // the remote-inbound-rtp entry, if any
  uint64_t packets_sent = 0;       // retransmissions included
  uint64_t bytes_sent = 0;         // payload octets
  uint64_t header_bytes_sent = 0;  // RTP headers and padding
  uint64_t frames_sent = 0;
  uint64_t nack_count = 0;
  uint64_t pli_count = 0;
  uint64_t fir_count = 0;
  uint64_t retransmitted_packets_sent = 0;
  uint64_t retransmitted_bytes_sent = 0;
  std::optional<double> target_bitrate;  // the estimator's, shared by all senders
};

// "remote-inbound-rtp": the remote's last receiver report on one sender.
struct RemoteInboundRtp {
  std::string id;
  uint32_t ssrc = 0;
  std::string kind;
  std::string transport_id;
  std::string codec_id;
  std::string local_id;  // the outbound-rtp entry
  int64_t packets_lost = 0;
  double fraction_lost = 0;               // 0..1
  double jitter = 0;                      // seconds
  std::optional<double> round_trip_time;  // seconds
  double total_round_trip_time = 0;       // seconds
  uint64_t round_trip_time_measurements = 0;
};

// "candidate-pair": every pair libnice selected (see ice::CandidatePairStats;
// libnice lists no others). Requests and responses count our consent checks;
// libnice counts nothing of its own checks, so what it would have to give
// (requests received, responses sent) is absent, never a made-up zero.
struct CandidatePair {
  std::string id;
  std::string transport_id;
  std::string local_candidate_id;
  std::string remote_candidate_id;
  std::string state;  // "frozen", "waiting", "in-progress", "succeeded", "failed"
  bool nominated = false;
  uint64_t packets_sent = 0;
  uint64_t packets_received = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  std::optional<double> current_round_trip_time;  // seconds
  uint64_t requests_sent = 0;
  std::optional<uint64_t> requests_received;
  std::optional<uint64_t> responses_sent;
  uint64_t responses_received = 0;
};

// "local-candidate" or "remote-candidate".
struct Candidate {
  std::string id;
  bool remote = false;
  std::string transport_id;
  std::string address;
  uint16_t port = 0;
  std::string protocol;        // "udp", "tcp"
  std::string candidate_type;  // "host", "srflx", "prflx", "relay"
  std::string relay_protocol;  // local relay candidates: "udp", "tcp", "tls"
  std::string url;             // local relay candidates: the TURN server's URL
  uint32_t priority = 0;
  // False for a remote mDNS candidate: `address` is its ".local" name, which
  // is never resolved (the peer's checks reveal the address as prflx).
  bool resolved = true;
};

// "transport".
struct Transport {
  std::string id;
  std::string selected_candidate_pair_id;  // empty before a pair is selected
  std::string ice_state;
  std::string dtls_state;
  std::string tls_version;  // "FEFD" for DTLS 1.2; empty before the handshake
  std::string dtls_cipher;
  std::string srtp_cipher;  // the negotiated SRTP protection profile
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  // The selected UDP socket (no W3C name): its effective buffer sizes and the
  // datagrams the kernel dropped on it (a full receive buffer); absent for a
  // relayed or TCP pair and before one is selected.
  std::optional<int> socket_receive_buffer;
  std::optional<int> socket_send_buffer;
  std::optional<uint64_t> socket_receive_drops;
};

// "codec": one per negotiated payload type that a sender uses.
struct Codec {
  std::string id;
  std::string transport_id;
  uint8_t payload_type = 0;
  std::string mime_type;
  uint32_t clock_rate = 0;
  uint32_t channels = 0;
  std::string sdp_fmtp_line;
};

using Entry =
    std::variant<OutboundRtp, RemoteInboundRtp, CandidatePair, Candidate, Transport, Codec>;

// The entry's "type" member.
std::string_view TypeName(const Entry& entry);
const std::string& IdOf(const Entry& entry);

struct Report {
  double timestamp_ms = 0;  // wall clock, milliseconds since the epoch
  std::vector<Entry> entries;

  template <typename T>
  const T* Get(std::string_view id) const {
    for (const auto& entry : entries) {
      if (const T* typed = std::get_if<T>(&entry); typed && typed->id == id) return typed;
    }
    return nullptr;
  }
  template <typename T>
  std::vector<const T*> All() const {
    std::vector<const T*> out;
    for (const auto& entry : entries) {
      if (const T* typed = std::get_if<T>(&entry)) out.push_back(typed);
    }
    return out;
  }
  const Candidate* LocalCandidate(std::string_view id) const;
  const Candidate* RemoteCandidate(std::string_view id) const;
};

// The round trip of the pair that carries the traffic: among the succeeded
// pairs with a current round-trip time above zero, the one with the most
// bytes sent plus received. Seconds; nullopt when none qualifies.
std::optional<double> SelectedPairRoundTripTime(const Report& report);

// Stable ids, so that the entries of successive reports line up.
std::string CandidateId(bool remote, std::string_view address, uint16_t port,
                        std::string_view protocol, std::string_view type);
std::string CandidatePairId(std::string_view local_id, std::string_view remote_id);

}  // namespace qv::rtc::peer::stats
