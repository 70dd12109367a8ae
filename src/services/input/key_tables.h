// The viewer's keys on this desktop: its physical key codes (the web
// KeyboardEvent.code names) and key names mapped to X keysyms, the key
// classes used to keep key logs private, and the text rules of typing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::input {

// The keysym of a web code ("KeyA", "ShiftLeft", "Numpad7"), by the key's
// place on a US keyboard; nullopt for codes not in the table.
std::optional<std::uint32_t> CodeKeysym(std::string_view code);
// The keysym of a web key name ("Enter", "Esc", "Meta"): the fallback for
// keys whose code is not listed.
std::optional<std::uint32_t> NameKeysym(std::string_view key);
// Every (code, keysym) row of the code table, for tests and tools.
std::vector<std::pair<std::string_view, std::uint32_t>> CodeTable();

// "navigation", "named", "modifier", "function", "letter", "digit" or
// "punctuation".
std::string_view KeyClass(std::string_view text);

// The text of a key log line; never shows the key text, and printable keys
// reveal neither their code nor their modifiers.
std::string FormatKeyLog(std::string_view event, std::string_view key, std::string_view code,
                         int modifiers);

// The key values whose presses are ignored: dead and composing keys.
bool IsIgnoredKey(std::string_view key);

// Whether a key event travels as Unicode text rather than as its key.
bool KeyTravelsAsText(std::string_view key, std::string_view code, int modifiers);

// The code points of UTF-8 text. Bytes that are not valid UTF-8, and
// encoded surrogates, give kInvalidCodePoint each.
inline constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;
std::u32string DecodeUtf8(std::string_view text);
std::string EncodeUtf8(std::u32string_view text);

// UTF-16 code units of one code point (2 at or above U+10000).
inline int Utf16Units(char32_t cp) { return cp >= 0x10000 && cp != kInvalidCodePoint ? 2 : 1; }
int Utf16Units(std::u32string_view text);

// The characters text typing types: CR LF and a lone CR become LF; LF and
// TAB stay; other characters below U+0020, U+007F, and invalid UTF-8 are
// dropped.
std::u32string NormalizeText(std::u32string_view text);
std::string NormalizeText(std::string_view utf8);

// Whether this platform tells the viewer it takes relative pointer moves.
bool RelativeMoveSupported();

}  // namespace qv::input
