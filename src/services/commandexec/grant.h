// Elevation grants: the one-shot, Ed25519-signed permission for one elevated
// command. Parsing of the grant keys, the grant's shape and its signature
// check; storing and consuming a grant is the console's (host.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "services/commandexec/runner.h"

namespace qv::commandexec {

// What the signaling client passes in.
struct ElevationGrantOffer {
  std::string grant_id;
  std::string session_id;
  std::string request_id;
  std::uint64_t generation = 0;
  std::string task_id;
  int step_index = 0;
  std::string command_sha256;
  // The expiry after the signaling client capped it; unset: not capped.
  std::optional<Clock::WallTime> expires;
  std::string expires_at;  // the expiry text exactly as signed
  std::string signature;   // standard base64 of 64 bytes
};

// Handed to the elevated runner and kept on the job.
struct ElevationGrant {
  std::string id;
  std::string session_id;
  std::uint64_t generation = 0;
  std::string command_sha256;
  std::string expires_at;
  std::string signature;
};

struct ElevatedBinding {
  std::string session_id;
  std::uint64_t generation = 0;
};

// Starts elevated jobs; no platform of ours has one. A refused confirmation
// is reported as ErrElevationNotGranted().
class ElevatedRunner {
 public:
  virtual ~ElevatedRunner() = default;
  virtual Result<void> Close() = 0;
  virtual Result<std::unique_ptr<Process>> StartGranted(const std::string& command,
                                                        const ElevationGrant& grant) = 0;
};

// "elevation grant invalid"; every key and verification failure wraps it.
const Error& ErrGrantInvalid();
// "administrator elevation is not supported on this host"
const Error& ErrElevationUnsupported();
// "administrator rights were not granted"
const Error& ErrElevationNotGranted();
// "elevated command runner failed"
const Error& ErrElevatedRunnerFailed();

// The terminal word of a job for an elevated-path error, `fallback` for any
// other error.
std::string ElevationErrorWord(const Error& err, std::string_view fallback);

// One key: standard base64 (padded) of exactly 32 bytes that is not a
// small-order point; the key bytes, or "elevation grant invalid: public key".
Result<std::string> ParseElevationGrantKey(std::string_view text);
// Every accepted key of a comma-separated list; the others are dropped.
std::vector<std::string> ParseElevationGrantKeys(std::string_view list);
// The keys the build was configured with (QV_ELEVATION_GRANT_KEYS).
std::vector<std::string> BrandElevationGrantKeys();

// 8 to 64 bytes from A-Z, a-z, 0-9, "-" and "_".
bool ValidJobOrGrantId(std::string_view id);
// Exactly 64 lower-case hex digits.
bool ValidCommandDigest(std::string_view digest);
// The SHA-256 of `bytes` as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view bytes);

// The bytes a grant's signature covers.
std::string GrantSignedMessage(std::string_view session_id, std::uint64_t generation,
                               std::string_view grant_id, std::string_view digest,
                               std::string_view expires_at);

// Checks shape and signature against `keys` (32-byte raw Ed25519 public keys),
// in this order: no keys, shape, signature shape, signature.
Result<void> VerifyGrantSignature(const std::vector<std::string>& keys, std::string_view grant_id,
                                  std::string_view session_id, std::uint64_t generation,
                                  std::string_view digest, std::string_view expires_at,
                                  std::string_view signature);

}  // namespace qv::commandexec
