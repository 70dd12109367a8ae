#include "foundation/buildinfo/url.h"

#include <string>
#include <string_view>

namespace qv::buildinfo {
namespace {

std::unexpected<Error> Invalid(std::string_view reason) {
  return Fail(Error::New("invalid URL: " + std::string(reason)));
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool HasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Every '%' must start a two-digit hexadecimal escape.
bool EscapesValid(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Characters a host may carry unescaped: unreserved, sub-delimiters, and the
// ':' '[' ']' of ports and IPv6 literals ('<', '>' and '"' are tolerated as
// the common parsers do). Bytes of 0x80 and above pass (international names).
bool HostByteAllowed(unsigned char c) {
  if (c >= 0x80) return true;
  if (IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c))) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// Decodes a host. ASCII may not be smuggled in as escapes (only "%25", the
// escaped '%' of an IPv6 zone, and escapes of bytes from 0x80 up).
Result<std::string> UnescapeHost(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Invalid("invalid escape in host");
      }
      const int value = HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]);
      if (value < 0x80 && value != '%') return Invalid("invalid escape in host");
      out.push_back(static_cast<char>(value));
      i += 2;
      continue;
    }
    if (!HostByteAllowed(static_cast<unsigned char>(c))) {
      return Invalid("invalid character in host");
    }
    out.push_back(c);
  }
  return out;
}

// ":" followed by digits only, or nothing at all.
bool ValidOptionalPort(std::string_view s) {
  if (s.empty()) return true;
  if (s.front() != ':') return false;
  for (char c : s.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Invalid("missing ']' in host");
    if (!ValidOptionalPort(host.substr(close + 1))) return Invalid("invalid port");
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return Invalid("invalid port");
  }
  return UnescapeHost(host);
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlpha(c) || IsDigit(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The scheme is a letter followed by letters, digits, '+', '-' or '.', ended
// by ':'. Anything else before the first ':' means the text has no scheme.
Result<std::string_view> SplitScheme(std::string_view raw, std::string_view& rest) {
  rest = raw;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string_view();
      continue;
    }
    if (c == ':') {
      if (i == 0) return Invalid("missing protocol scheme");
      rest = raw.substr(i + 1);
      return raw.substr(0, i);
    }
    return std::string_view();
  }
  return std::string_view();
}

}  // namespace

Result<URL> ParseURL(std::string_view raw) {
  if (HasControlByte(raw)) return Invalid("invalid control character");

  URL url;
  std::string_view rest = raw;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.has_fragment = true;
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (!EscapesValid(url.fragment)) return Invalid("invalid escape in fragment");
  }

  auto scheme = SplitScheme(rest, rest);
  if (!scheme) return Fail(scheme.error());
  url.scheme.reserve(scheme->size());
  for (char c : *scheme) {
    url.scheme.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }

  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    if (q == rest.size() - 1) {
      url.force_query = true;
    } else {
      url.raw_query = std::string(rest.substr(q + 1));
    }
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    // A relative reference; its first segment may not look like a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Invalid("first path segment cannot contain colon");
    }
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    const std::size_t at = authority.rfind('@');
    auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return Fail(host.error());
    url.host = std::move(*host);
    if (at != std::string_view::npos) {
      if (!ValidUserinfo(authority.substr(0, at))) return Invalid("invalid userinfo");
      url.has_user = true;
    }
  }

  if (!EscapesValid(rest)) return Invalid("invalid escape in path");
  url.path = std::string(rest);
  return url;
}

}  // namespace qv::buildinfo
