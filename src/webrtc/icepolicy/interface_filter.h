// Which local interfaces and addresses may yield ICE host candidates.
// Overlay, VPN, container and virtual adapters and the carrier-grade NAT,
// link-local, overlay-network and Teredo ranges stay out of ICE; the
// addresses the host really sends its default routes from are always let in,
// even when they sit on such an adapter (a VPN that carries the default
// route is the only way out).
//
// Pure logic: the plan is made from a list of interfaces and the two
// default-route addresses; `host_interfaces.h` reads those from the system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "webrtc/icepolicy/ip.h"

namespace qv::webrtc::icepolicy {

// One local interface as the filter sees it. The host's own list leaves the
// description empty, so the description rules never match there.
struct InterfaceInfo {
  std::string name;
  std::string description;
  bool up = false;
  bool loopback = false;
  std::vector<std::optional<IP>> addrs;  // nullopt: an address that could not be read
};

struct DefaultRouteIPs {
  std::optional<IP> v4;
  std::optional<IP> v6;
  // The present addresses; the IPv6 one only when it is not Teredo.
  std::vector<IP> Usable() const;
};

struct FilterPlan {
  bool apply = false;  // install the filters
  int viable_host_interfaces = 0;
  std::vector<IP> allowed_default_ips;
  std::vector<std::string> allowed_default_interfaces;
  std::vector<IP> blocked_non_default_ips;
  std::vector<std::string> excluded_by_description;
  std::string excluded_summary;  // for the log

  bool AdmitsInterface(std::string_view name) const;
  bool AdmitsIP(const std::optional<IP>& ip) const;
};

FilterPlan PlanICEInterfaceFilter(const std::vector<InterfaceInfo>& interfaces,
                                  const DefaultRouteIPs& defaults);

bool InterfaceNameExcluded(std::string_view name);
bool InterfaceDescriptionExcluded(std::string_view description);
// An absent address counts as excluded.
bool IPExcluded(const std::optional<IP>& ip);

// Parses the excluded ranges; the first that does not parse fails with
// "webrtc: invalid excluded ICE CIDR <range>: <parse error>".
Result<std::vector<IPNet>> ParseExcludedNets(const std::vector<std::string_view>& ranges);

}  // namespace qv::webrtc::icepolicy
