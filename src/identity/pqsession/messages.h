// Wire forms of the handshake: the strict reader of incoming messages and
// the byte-field codec. Internal to the package.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace qv::pqsession {

inline constexpr std::size_t kMaxMessageBytes = 3072;
inline constexpr std::string_view kSuite = "xwing-hkdf256-aes256gcm";

namespace internal {

// One incoming message parsed and checked for the strict rules: 1 to 3072
// bytes, one JSON object and nothing after it, no member outside `members`,
// and a "type" that equals `type`. The member types are checked by the
// caller through the reader, whose error must then also be tested.
Result<json::Value> ParseStrict(std::string_view raw, std::string_view type,
                                std::initializer_list<std::string_view> members);

// The n bytes of an unpadded base64url text that must encode exactly n
// bytes; ErrMalformed otherwise.
Result<std::string> DecodeField(std::string_view text, std::size_t n);

// The length of the unpadded base64url text of n bytes.
constexpr std::size_t EncodedLen(std::size_t n) { return (n * 8 + 5) / 6; }

}  // namespace internal
}  // namespace qv::pqsession
