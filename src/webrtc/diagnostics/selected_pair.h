// The selected ICE candidate pair and the media outcome of a peer as the
// diagnostics, the logs and the service see them, read from the stack's
// statistics report. Pure functions of the report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "rtc/peer/stats.h"

namespace qv::webrtc::diagnostics {

struct ICECandidateDiagnostics {
  bool available = false;
  std::string address;
  int port = 0;
  std::string candidate_type;  // "host", "srflx", "prflx", "relay"
  std::string protocol;
  std::string relay_protocol;
  std::string url;  // without credentials, query or fragment
};

struct ICESelectedPairDiagnostics {
  bool available = false;
  std::string pair_id;
  double rtt_ms = 0;
  ICECandidateDiagnostics local;
  ICECandidateDiagnostics remote;
  std::string connection_state;
  std::string ice_state;
};

json::Value CandidateJson(const ICECandidateDiagnostics& c);
json::Value SelectedPairJson(const ICESelectedPairDiagnostics& p);

// The pair the transport names as selected; without a transport that names
// one, the one nominated succeeded pair (none or several: unavailable).
// The state names are the caller's.
ICESelectedPairDiagnostics CollectSelectedPair(const rtc::peer::stats::Report& report);

// A URL without user name and credential, query or fragment.
std::string SanitizeRelayURL(std::string_view url);

// How one media attempt's path ended up.
struct MediaOutcome {
  std::uint64_t generation = 0;
  std::string outcome;  // "direct", "turn_udp", "turn_tcp", "turn_tls", "failed", "aborted"
  std::string local_type;
  std::string remote_type;
  std::string relay_protocol;
  std::int64_t elapsed_ms = 0;
  int gathered_host = 0;
  int gathered_srflx = 0;
  int gathered_relay = 0;

  // "[ICE] outcome generation=... gathered=host:%d,srflx:%d,relay:%d".
  std::string String() const;
  friend bool operator==(const MediaOutcome&, const MediaOutcome&) = default;
};

json::Value MediaOutcomeJson(const MediaOutcome& o);

// The outcome for a noted ICE state ("connected", "failed", anything else:
// "aborted") from the statistics of that moment.
MediaOutcome BuildMediaOutcome(std::uint64_t generation, std::string_view state,
                               std::int64_t elapsed_ms, const rtc::peer::stats::Report& report);

// "udp", "tcp", "tls" stand; "dtls" is "tls"; anything else is "".
std::string NormalizeRelayProtocol(std::string_view protocol);

}  // namespace qv::webrtc::diagnostics
