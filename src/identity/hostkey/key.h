// The host key: the computer's long-lived Ed25519 key pair, and every
// statement it signs.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "identity/hostkey/ed25519.h"
#include "identity/hostkey/statements.h"

namespace qv::hostkey {

inline constexpr std::string_view kAlgorithm = "Ed25519";
inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;

// The key fingerprint ("kfp"): SHA-256 of exactly the bytes given, in
// unpadded standard base32, cut to its first 26 characters (130 bits).
std::string Fingerprint(std::string_view public_key);

// One loaded host key. Immutable, so one instance is shared by every task
// that signs; the private half lives only inside OpenSSL's key object and is
// cleansed when the last holder lets go.
class Key {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  // The key of a 32-byte Ed25519 seed (RFC 8032), with the device identifier
  // and creation time its record carries.
  static Result<std::shared_ptr<const Key>> FromSeed(std::string_view seed, std::string device_id,
                                                     WallTime created_at);

  ~Key();
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // A fresh copy of the 32-byte public key.
  std::string PublicKey() const { return public_key_; }
  const std::string& Fingerprint() const { return kfp_; }
  // The device identifier recorded when the key was made; may be empty.
  const std::string& DeviceID() const { return device_id_; }
  // The zero time when the record's creation time did not parse.
  WallTime CreatedAt() const { return created_at_; }

  // The only place the host key signs a statement. The purpose must be one
  // of the seven, the statement at most 2048 bytes and begin with the
  // purpose's prefix; the answer is a 64-byte Ed25519 signature over the
  // whole statement.
  Result<std::string> Sign(std::string_view purpose, std::string_view statement) const;

  // Each validates its input, builds the statement with this key's
  // fingerprint and signs it; any failure gives only the error.
  Result<Proof> SignProof(const ProofParams& p) const;
  Result<Proof> SignSigninProof(const ProofParams& p) const;
  Result<Signed> SignEnrollStart(const EnrollStart& in) const;
  Result<Signed> SignEnrollDecline(const EnrollDecline& in) const;
  Result<Signed> SignEnrollFinish(const EnrollFinish& in) const;
  Result<Signed> SignEnrollComplete(const EnrollComplete& in) const;
  Result<Signed> SignUnenroll(const Unenroll& in) const;
  // The rotations must also name this key as their old or new key.
  Result<Signed> SignRotateStart(const RotationStart& in) const;
  Result<Signed> SignRotate(const Rotation& in) const;

  // Signs an access document: the access prefix of `purpose` for this key
  // followed by exactly 32 bytes.
  Result<std::string> SignAccess(std::string_view purpose, std::string_view document) const;

 private:
  Key(internal::Ed25519Key pkey, std::string public_key, std::string device_id,
      WallTime created_at);

  Result<Signed> SignStatement(std::string_view purpose, const std::string& statement) const;

  const internal::Ed25519Key pkey_;
  const std::string public_key_;
  const std::string kfp_;
  const std::string device_id_;
  const WallTime created_at_;
};

}  // namespace qv::hostkey
