// The access refusal, and the shapes of the identifiers company access uses.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::access {

// Why access was refused. Travels inside an Error (see RefusalError); the
// signaling client and the host controller find it with As<Refusal>(err) and
// show or send the reason.
struct Refusal {
  std::string reason;

  // "access: refused: " + reason.
  std::string Text() const;
};

// An error carrying Refusal{reason}, with the refusal's text.
Error RefusalError(std::string reason);

// Whole-text matches of the identifier shapes:
//   fingerprint  ^[A-Za-z0-9_-]{43}$           (32 bytes, unpadded base64url)
//   sequence     ^[1-9][0-9]{0,15}$
//   join token   ^qvrj_[A-Za-z0-9_-]{16}_[A-Za-z0-9_-]{32}$
//   nonce        ^[A-Za-z0-9_-]{22}$           (16 bytes)
// A trailing line feed does not match.
bool IsFingerprint(std::string_view s);
bool IsSequence(std::string_view s);
bool IsJoinToken(std::string_view s);
bool IsNonce(std::string_view s);

}  // namespace qv::access
