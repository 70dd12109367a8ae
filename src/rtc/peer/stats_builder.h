// The statistics report as a pure function of what the peer connection knew
// at one moment: the shell takes the snapshot (under its lock, from the
// plane, the agent and the transports) and this builds the W3C entries and
// their cross-references, so the report is tested from tables.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "rtc/ice/agent.h"
#include "rtc/media/media_plane.h"
#include "rtc/peer/media_engine.h"
#include "rtc/peer/peer_surface.h"
#include "rtc/peer/stats.h"

namespace qv::rtc::peer {

// The id of the one transport everything is bundled on.
inline constexpr char kTransportId[] = "T01";

struct StatsSnapshot {
  double timestamp_ms = 0;  // wall clock
  TransportStats transport;
  std::string srtp_cipher;  // IANA name; "" before SRTP is keyed

  // One per sender that has sent.
  struct Sender {
    MediaKind kind = MediaKind::kVideo;
    std::string mid;
    media::OutboundRtpStats sent;
    std::optional<CodecParameters> codec;  // negotiated
  };
  std::vector<Sender> senders;
  std::vector<media::RemoteInboundRtpStats> remote_inbound;
  std::optional<int64_t> target_bitrate_bps;  // the estimator's, when above zero

  // Every candidate either side offered, as recorded.
  std::vector<stats::Candidate> local_candidates;
  std::vector<stats::Candidate> remote_candidates;
  // The selected pair's checks and round trips.
  ice::ConsentStats consent;
  std::optional<std::chrono::microseconds> media_round_trip_time;  // from RTCP
};

stats::Report BuildReport(const StatsSnapshot& snapshot);

// The IANA name of an SRTP protection profile (RFC 5764, RFC 7714).
std::string_view SrtpCipherName(dtls::SrtpProfile profile);

}  // namespace qv::rtc::peer
