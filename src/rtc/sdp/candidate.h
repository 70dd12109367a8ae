// ICE candidate lines (RFC 8839 §5.1), as carried in "a=candidate:" SDP
// attributes and in trickled candidates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qv::rtc::sdp {

enum class CandidateTransport { kUdp, kTcp };
enum class CandidateType { kHost, kSrflx, kPrflx, kRelay };

struct Candidate {
  std::string foundation;
  std::uint32_t component = 1;
  CandidateTransport transport = CandidateTransport::kUdp;
  std::uint32_t priority = 0;
  // An IPv4 or IPv6 literal, or an mDNS name ending in ".local".
  std::string address;
  std::uint16_t port = 0;
  CandidateType type = CandidateType::kHost;
  std::optional<std::string> related_address;  // raddr
  std::optional<std::uint16_t> related_port;   // rport
  std::optional<std::string> tcp_type;         // "active", "passive" or "so"
  // The remaining name/value pairs (generation, ufrag, network-id,
  // network-cost ...) in the order they came.
  std::vector<std::pair<std::string, std::string>> extensions;

  // The value of the first extension named `name`.
  std::optional<std::string_view> Extension(std::string_view name) const;

  bool operator==(const Candidate&) const = default;
};

// At most this many extension pairs are kept; a line with more is refused.
inline constexpr std::size_t kMaxCandidateExtensions = 32;

// Parses "candidate:..." with or without a leading "a=". Transport and type
// names are case-insensitive; raddr, rport and tcptype may come in any order
// after "typ".
Result<Candidate> ParseCandidate(std::string_view line);

// "candidate:..." (no "a="), transport in lower case, raddr/rport/tcptype
// before the other extensions.
std::string Write(const Candidate& candidate);

std::string_view ToString(CandidateTransport transport);
std::string_view ToString(CandidateType type);

}  // namespace qv::rtc::sdp
