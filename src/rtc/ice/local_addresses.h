// Which local addresses may yield host candidates. libnice enumerates every
// interface on its own unless given addresses, so the agent always hands it
// the admitted list, and gathers nothing at all when the list is empty.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "rtc/ice/settings.h"

namespace qv::rtc::ice {

struct InterfaceAddress {
  std::string ifname;
  std::string ip;  // IP literal, IPv6 without scope
  bool up = false;
  bool loopback = false;  // the interface is a loopback interface
};

// The host's interface addresses (getifaddrs), IPv4 and IPv6 only.
Result<std::vector<InterfaceAddress>> ListInterfaceAddresses();

// The addresses host candidates come from, in the order given: up, not
// loopback unless allowed, not IPv6 link-local (no scope survives SDP), and
// admitted by both filters of `settings`. No address appears twice.
std::vector<InterfaceAddress> AdmitAddresses(const std::vector<InterfaceAddress>& all,
                                             const Settings& settings);

}  // namespace qv::rtc::ice
