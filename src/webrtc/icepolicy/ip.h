// IP addresses and ranges as the network policy compares them: IPv4 is kept
// in its IPv4-mapped IPv6 form, so 1.2.3.4 and ::ffff:1.2.3.4 are one
// address, as the stack and the operating system treat them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::webrtc::icepolicy {

struct IP {
  std::array<std::uint8_t, 16> bytes{};

  bool Is4() const;  // IPv4, or IPv4-mapped IPv6
  bool IsLoopback() const;
  bool IsUnspecified() const;
  std::string String() const;  // dotted for IPv4, RFC 5952 for IPv6
  friend bool operator==(const IP&, const IP&) = default;
};

// An IPv4 or IPv6 literal (no brackets, no zone); nullopt otherwise.
std::optional<IP> ParseIP(std::string_view text);

// A range "address/bits". An IPv4 range holds IPv4 addresses only.
struct IPNet {
  IP base;
  int bits = 0;  // over the 128-bit form (IPv4 ranges: 96 + their own bits)
  bool v4 = false;
  bool Contains(const IP& ip) const;
};

Result<IPNet> ParseCIDR(std::string_view text);

// Teredo (2001:0::/32): never a default-route address the filter admits.
bool IsTeredoIP(const IP& ip);

std::string JoinIPs(const std::vector<IP>& ips, std::string_view sep);

}  // namespace qv::webrtc::icepolicy
