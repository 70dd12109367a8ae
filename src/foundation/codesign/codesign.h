// The error values and digest table of the update image's publisher check.
// The check itself belongs to a platform this build does not target; what is
// kept is the vocabulary its callers compare against. Read-only after start;
// safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/format.h"

namespace qv::codesign {

enum class Digest { kSHA256, kSHA384, kSHA512 };

// Digest algorithm identifiers (dotted OIDs) of signed images: 2.16.840.1.101.3.4.2.1
// SHA-256, ...2.2 SHA-384, ...2.3 SHA-512.
const std::map<std::string, Digest, std::less<>>& DigestAlgorithms();
std::optional<Digest> DigestForOID(std::string_view oid);

// "the update image is not signed by the expected publisher".
const Error& ErrUntrusted();

// ErrUntrusted() with a detail: "<its text>: <detail>", still Is(ErrUntrusted()).
template <class... Args>
Error Untrusted(std::string_view format, const Args&... args) {
  return Errorf("%w: %s", ErrUntrusted(), Sprintf(format, args...));
}

// Untrusted("no embedded signature"), made once.
const Error& ErrNoSignature();

}  // namespace qv::codesign
