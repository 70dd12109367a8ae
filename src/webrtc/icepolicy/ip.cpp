#include "webrtc/icepolicy/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/format.h"

namespace qv::webrtc::icepolicy {
namespace {

constexpr std::array<std::uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

bool IP::Is4() const { return std::equal(kV4Prefix.begin(), kV4Prefix.end(), bytes.begin()); }

bool IP::IsLoopback() const {
  if (Is4()) return bytes[12] == 127;
  static constexpr std::array<std::uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kV6Loopback;
}

bool IP::IsUnspecified() const {
  if (Is4()) return bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] == 0;
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::string IP::String() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (Is4()) {
    inet_ntop(AF_INET, bytes.data() + 12, text, sizeof(text));
  } else {
    inet_ntop(AF_INET6, bytes.data(), text, sizeof(text));
  }
  return text;
}

std::optional<IP> ParseIP(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);
  IP ip;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::copy(kV4Prefix.begin(), kV4Prefix.end(), ip.bytes.begin());
    std::memcpy(ip.bytes.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.bytes.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool IPNet::Contains(const IP& ip) const {
  if (ip.Is4() != v4) return false;
  const int whole = bits / 8;
  if (!std::equal(base.bytes.begin(), base.bytes.begin() + whole, ip.bytes.begin())) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (base.bytes[whole] & mask) == (ip.bytes[whole] & mask);
}

Result<IPNet> ParseCIDR(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return Fail(Errorf("invalid CIDR address: %s", text));
  auto ip = ParseIP(text.substr(0, slash));
  const std::string_view len = text.substr(slash + 1);
  int bits = -1;
  const auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (!ip || len.empty() || ec != std::errc{} || end != len.data() + len.size()) {
    return Fail(Errorf("invalid CIDR address: %s", text));
  }
  // A dotted literal is an IPv4 range even though it is stored mapped.
  const bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  const int max = v4 ? 32 : 128;
  if (bits < 0 || bits > max) return Fail(Errorf("invalid CIDR address: %s", text));
  IPNet net{.base = *ip, .bits = v4 ? 96 + bits : bits, .v4 = v4};
  // The base is masked, as a parsed network always is.
  for (int i = net.bits; i < 128; ++i) {
    net.base.bytes[i / 8] &= static_cast<std::uint8_t>(~(0x80 >> (i % 8)));
  }
  return net;
}

bool IsTeredoIP(const IP& ip) {
  return !ip.Is4() && ip.bytes[0] == 32 && ip.bytes[1] == 1 && ip.bytes[2] == 0 && ip.bytes[3] == 0;
}

std::string JoinIPs(const std::vector<IP>& ips, std::string_view sep) {
  std::string out;
  for (const auto& ip : ips) {
    if (!out.empty()) out += sep;
    out += ip.String();
  }
  return out;
}

}  // namespace qv::webrtc::icepolicy
