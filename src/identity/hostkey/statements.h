// Host statements: the exact bytes the host signs with its host key, the
// inputs they are built from and the checks those inputs must pass. The
// service verifies the signature over exactly these bytes, so every byte, the
// field order and the separators are a wire contract.
//
// A statement is its purpose's prefix ("quorvane-host-<purpose>-v1\n") then
// its lines joined by single line feeds, with no line feed after the last.
// Builders are pure and check nothing; Validate refuses what may not be
// signed. Everything here is safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::hostkey {

// ---- Purposes ---------------------------------------------------------------

inline constexpr std::string_view kPurposeClaim = "claim";
inline constexpr std::string_view kPurposeProof = "proof";
inline constexpr std::string_view kPurposeEnroll = "enroll";
inline constexpr std::string_view kPurposeRotate = "rotate";
inline constexpr std::string_view kPurposeUnenroll = "unenroll";
inline constexpr std::string_view kPurposePQSession = "pqsession";
inline constexpr std::string_view kPurposeSigninProof = "signin-proof";

// One of the seven purposes, exactly (case matters).
bool PurposeValid(std::string_view purpose);
// "quorvane-host-" + purpose + "-v1\n", for any text.
std::string PurposePrefix(std::string_view purpose);

// The longest statement Sign accepts.
inline constexpr std::size_t kMaxStatementBytes = 2048;

// ---- Inputs -----------------------------------------------------------------
// Field names in refusals are the JSON keys given beside each field.

inline constexpr std::string_view kScopeUser = "user";
inline constexpr std::string_view kScopeMachine = "machine";

struct ProofParams {
  std::string origin;       // "origin"
  std::string session_id;   // "session_id"
  std::string instance_id;  // "instance_id"
  std::string challenge;    // "host_challenge"
  Result<void> Validate() const;
};

struct EnrollStart {
  std::string origin;          // "origin"
  std::string pkce_challenge;  // "pkce_challenge"
  int loopback_port = 0;       // "loopback_port"
  std::string key_scope;       // "key_scope"
  std::string device_id;       // "device_id"
  std::string hostname;        // "hostname"
  std::string os;              // "os"
  std::int64_t ts = 0;         // "ts", Unix seconds
  Result<void> Validate() const;
  bool operator==(const EnrollStart&) const = default;
};

struct EnrollDecline {
  std::string origin;     // "origin"
  std::string enroll_id;  // "enroll_id"
  Result<void> Validate() const;
};

struct EnrollFinish {
  std::string origin;     // "origin"
  std::string enroll_id;  // "enroll_id"
  std::string code;       // "code"
  Result<void> Validate() const;
};

struct EnrollComplete {
  std::string origin;     // "origin"
  std::string enroll_id;  // "enroll_id"
  std::string owner_id;   // "owner_id"
  std::string nonce;      // "nonce"; optional
  Result<void> Validate() const;
};

struct Unenroll {
  std::string origin;       // "origin"
  std::string computer_id;  // "computer_id"
  std::int64_t ts = 0;      // "ts"
  std::string nonce;        // "nonce"
  Result<void> Validate() const;
};

struct RotationStart {
  std::string origin;       // "origin"
  std::string computer_id;  // "computer_id"
  std::string session_id;   // "session_id"
  std::string old_kfp;      // "old_kfp"
  std::string new_kfp;      // "new_kfp"
  std::string device_id;    // "device_id"
  std::int64_t ts = 0;      // "ts"
  Result<void> Validate() const;
  bool operator==(const RotationStart&) const = default;
};

struct Rotation {
  std::string origin;       // "origin"
  std::string computer_id;  // "computer_id"
  std::string session_id;   // "session_id"
  std::string owner_id;     // "owner_id"
  std::string old_kfp;      // "old_kfp"
  std::string new_kfp;      // "new_kfp"
  std::string key_scope;    // "key_scope"
  std::string device_id;    // "device_id"
  std::int64_t ts = 0;      // "ts"
  Result<void> Validate() const;
  bool operator==(const Rotation&) const = default;
};

// ---- Answers ----------------------------------------------------------------

// What every enrollment, unenroll and rotation signer answers.
struct Signed {
  std::string alg;         // "Ed25519"
  std::string public_key;  // 32 bytes, a copy
  std::string signature;   // 64 bytes
  std::string kfp;         // fingerprint of the signing key
  std::string nonce;       // left empty by every signer here
};

// What the two proof signers answer.
struct Proof {
  std::string alg;
  std::string public_key;
  std::string signature;
  std::string kfp;
  std::optional<bool> console_session;  // never set here

  // Standard base64 with padding.
  std::string PublicKeyBase64() const;
  std::string SignatureBase64() const;
};

// ---- Builders ---------------------------------------------------------------
// `kfp` is the signing key's fingerprint; the rotation statements carry both
// fingerprints in their inputs instead.

std::string ProofStatement(const ProofParams& p, std::string_view kfp);
std::string SigninProofStatement(const ProofParams& p, std::string_view kfp);
std::string EnrollStartStatement(const EnrollStart& in, std::string_view kfp);
std::string EnrollDeclineStatement(const EnrollDecline& in, std::string_view kfp);
std::string EnrollFinishStatement(const EnrollFinish& in, std::string_view kfp);
std::string EnrollCompleteStatement(const EnrollComplete& in, std::string_view kfp);
std::string UnenrollStatement(const Unenroll& in, std::string_view kfp);
std::string RotateStartStatement(const RotationStart& in);
std::string RotateStatement(const Rotation& in);

// The length of the post-quantum handshake's transcript hash.
inline constexpr std::size_t kPQSessionHashBytes = 32;
// The "pqsession" prefix followed by the 32 raw bytes of the hash; a hash of
// another length is refused.
Result<std::string> PQSessionStatement(std::string_view transcript_hash);

// ---- Nonces and access documents -------------------------------------------

// 16 random bytes as unpadded base64url (22 characters).
Result<std::string> NewNonce();

inline constexpr std::string_view kAccessClaim = "access_claim";
inline constexpr std::string_view kAccessApplied = "access_applied";

// The access fingerprint: SHA-256 over "quorvane-access-v1\nkey\ned25519\n"
// and the public key, as unpadded base64url (43 characters).
std::string AccessFingerprint(std::string_view public_key);
// The prefix of an access document for one of the two access purposes; any
// other purpose is refused.
Result<std::string> AccessPrefix(std::string_view purpose, std::string_view public_key);

}  // namespace qv::hostkey
