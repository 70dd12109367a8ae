#include "rtc/ice/local_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/format.h"

namespace qv::rtc::ice {
namespace {

bool IsLoopbackIp(const std::string& ip) {
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4-mapped loopback address is loopback all the same.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool IsLinkLocalV6(const std::string& ip) {
  in6_addr v6{};
  return inet_pton(AF_INET6, ip.c_str(), &v6) == 1 && IN6_IS_ADDR_LINKLOCAL(&v6);
}

}  // namespace

Result<std::vector<InterfaceAddress>> ListInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return Fail(Errorf("ice: list interfaces: %s", std::string(std::strerror(errno))));
  }
  std::vector<InterfaceAddress> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)) == nullptr) continue;
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      if (inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof(text)) == nullptr) continue;
    } else {
      continue;
    }
    out.push_back(InterfaceAddress{.ifname = it->ifa_name,
                                   .ip = text,
                                   .up = (it->ifa_flags & IFF_UP) != 0,
                                   .loopback = (it->ifa_flags & IFF_LOOPBACK) != 0});
  }
  freeifaddrs(list);
  return out;
}

std::vector<InterfaceAddress> AdmitAddresses(const std::vector<InterfaceAddress>& all,
                                             const Settings& settings) {
  std::vector<InterfaceAddress> out;
  for (const InterfaceAddress& a : all) {
    if (!a.up) continue;
    if ((a.loopback || IsLoopbackIp(a.ip)) && !settings.allow_loopback) continue;
    if (IsLinkLocalV6(a.ip)) continue;
    if (settings.interface_filter && !settings.interface_filter(a.ifname)) continue;
    if (settings.address_filter && !settings.address_filter(a.ip)) continue;
    const bool seen = std::any_of(out.begin(), out.end(),
                                  [&](const InterfaceAddress& b) { return b.ip == a.ip; });
    if (!seen) out.push_back(a);
  }
  return out;
}

}  // namespace qv::rtc::ice
