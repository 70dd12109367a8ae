#include "rtc/ice/agent_servers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "core/format.h"
#include "core/log.h"

namespace qv::rtc::ice {
namespace {

Result<std::string> Resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    return Fail(Errorf("ice: resolve %q: %s", host, std::string(gai_strerror(rc))));
  }
  char text[INET6_ADDRSTRLEN] = {};
  const void* addr = found->ai_family == AF_INET
                         ? static_cast<const void*>(
                               &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr)
                         : static_cast<const void*>(
                               &reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr);
  const bool ok = inet_ntop(found->ai_family, addr, text, sizeof(text)) != nullptr;
  freeaddrinfo(found);
  if (!ok) return Fail(Errorf("ice: resolve %q: bad address", host));
  return std::string(text);
}

}  // namespace

bool IsIpLiteral(const std::string& host) {
  in6_addr addr{};
  return inet_pton(AF_INET, host.c_str(), &addr) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &addr) == 1;
}

std::vector<PendingServer> ParseServers(const std::vector<IceServer>& servers) {
  std::vector<PendingServer> out;
  if (servers.empty()) {
    log::Print("[ICE] agent: no ICE servers, so no STUN at all");
  }
  for (const IceServer& server : servers) {
    for (const std::string& url : server.urls) {
      auto parsed = ParseServerUrl(url);
      if (!parsed) {
        log::Printf("[ICE] agent: skipping ICE server: %v", parsed.error());
        continue;
      }
      out.push_back(PendingServer{.url = url,
                                  .parsed = std::move(*parsed),
                                  .username = server.username,
                                  .credential = server.credential});
    }
  }
  return out;
}

std::vector<ResolvedServer> ResolveServers(
    const std::vector<PendingServer>& pending,
    const std::function<Result<std::string>(const std::string&)>& resolve) {
  std::vector<ResolvedServer> out;
  for (const PendingServer& server : pending) {
    const std::string& host = server.parsed.host;
    auto ip = IsIpLiteral(host) ? Result<std::string>(host)
              : resolve         ? resolve(host)
                                : Resolve(host);
    if (!ip) {
      log::Printf("[ICE] agent: skipping ICE server %s: %v", server.url, ip.error());
      continue;
    }
    out.push_back(ResolvedServer{.url = server.url,
                                 .kind = server.parsed.kind,
                                 .ip = *ip,
                                 .port = server.parsed.port,
                                 .protocol = server.parsed.protocol,
                                 .username = server.username,
                                 .credential = server.credential});
    log::Printf("[ICE] agent: server %s", server.url);
  }
  return out;
}

}  // namespace qv::rtc::ice
