// The product's built-in verification keys: how a build-time key list is
// split, and which Ed25519 public keys are never accepted whatever list they
// come from.
//
// The table is built once, before main; everything here is read-only and safe
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::brand {

// The items of a comma-separated list, each trimmed of white space at both
// ends, empty items dropped, in their order. The callers decode each item
// themselves (standard base64, 32 bytes).
std::vector<std::string> SplitKeys(std::string_view list);

// The 14 encodings, as 64 lower-case hexadecimal digits, of the edwards25519
// points of small order: each of the seven y encodings (0, 1, p - 1, the two
// order-8 values, p and p + 1; p = 2^255 - 19) once with the sign bit of the
// last byte clear and once with it set. A key with one of these encodings
// verifies signatures that anyone can forge, so it is refused.
const std::vector<std::string>& SmallOrderKeys();

// True when `key_hex` (the 64 lower-case hex digits of a 32-byte key) is one
// of SmallOrderKeys(). Upper-case digits are not recognised: callers hex the
// key themselves, in lower case.
bool IsSmallOrderKey(std::string_view key_hex);

}  // namespace qv::brand
