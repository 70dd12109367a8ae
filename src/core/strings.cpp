#include "core/strings.h"

#include <cstddef>
#include <string>

namespace qv {
namespace {

// Length of the white-space character that starts at s[i], or 0. Matching
// the exact encodings keeps invalid and overlong forms out, as Go's decoder
// turns those into U+FFFD.
std::size_t SpaceAt(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const std::size_t left = s.size() - i;
  switch (b(i)) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
      return 1;
    case 0xc2:  // U+0085, U+00A0
      return (left >= 2 && (b(i + 1) == 0x85 || b(i + 1) == 0xa0)) ? 2 : 0;
    case 0xe1:  // U+1680
      return (left >= 3 && b(i + 1) == 0x9a && b(i + 2) == 0x80) ? 3 : 0;
    case 0xe2:  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
      if (left < 3) return 0;
      if (b(i + 1) == 0x80) {
        const unsigned c = b(i + 2);
        return ((c >= 0x80 && c <= 0x8a) || c == 0xa8 || c == 0xa9 || c == 0xaf) ? 3 : 0;
      }
      return (b(i + 1) == 0x81 && b(i + 2) == 0x9f) ? 3 : 0;
    case 0xe3:  // U+3000
      return (left >= 3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) ? 3 : 0;
    default:
      return 0;
  }
}

// Length of the white-space character that ends s, or 0. A space found this
// way is always the whole last rune Go would decode: its lead byte is no
// continuation byte and its tail bytes all are.
std::size_t SpaceBefore(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (SpaceAt(s, s.size() - n) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = SpaceAt(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const std::size_t n = SpaceBefore(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string BoundedLogText(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      if (c >= 32 && c != 127) out.push_back(static_cast<char>(c));
      if (out.size() >= limit) return out + "...(truncated)";
      continue;
    }
    // One UTF-8 sequence, kept whole when valid, else U+FFFD for its first
    // byte.
    std::size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    bool ok = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    if (ok && len == 3) {
      const auto c1 = static_cast<unsigned char>(text[i + 1]);
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && len == 4) {
      const auto c1 = static_cast<unsigned char>(text[i + 1]);
      ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
    if (out.size() >= limit) return out + "...(truncated)";
  }
  return out;
}

}  // namespace qv
