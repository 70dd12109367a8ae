// Binary-to-text codecs: base64 (standard and URL-safe), base32 and hex.
//
// Bytes travel in std::string. Decoders are strict: a text is accepted only
// in the one canonical form its encoder would produce, so two different
// texts never decode to the same bytes. Newlines and other whitespace are
// refused rather than skipped. Error texts and byte offsets follow Go's
// encoding packages, because peers and logs compare against those texts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv {

// Standard alphabet (RFC 4648 §4) with "=" padding.
std::string Base64StdEncode(std::string_view bytes);
std::string Base64StdEncode(std::span<const std::uint8_t> bytes);
// Refuses missing or extra padding, characters outside the alphabet, and
// non-zero spare bits in the last character: "illegal base64 data at input
// byte N".
Result<std::string> Base64StdDecode(std::string_view text);
// The same, appending the text to `out`, and decoding into `out` (its
// contents replaced, its capacity reused; on an error it holds the bytes
// before the fault), for callers that keep one buffer for many messages.
void Base64StdAppend(std::string_view bytes, std::string& out);
Result<void> Base64StdDecodeTo(std::string_view text, std::string& out);

// URL-safe alphabet (RFC 4648 §5) without padding.
std::string Base64UrlEncode(std::string_view bytes);
std::string Base64UrlEncode(std::span<const std::uint8_t> bytes);
// Refuses "=", "+", "/", a length of 1 mod 4 and non-zero spare bits.
Result<std::string> Base64UrlDecode(std::string_view text);

// Standard base32 alphabet (RFC 4648 §6), with and without "=" padding.
std::string Base32Encode(std::string_view bytes);
std::string Base32Encode(std::span<const std::uint8_t> bytes);
std::string Base32EncodeNoPad(std::string_view bytes);
std::string Base32EncodeNoPad(std::span<const std::uint8_t> bytes);
// Both refuse characters outside the alphabet (lower case included), lengths
// that no byte count encodes to, wrong padding and non-zero spare bits:
// "illegal base32 data at input byte N".
Result<std::string> Base32Decode(std::string_view text);
Result<std::string> Base32DecodeNoPad(std::string_view text);

// Lower-case hex.
std::string HexEncode(std::string_view bytes);
std::string HexEncode(std::span<const std::uint8_t> bytes);
// Accepts either case. Refuses other characters ("encoding/hex: invalid byte:
// U+0067 'g'") and odd lengths (ErrHexOddLength()); an invalid character is
// reported before an odd length, as Go does.
Result<std::string> HexDecode(std::string_view text);

// "encoding/hex: odd length hex string".
const Error& ErrHexOddLength();

}  // namespace qv
