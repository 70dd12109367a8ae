// The path policy in the end-to-end session host:
//   --path-policy <version>,<relay kbps>,<direct kbps>
// gives the peer an initial policy, and the relay message
//   {"type":"path-policy","version":n,"relay_kbps":n,"direct_kbps":n}
// a new one while it runs (as the service sends one), whose ceiling reaches
// the primary stream
// (through quality control, --quality) and the monitor streams
// (--monitors). Every acknowledgement is logged as the signaling client
// logs it, every relay usage report as "[E2E] relay usage ..." and every
// network hint as "[E2E] network hint ...", so a test reads them from the
// host's output.
#pragma once

#include <optional>

#include "core/json.h"
#include "session/session.h"
#include "webrtc/peer_connection.h"

namespace qv::e2e {

// The initial policy of --path-policy (none without it); false (logged)
// when it is malformed.
bool PathPolicyFromArgs(int argc, char** argv,
                        std::optional<webrtc::icepolicy::PathPolicy>& policy);
// Acknowledgements, relay usage and network hints logged for the tests.
void LogPathEvents(session::Callbacks& callbacks);

// A "path-policy" relay message for the running peer; false (logged) when
// it is malformed.
bool ApplyPathPolicyMessage(const json::Value& message, webrtc::PeerConnection& peer);

}  // namespace qv::e2e
