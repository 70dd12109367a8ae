// ICE candidates as they cross the signaling boundary: the trickled
// candidate-init form, the strict reader of a remote "candidate:" line, and
// the plain description of a candidate the agent reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::rtc::ice {

// RTCIceCandidateInit: `candidate` is the SDP attribute value without "a="
// ("candidate:1 1 udp 2122260223 192.0.2.1 50000 typ host").
struct CandidateInit {
  std::string candidate;
  std::string sdp_mid;
  int sdp_mline_index = 0;
  std::string username_fragment;  // empty when unknown
};

// A candidate as the agent reports it (selected pair, statistics).
struct CandidateInfo {
  std::string type;     // "host", "srflx", "prflx", "relay"
  std::string address;  // IP literal
  uint16_t port = 0;
  std::string protocol;  // "udp" or "tcp"
  // How a local relay candidate reaches its TURN server ("udp", "tcp", "tls")
  // and that server's URL as configured; empty for other candidates, and
  // where the configuration leaves it ambiguous (TCP and TLS servers both
  // configured; two servers of one protocol whose relayed addresses are not
  // their own).
  std::string relay_protocol;
  std::string url = {};
  // False for a remote mDNS candidate: `address` is its ".local" name, which
  // the agent does not resolve (the peer's checks reveal the address as a
  // peer-reflexive one), so it is recorded but never tried.
  bool resolved = true;
  uint32_t priority = 0;

  friend bool operator==(const CandidateInfo&, const CandidateInfo&) = default;
};

// The fields of one "candidate:" line (RFC 8839 section 5.1), read strictly.
struct CandidateLine {
  std::string foundation;
  uint32_t component = 0;
  std::string transport;  // lower-cased: "udp" or "tcp"
  uint32_t priority = 0;
  std::string address;  // IP literal or, for an mDNS candidate, the .local name
  uint16_t port = 0;
  std::string type;   // "host", "srflx", "prflx", "relay"
  bool mdns = false;  // address is a ".local" name
};

// Reads a remote candidate line (an "a=" prefix is tolerated). Refuses
// anything libnice would read loosely: a port beyond 65535, an unknown type or
// transport, a DNS name that is not an mDNS ".local" name, trailing junk.
Result<CandidateLine> ParseCandidateLine(std::string_view text);

}  // namespace qv::rtc::ice
