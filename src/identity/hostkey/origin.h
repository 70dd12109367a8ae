// The canonical origin every statement carries: the service's host in lower
// case (IDNA A-labels for international names, RFC 5952 text for IPv6
// literals), with its port unless that is 80 or 443.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::hostkey {

// The canonical origin of a server URL's host and port. Any scheme; user
// information, path, query and fragment play no part. "hostkey: server URL
// has no host" when the URL does not parse or names no host.
Result<std::string> Origin(std::string_view server_url);

// The canonical origin of a host text, with an optional ":port"; every
// failure is "hostkey: bad origin <text quoted>".
Result<std::string> CanonicalOrigin(std::string_view host);

}  // namespace qv::hostkey
