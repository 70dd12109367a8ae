#include "identity/hostkey/origin.h"

#include <arpa/inet.h>
#include <idn2.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "core/format.h"
#include "foundation/buildinfo/url.h"

namespace qv::hostkey {
namespace {

constexpr std::size_t kMaxHostText = 256;

std::unexpected<Error> BadOrigin(std::string_view text) {
  return Fail(Errorf("hostkey: bad origin %q", text));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The port's value when the text is all digits and names 1 to 65535; leading
// zeros are allowed.
std::optional<unsigned> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return value;
}

// RFC 5952 text: lower-case hex without leading zeros, the longest run of two
// or more zero groups (the first of equal runs) written "::". Unlike
// inet_ntop, never the dotted form for the last 32 bits.
std::string IPv6Text(const std::array<std::uint8_t, 16>& a) {
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = (unsigned{a[2 * i]} << 8) | a[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += Sprintf("%x", g[i]);
  }
  return out;
}

bool IsV4Mapped(const std::array<std::uint8_t, 16>& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

// UTS #46 to-ASCII, non-transitional, with the hyphen and joiner checks.
// libidn2's own STD3 option drops the offending characters instead of
// failing ("a_b" would become "ab", a different host), so the conversion runs
// without it and the STD3 rule is applied to the result: only letters, digits,
// hyphens and dots may remain.
std::optional<std::string> ToASCII(const std::string& host) {
  char* out = nullptr;
  const int rc = idn2_to_ascii_8z(host.c_str(), &out, IDN2_NONTRANSITIONAL);
  std::unique_ptr<char, decltype(&std::free)> owned(out, &std::free);
  if (rc != IDN2_OK || out == nullptr) return std::nullopt;
  std::string ascii(out);
  for (char& c : ascii) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool ok = (c >= 'a' && c <= 'z') || IsDigit(c) || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  if (ascii.empty()) return std::nullopt;
  return ascii;
}

}  // namespace

Result<std::string> CanonicalOrigin(std::string_view text) {
  if (text.empty() || text.size() > kMaxHostText) return BadOrigin(text);
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '@' || c == '?' || c == '#' ||
        c == '%') {
      return BadOrigin(text);
    }
  }

  std::string host;
  std::string_view port_text;
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return BadOrigin(text);
    const std::string literal(text.substr(1, close - 1));
    std::array<std::uint8_t, 16> addr{};
    if (inet_pton(AF_INET6, literal.c_str(), addr.data()) != 1 || IsV4Mapped(addr)) {
      return BadOrigin(text);
    }
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return BadOrigin(text);
      port_text = rest.substr(1);
    }
    host = "[" + IPv6Text(addr) + "]";
  } else {
    std::string_view name = text;
    if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
      name = text.substr(0, colon);
      port_text = text.substr(colon + 1);
    }
    if (name.find(':') != std::string_view::npos) return BadOrigin(text);
    if (name.ends_with('.')) name.remove_suffix(1);
    const std::string plain(name);
    std::array<std::uint8_t, 4> v4{};
    if (inet_pton(AF_INET, plain.c_str(), v4.data()) == 1) {
      host = Sprintf("%d.%d.%d.%d", v4[0], v4[1], v4[2], v4[3]);
    } else {
      auto ascii = ToASCII(plain);
      if (!ascii) return BadOrigin(text);
      host = std::move(*ascii);
    }
  }

  if (port_text.empty()) return host;
  const std::optional<unsigned> port = ParsePort(port_text);
  if (!port) return BadOrigin(text);
  if (*port == 80 || *port == 443) return host;
  return host + ":" + std::to_string(*port);
}

Result<std::string> Origin(std::string_view server_url) {
  auto url = buildinfo::ParseURL(server_url);
  if (!url || url->host.empty()) return Fail(Error::New("hostkey: server URL has no host"));
  return CanonicalOrigin(url->host);
}

}  // namespace qv::hostkey
