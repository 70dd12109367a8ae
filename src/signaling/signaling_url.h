// The one form of signaling URL the host dials, taken apart.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::signaling {

// A signaling URL taken apart.
struct SignalingEndpoint {
  std::string host;         // a name or an IP address (IPv6 without brackets)
  std::string port;         // "443" when the URL names none
  std::string host_header;  // the authority as the URL writes it
  std::string target;       // path and query
};

// Accepts only `wss://host[:port]/ws`, `/ws/...` or `/ws?...`: no user
// information, no fragment, a port from 1 to 65535.
Result<SignalingEndpoint> ParseSignalingURL(std::string_view url);

}  // namespace qv::signaling
