// libFuzzer entry point for the ICE server URLs signaling hands us. A URL
// that parses names a host that is a plain DNS name or a whole IP literal,
// and written back in its canonical form it parses to the same value.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rtc/ice/settings.h"

namespace qv::rtc::ice::fuzz {

inline bool HostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// The URL that names `url` with every part spelled out.
inline std::string Canonical(const ServerUrl& url) {
  std::string out = url.kind == ServerKind::kStun         ? "stun:"
                    : url.protocol == RelayProtocol::kTls ? "turns:"
                                                          : "turn:";
  const bool v6 = url.host.find(':') != std::string::npos;
  out += v6 ? "[" + url.host + "]" : url.host;
  out += ":" + std::to_string(url.port);
  if (url.kind == ServerKind::kTurn) {
    out += url.protocol == RelayProtocol::kUdp ? "?transport=udp" : "?transport=tcp";
  }
  return out;
}

inline int FuzzServerUrl(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = ParseServerUrl(text);
  if (!url) return 0;
  if (url->host.empty() || url->port == 0) std::abort();
  if (url->kind == ServerKind::kStun && url->protocol != RelayProtocol::kUdp) std::abort();
  if (url->host.find(':') != std::string::npos) {
    // An IPv6 literal, all of it: nothing may hide behind a NUL.
    in6_addr v6{};
    if (url->host.find('\0') != std::string::npos ||
        inet_pton(AF_INET6, url->host.c_str(), &v6) != 1) {
      std::abort();
    }
  } else {
    for (char c : url->host) {
      if (!HostNameChar(c)) std::abort();
    }
  }
  // Spelled out, a URL near the length limit may pass it.
  const std::string canonical = Canonical(*url);
  if (canonical.size() > 2048) return 0;
  auto again = ParseServerUrl(canonical);
  if (!again || again->kind != url->kind || again->host != url->host || again->port != url->port ||
      again->protocol != url->protocol) {
    std::abort();
  }
  return 0;
}

}  // namespace qv::rtc::ice::fuzz

#ifndef QV_FUZZ_NO_ENTRY_POINT
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qv::rtc::ice::fuzz::FuzzServerUrl(data, size);
}
#endif
