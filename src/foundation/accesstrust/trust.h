// The trust vocabulary of company access: the coded errors that a failed
// trust check reports, the accepted rights, purposes and signature
// algorithms, and the short fingerprint the window shows for a company key.
//
// The checks that would use most of this are not part of this build; the
// tables are fixed at start and safe to read from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::accesstrust {

// The codes, in their published order.
enum class Code {
  kMalformed,
  kAlgUnknown,
  kAlgNotAllowed,
  kAlgMismatch,
  kKeyMismatch,
  kBadSignature,
  kHybridIncomplete,
  kClientData,
  kOrigin,
  kRpId,
  kFlags,
  kChallenge,
  kFirmMismatch,
  kChainBroken,
  kChainSigner,
  kChainNoKeys,
  kRollback,
  kWrongComputer,
  kSignerInactive,
  kInviteInvalid,
  kTooManyDevices,
  kNotListed,
  kExpired,
  kDeviceRemoved,
  kTranscript,
  kReplay,
  kTouchRequired,
  kDelegationDelay,
};
inline constexpr std::size_t kCodeCount = 28;

// Every code, in order.
const std::array<Code, kCodeCount>& AllCodes();

// The wire text of a code: "malformed", "alg_unknown", ...
std::string_view CodeText(Code code);

// The value a coded error carries, found with As<CodedError>(err) through any
// wrapping: the code's wire text.
struct CodedError {
  std::string code;
};

// The one shared error of a code, "accesstrust: " + its text. Compare with
// Is(err, Err(code)): each call returns the same value.
const Error& Err(Code code);

// The code of the coded error that `err` is or wraps; nullopt for any other
// error.
std::optional<Code> CodeOf(const Error& err);

// Accepted names. Sets with transparent lookup, so a string_view finds.
using NameSet = std::set<std::string, std::less<>>;
const NameSet& Rights();               // "view", "control", "file_transfer", "run_commands"
const NameSet& Purposes();             // "access", "release"
const NameSet& SignatureAlgorithms();  // "ed25519", "ed25519+mldsa65", ...

// The window's short form of a fingerprint (43 characters of unpadded
// base64url naming 32 bytes): the first min(groups, 14) four-character blocks
// of the bytes' padded base32, joined by "-". Empty when the fingerprint is
// not exactly that (padding, another alphabet, stray low bits, another
// length) or when groups is not above 0.
std::string ShortFingerprint(std::string_view fingerprint, int groups);

}  // namespace qv::accesstrust
