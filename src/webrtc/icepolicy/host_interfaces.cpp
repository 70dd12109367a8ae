#include "webrtc/icepolicy/host_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/format.h"
#include "core/log.h"

namespace qv::webrtc::icepolicy {
namespace {

std::optional<IP> FromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof(text));
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof(text));
  } else {
    return std::nullopt;
  }
  return ParseIP(text);
}

}  // namespace

std::vector<InterfaceInfo> SystemICEInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    log::Printf("[ICE] Warning: failed to enumerate interfaces for ICE filter: %v",
                Errorf("getifaddrs: %s", std::string(std::strerror(errno))));
    return {};
  }
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, freeifaddrs);
  std::vector<InterfaceInfo> out;
  // getifaddrs lists an interface once per address (and once as a link
  // without one); one entry per name, in first-seen order.
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    auto found = std::find_if(out.begin(), out.end(),
                              [&](const InterfaceInfo& i) { return i.name == it->ifa_name; });
    if (found == out.end()) {
      InterfaceInfo info;
      info.name = it->ifa_name;
      info.up = (it->ifa_flags & IFF_UP) != 0;
      info.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
      out.push_back(std::move(info));
      found = out.end() - 1;
    }
    const auto family = it->ifa_addr ? it->ifa_addr->sa_family : AF_UNSPEC;
    if (family == AF_INET || family == AF_INET6) found->addrs.push_back(FromSockaddr(it->ifa_addr));
  }
  return out;
}

std::optional<IP> ProbeDefaultRouteLocalIP(const IP& ip, int port) {
  sockaddr_storage to{};
  socklen_t to_len = 0;
  int family = AF_INET6;
  if (ip.Is4()) {
    family = AF_INET;
    auto* sin = reinterpret_cast<sockaddr_in*>(&to);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&sin->sin_addr, ip.bytes.data() + 12, 4);
    to_len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&to);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&sin6->sin6_addr, ip.bytes.data(), 16);
    to_len = sizeof(sockaddr_in6);
  }
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<IP> out;
  // A connected UDP socket only fixes its route; no datagram leaves.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), to_len) == 0) {
    sockaddr_storage local{};
    socklen_t len = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      out = FromSockaddr(reinterpret_cast<const sockaddr*>(&local));
    }
  }
  close(fd);
  if (out && out->IsUnspecified()) return std::nullopt;
  return out;
}

DefaultRouteIPs DefaultRouteLocalIPs() {
  DefaultRouteIPs out;
  out.v4 = ProbeDefaultRouteLocalIP(*ParseIP("192.0.2.1"), 9);
  out.v6 = ProbeDefaultRouteLocalIP(*ParseIP("2001:db8::1"), 9);
  if (out.v6 && IsTeredoIP(*out.v6)) out.v6.reset();
  return out;
}

Filters ApplyPlan(FilterPlan plan) {
  if (!plan.apply) {
    if (!plan.excluded_summary.empty()) {
      log::Printf(
          "[ICE] interface filter disabled: no eligible host interfaces after excluding "
          "overlay/virtual adapters (%s)",
          plan.excluded_summary);
    } else {
      log::Print("[ICE] interface filter disabled: no eligible host interfaces discovered");
    }
    return {};
  }
  if (!plan.allowed_default_ips.empty()) {
    log::Printf("[ICE] admitting default-route source addresses: %s",
                JoinIPs(plan.allowed_default_ips, ", "));
  }
  if (!plan.excluded_summary.empty()) {
    log::Printf("[ICE] excluded interfaces: %s", plan.excluded_summary);
  }
  // The stack calls the filters from its own thread for as long as its
  // settings live: they share one immutable plan.
  auto shared = std::make_shared<const FilterPlan>(std::move(plan));
  Filters f;
  f.interface_filter = [shared](std::string_view name) { return shared->AdmitsInterface(name); };
  f.address_filter = [shared](const std::string& ip) { return shared->AdmitsIP(ParseIP(ip)); };
  return f;
}

Filters ApplyICEInterfaceFilter() {
  return ApplyPlan(PlanICEInterfaceFilter(SystemICEInterfaces(), DefaultRouteLocalIPs()));
}

}  // namespace qv::webrtc::icepolicy
