// The signaling settings fixed when the product is built (CMake cache
// variables QV_SIGNALING_URL and QV_SIGNALING_CA_FILE). They are not run-time
// switches: a deployment that needs other values builds with them.
#pragma once

#include <string_view>

namespace qv::signaling {

// The signaling endpoint the host controller hands to the client.
std::string_view DefaultServerURL();

// A PEM file of trust anchors added to the system's for the signaling
// connection (a private deployment or the local service); empty: none.
std::string_view ExtraTrustAnchorFile();

}  // namespace qv::signaling
