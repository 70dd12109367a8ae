// The interface filter on this host: its interfaces and default-route
// source addresses as the kernel reports them, and the filters a stack build
// installs. Called once per stack build, on the building thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webrtc/icepolicy/interface_filter.h"

namespace qv::webrtc::icepolicy {

// The host's interfaces (getifaddrs), in the kernel's order, with every
// IPv4 and IPv6 address. An unreadable list logs a warning and is empty.
std::vector<InterfaceInfo> SystemICEInterfaces();

// The local address the kernel would send from towards `ip`:`port`, learned
// by connecting a UDP socket (nothing is sent); nullopt when there is no
// route or the answer is the unspecified address.
std::optional<IP> ProbeDefaultRouteLocalIP(const IP& ip, int port);

// Towards 192.0.2.1:9 and [2001:db8::1]:9 (documentation addresses); a
// Teredo IPv6 answer is dropped.
DefaultRouteIPs DefaultRouteLocalIPs();

// What a stack build installs; empty functions mean no filter.
struct Filters {
  std::function<bool(std::string_view ifname)> interface_filter;
  std::function<bool(const std::string& ip)> address_filter;
};

// Plans from the host's interfaces and routes and logs the decision.
Filters ApplyICEInterfaceFilter();
// The same from a given plan (the seam tests use).
Filters ApplyPlan(FilterPlan plan);

}  // namespace qv::webrtc::icepolicy
