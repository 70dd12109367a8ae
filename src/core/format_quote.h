// Go's view of UTF-8 (unicode/utf8) and its quoting rules (strconv), shared
// by the printer and Quote. Internal to format*.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::format_internal {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Rune {
  char32_t r;
  std::size_t width;  // bytes taken from the input; 0 only for empty input
};

// Go's utf8.DecodeRuneInString: an invalid or truncated sequence, an overlong
// form or an encoded surrogate decodes as (kRuneError, 1).
Rune DecodeRune(std::string_view s);
bool ValidRune(char32_t r);
// Appends r as UTF-8; an invalid rune appends U+FFFD, as Go does.
void AppendRune(std::string& out, char32_t r);
// Runes as Go counts them for widths: each invalid byte is one.
int RuneCount(std::string_view s);
// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space.
bool IsPrint(char32_t r);
// "\xNN", lower-case.
void AppendEscapedByte(std::string& out, unsigned char b);

// Go's strconv.Quote (quote '"'), with ascii_only its QuoteToASCII.
std::string QuoteWith(std::string_view s, char quote, bool ascii_only);
// Go's strconv.QuoteRune and QuoteRuneToASCII.
std::string QuoteRune(char32_t r, bool ascii_only);
// Go's strconv.CanBackquote.
bool CanBackquote(std::string_view s);

}  // namespace qv::format_internal
