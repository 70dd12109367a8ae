#include "signaling/ice_urls.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"

namespace qv::signaling {
namespace {

namespace ip = boost::asio::ip;

constexpr std::size_t kMaxICEURLBytes = 512;

// Stands in for a loopback literal so that a loopback relay URL is held to
// every other rule of a public one. It passes the name rules by design.
constexpr std::string_view kLoopbackPlaceholderHost = "loopback-relay.quorvane.example";

// Ranges that pass the general checks but still reach no public relay:
// shared carrier-grade NAT space, benchmarking networks, IETF protocol
// assignments, and IPv6 forms that embed or translate IPv4 addresses.
struct Prefix {
  std::string_view address;
  unsigned bits;
};
constexpr std::array<Prefix, 9> kBlockedPrefixes = {{
    {"100.64.0.0", 10},
    {"198.18.0.0", 15},
    {"192.0.0.0", 24},
    {"::", 96},
    {"::ffff:0:0:0", 96},
    {"64:ff9b::", 96},
    {"64:ff9b:1::", 48},
    {"2002::", 16},
    {"fec0::", 10},
}};

// Names that only a local resolver answers.
constexpr std::array<std::string_view, 9> kBlockedSuffixes = {
    "localhost", "local", "lan", "internal", "intranet", "localdomain", "home.arpa", "home", "corp",
};

// The address's bytes, IPv6-mapped IPv4 taken as IPv4: 4 or 16 of them.
struct RawAddr {
  std::array<unsigned char, 16> bytes{};
  std::size_t size = 0;
  bool zoned = false;
};

RawAddr Unmapped(const ip::address& addr) {
  RawAddr out;
  if (addr.is_v4()) {
    const auto b = addr.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.bytes.begin());
    out.size = 4;
    return out;
  }
  const ip::address_v6 v6 = addr.to_v6();
  out.zoned = v6.scope_id() != 0;
  if (v6.is_v4_mapped()) {
    const auto b = ip::make_address_v4(ip::v4_mapped, v6).to_bytes();
    std::copy(b.begin(), b.end(), out.bytes.begin());
    out.size = 4;
    return out;
  }
  const auto b = v6.to_bytes();
  std::copy(b.begin(), b.end(), out.bytes.begin());
  out.size = 16;
  return out;
}

bool InPrefix(const RawAddr& a, const RawAddr& prefix, unsigned bits) {
  if (a.size != prefix.size) return false;
  for (unsigned i = 0; i < bits; ++i) {
    const unsigned mask = 0x80u >> (i % 8);
    if ((a.bytes[i / 8] & mask) != (prefix.bytes[i / 8] & mask)) return false;
  }
  return true;
}

bool InPrefix(const RawAddr& a, std::string_view prefix, unsigned bits) {
  return InPrefix(a, Unmapped(ip::make_address(std::string(prefix))), bits);
}

bool IsLoopback(const RawAddr& a) {
  return a.size == 4 ? InPrefix(a, "127.0.0.0", 8) : InPrefix(a, "::1", 128);
}

// Unicast in the wide sense: anything but unspecified, the IPv4 broadcast,
// loopback, multicast and link-local unicast. Private space still counts
// here and is refused separately.
bool IsGlobalUnicast(const RawAddr& a) {
  if (a.size == 4) {
    if (InPrefix(a, "0.0.0.0", 32) || InPrefix(a, "255.255.255.255", 32)) return false;
    return !IsLoopback(a) && !InPrefix(a, "224.0.0.0", 4) && !InPrefix(a, "169.254.0.0", 16);
  }
  return !InPrefix(a, "::", 128) && !IsLoopback(a) && !InPrefix(a, "ff00::", 8) &&
         !InPrefix(a, "fe80::", 10);
}

bool IsPrivate(const RawAddr& a) {
  if (a.size == 4) {
    return InPrefix(a, "10.0.0.0", 8) || InPrefix(a, "172.16.0.0", 12) ||
           InPrefix(a, "192.168.0.0", 16);
  }
  return InPrefix(a, "fc00::", 7);
}

std::optional<ip::address> ParseIP(std::string_view text) {
  // Zones name an interface of this machine; never a relay elsewhere.
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const ip::address addr = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return addr;
}

bool LoopbackIP(std::string_view text) {
  const auto addr = ParseIP(text);
  return addr && IsLoopback(Unmapped(*addr));
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool AllDigits(std::string_view s) {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Host and port as a socket address is split: a port is required, an IPv6
// host is bracketed, and no other bracket or colon may appear.
struct HostPort {
  std::string_view host;
  std::string_view port;
};
std::optional<HostPort> SplitHostPort(std::string_view hostport) {
  const std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t host_from = 0;
  std::size_t port_from = 0;
  if (hostport.front() == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hostport.substr(1, end - 1);
    host_from = 1;
    port_from = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hostport.find('[', host_from) != std::string_view::npos) return std::nullopt;
  if (hostport.find(']', port_from) != std::string_view::npos) return std::nullopt;
  return HostPort{host, hostport.substr(colon + 1)};
}

bool CanonicalPort(std::string_view port) {
  if (port.empty() || port.size() > 5 || port.front() == '0' || !AllDigits(port)) return false;
  unsigned value = 0;
  for (const char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
  return value >= 1 && value <= 65535;
}

bool PublicName(std::string_view host) {
  std::string name = ToLower(host);
  if (name.ends_with('.')) name.pop_back();
  std::vector<std::string_view> labels;
  std::string_view rest = name;
  for (;;) {
    const std::size_t dot = rest.find('.');
    labels.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (labels.size() < 2) return false;
  // A numeric last label would let an IP address in a form the parser does
  // not know (octal, hex, shortened) pass as a name.
  const std::string_view last = labels.back();
  if (last.starts_with("0x") || AllDigits(last)) return false;
  for (const std::string_view suffix : kBlockedSuffixes) {
    if (name == suffix) return false;
    if (name.size() > suffix.size() && name.ends_with(suffix) &&
        name[name.size() - suffix.size() - 1] == '.') {
      return false;
    }
  }
  for (const std::string_view label : labels) {
    if (label.empty() || label.size() > 63) return false;
    for (const char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
  }
  return true;
}

// The host text of a URL's "host[:port]" as the loopback rule sees it, the
// standard split first and the whole, brackets trimmed, when that fails.
std::string_view LooseHost(std::string_view hostport) {
  if (auto split = SplitHostPort(hostport)) return split->host;
  while (!hostport.empty() && (hostport.front() == '[' || hostport.front() == ']')) {
    hostport.remove_prefix(1);
  }
  while (!hostport.empty() && (hostport.back() == '[' || hostport.back() == ']')) {
    hostport.remove_suffix(1);
  }
  return hostport;
}

std::string ReplaceFirst(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  if (const std::size_t at = out.find(from); at != std::string::npos) {
    out.replace(at, from.size(), to);
  }
  return out;
}

// The host of a general "scheme://[userinfo@]host[:port]/..." URL, without
// brackets; nullopt when the URL does not parse.
std::optional<std::string_view> URLHost(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (std::size_t i = 0; i < sep; ++i) {
    const char c = url[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) {
      return std::nullopt;
    }
  }
  for (const char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t end = authority.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, end - 1);
    const std::string_view after = authority.substr(end + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!AllDigits(port)) return std::nullopt;
  return host;
}

}  // namespace

std::vector<std::string> SafeICEURLsFor(std::string_view server_url,
                                        const std::vector<std::string>& urls) {
  const bool loopback_server = ServerOnLoopback(server_url);
  std::vector<std::string> kept;
  for (const std::string& url : urls) {
    if (SafeICEURL(url) || (loopback_server && LoopbackICEURL(url))) {
      kept.push_back(url);
      continue;
    }
    log::Print("[ICE] dropped a STUN/TURN URL from the server that names no public host");
  }
  return kept;
}

bool SafeICEURL(std::string_view url) {
  if (url.empty() || url.size() > kMaxICEURLBytes) return false;
  for (const char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  if (url.find_first_of("@/\\#%") != std::string_view::npos) return false;

  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = ToLower(url.substr(0, colon));
  const bool turn = scheme == "turn" || scheme == "turns";
  if (!turn && scheme != "stun" && scheme != "stuns") return false;

  std::string_view hostport = url.substr(colon + 1);
  if (const std::size_t q = hostport.find('?'); q != std::string_view::npos) {
    const std::string_view query = hostport.substr(q + 1);
    if (!turn || (query != "transport=udp" && query != "transport=tcp")) return false;
    hostport = hostport.substr(0, q);
  }

  std::string_view host;
  std::optional<std::string_view> port;
  if (hostport.starts_with('[')) {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return false;
    host = hostport.substr(1, end - 1);
    const std::string_view after = hostport.substr(end + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else if (auto split = SplitHostPort(hostport)) {
    host = split->host;
    port = split->port;
  } else {
    if (hostport.find(':') != std::string_view::npos) return false;
    host = hostport;
  }
  if (hostport.ends_with(':') || host.empty()) return false;
  if (port && !CanonicalPort(*port)) return false;

  if (auto addr = ParseIP(host)) return PublicICEAddr(*addr);
  return PublicName(host);
}

bool PublicICEAddr(const ip::address& addr) {
  const RawAddr a = Unmapped(addr);
  if (a.zoned) return false;
  if (!IsGlobalUnicast(a) || IsPrivate(a) || IsLoopback(a)) return false;
  for (const Prefix& p : kBlockedPrefixes) {
    if (InPrefix(a, p.address, p.bits)) return false;
  }
  return true;
}

bool PublicICEAddr(std::string_view addr) {
  const auto parsed = ParseIP(addr);
  return parsed && PublicICEAddr(*parsed);
}

bool ServerOnLoopback(std::string_view server_url) {
  const auto host = URLHost(server_url);
  if (!host) return false;
  return ToLower(*host) == "localhost" || LoopbackIP(*host);
}

bool LoopbackICEURL(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  if (url.find_first_of("@/\\#% ") != std::string_view::npos) return false;
  std::string_view hostport = url.substr(colon + 1);
  hostport = hostport.substr(0, hostport.find('?'));
  const std::string_view host = LooseHost(hostport);
  if (!LoopbackIP(host)) return false;
  const std::string stand_in = ReplaceFirst(hostport, host, kLoopbackPlaceholderHost);
  return SafeICEURL(ReplaceFirst(url, hostport, stand_in));
}

}  // namespace qv::signaling
