// The ICE servers of one agent: the configured URLs parsed, then resolved to
// IP literals (on the agent's resolver thread, never the caller's). Nothing
// here touches libnice; what cannot be used is logged and skipped, so the
// other servers still serve.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "rtc/ice/settings.h"

namespace qv::rtc::ice {

// A server URL as configured, parsed but not yet resolved.
struct PendingServer {
  std::string url;
  ServerUrl parsed;
  std::string username;
  std::string credential;
};

struct ResolvedServer {
  std::string url;
  ServerKind kind;
  std::string ip;
  uint16_t port;
  RelayProtocol protocol;
  std::string username;
  std::string credential;
};

// True for an IPv4 or IPv6 literal (a server that needs no resolving).
bool IsIpLiteral(const std::string& host);

// Every URL of every server that parses; logs the ones that do not, and
// that there is no STUN at all when no server is configured.
std::vector<PendingServer> ParseServers(const std::vector<IceServer>& servers);

// Blocks on DNS for names (through `resolve` when set, else getaddrinfo); a
// server that does not resolve is logged and skipped.
std::vector<ResolvedServer> ResolveServers(
    const std::vector<PendingServer>& pending,
    const std::function<Result<std::string>(const std::string&)>& resolve);

}  // namespace qv::rtc::ice
