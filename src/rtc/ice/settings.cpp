#include "rtc/ice/settings.h"

#include <arpa/inet.h>

#include <charconv>

#include "core/format.h"

namespace qv::rtc::ice {
namespace {

constexpr uint16_t kDefaultPort = 3478;
constexpr uint16_t kDefaultTlsPort = 5349;
constexpr size_t kMaxUrlLength = 2048;

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

Result<ServerUrl> Refuse(std::string_view url, std::string_view why) {
  return Fail(Errorf("ice: server url %q: %s", std::string(url), std::string(why)));
}

}  // namespace

std::string_view RelayProtocolText(RelayProtocol protocol) {
  switch (protocol) {
    case RelayProtocol::kUdp:
      return "udp";
    case RelayProtocol::kTcp:
      return "tcp";
    case RelayProtocol::kTls:
      return "tls";
  }
  return "udp";
}

Result<ServerUrl> ParseServerUrl(std::string_view url) {
  if (url.size() > kMaxUrlLength) return Refuse(url.substr(0, 64), "too long");
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return Refuse(url, "no scheme");
  const std::string_view scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 1);

  ServerUrl out;
  bool secure = false;
  if (scheme == "stun") {
    out.kind = ServerKind::kStun;
  } else if (scheme == "turn") {
    out.kind = ServerKind::kTurn;
  } else if (scheme == "turns") {
    out.kind = ServerKind::kTurn;
    secure = true;
  } else if (scheme == "stuns") {
    return Refuse(url, "STUN over TLS is not supported");
  } else {
    return Refuse(url, "unknown scheme");
  }

  std::string_view query;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // RFC 7064/7065 URIs have no authority slashes, user info or path.
  if (rest.starts_with("//") || rest.find_first_of("@/") != std::string_view::npos) {
    return Refuse(url, "unexpected characters");
  }

  std::string_view host;
  std::string_view port_text;
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return Refuse(url, "unclosed IPv6 literal");
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Refuse(url, "junk after IPv6 literal");
      port_text = after.substr(1);
      if (port_text.empty()) return Refuse(url, "empty port");
    }
    // inet_pton reads up to a NUL, which would leave a trail behind it.
    in6_addr v6{};
    if (host.find('\0') != std::string_view::npos ||
        inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) {
      return Refuse(url, "bad IPv6 literal");
    }
  } else {
    const size_t c = rest.rfind(':');
    host = rest.substr(0, c);
    if (c != std::string_view::npos) {
      port_text = rest.substr(c + 1);
      if (port_text.empty()) return Refuse(url, "empty port");
    }
    for (char ch : host) {
      if (!IsHostChar(ch)) return Refuse(url, "bad host");
    }
  }
  if (host.empty()) return Refuse(url, "no host");
  out.host = std::string(host);

  out.port = secure ? kDefaultTlsPort : kDefaultPort;
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 ||
        value > 65535) {
      return Refuse(url, "bad port");
    }
    out.port = static_cast<uint16_t>(value);
  }

  out.protocol = secure ? RelayProtocol::kTls : RelayProtocol::kUdp;
  if (!query.empty()) {
    if (out.kind == ServerKind::kStun) return Refuse(url, "stun: takes no query");
    if (query == "transport=udp") {
      if (secure) return Refuse(url, "TURN over DTLS is not supported");
      out.protocol = RelayProtocol::kUdp;
    } else if (query == "transport=tcp") {
      out.protocol = secure ? RelayProtocol::kTls : RelayProtocol::kTcp;
    } else {
      return Refuse(url, "unknown transport");
    }
  }
  return out;
}

}  // namespace qv::rtc::ice
