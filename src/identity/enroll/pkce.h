// Random tokens of the browser enrollment and the PKCE S256 challenge
// (RFC 7636): the verifier stays on this computer until the finish request
// proves it, the challenge travels in the signed start statement.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::enroll {

// The PKCE verifier: 32 random bytes, 43 characters.
inline constexpr std::size_t kVerifierBytes = 32;
// The loopback state value: 24 random bytes, 32 characters.
inline constexpr std::size_t kStateBytes = 24;

// `n` bytes from the system's secure random source as unpadded base64url.
// The source's failure is returned as it is.
Result<std::string> RandomToken(std::size_t n);

// The S256 challenge of a verifier: unpadded base64url of SHA-256 over the
// verifier's text.
std::string PKCEChallenge(std::string_view verifier);

// Overwrites a secret's bytes before the string lets go of them.
void Cleanse(std::string& secret);

}  // namespace qv::enroll
