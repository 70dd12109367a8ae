// The two keys a handshake proves: the host's Ed25519 key (through a
// HostSigner) and the operator's pinned ECDSA P-256 key (an OperatorKey).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

struct evp_pkey_st;

namespace qv::hostkey {
class LocalProver;
}

namespace qv::pqsession {

inline constexpr std::string_view kHostStatementPrefix = "quorvane-host-pqsession-v1\n";
inline constexpr std::string_view kOperatorStatementPrefix = "quorvane-operator-pq-v1\n";

// The statements over a 32-byte transcript hash (59 and 56 bytes).
std::string HostStatement(std::string_view transcript_hash);
std::string OperatorStatement(std::string_view transcript_hash);

struct HostSignature {
  std::string public_key;  // 32 bytes
  std::string signature;   // 64 bytes
};

// Signs handshake statements with the host's Ed25519 key. Implementations
// are thread-safe and may wait for a key service inside either call.
class HostSigner {
 public:
  virtual ~HostSigner() = default;
  // The host's 32-byte public key.
  virtual Result<std::string> PQSessionKey(const Context& ctx) = 0;
  // The key and the Ed25519 signature of the host statement over the
  // 32-byte transcript hash.
  virtual Result<HostSignature> SignPQSession(const Context& ctx,
                                              std::string_view transcript_hash) = 0;
};

// The operator's pinned key. Thread-safe.
class OperatorKey {
 public:
  virtual ~OperatorKey() = default;
  // A copy of the DER SubjectPublicKeyInfo.
  virtual std::string SPKI() const = 0;
  // True only for a valid signature over `message`.
  virtual bool Verify(std::string_view message, std::string_view signature) const = 0;
};

// An ECDSA P-256 OperatorKey: Verify accepts only a 64-byte r || s (each 32
// bytes big-endian) over the SHA-256 digest of the message.
class P256OperatorKey final : public OperatorKey {
 public:
  // A DER SubjectPublicKeyInfo of a P-256 key; anything else is refused.
  static Result<std::shared_ptr<P256OperatorKey>> FromSPKI(std::string_view der);
  // The operator's "client_key": the SPKI as unpadded base64url, at most 160
  // characters.
  static Result<std::shared_ptr<P256OperatorKey>> FromClientKey(std::string_view client_key);
  ~P256OperatorKey() override;

  std::string SPKI() const override { return spki_; }
  bool Verify(std::string_view message, std::string_view signature) const override;

 private:
  P256OperatorKey(std::string spki, evp_pkey_st* key) : spki_(std::move(spki)), key_(key) {}
  const std::string spki_;
  evp_pkey_st* const key_;
};

// An in-memory Ed25519 key for when no stored host key is available.
class EphemeralSigner final : public HostSigner {
 public:
  ~EphemeralSigner() override;
  // The context is not used.
  Result<std::string> PQSessionKey(const Context& ctx) override;
  // ErrBadHostSigner unless the hash is exactly 32 bytes.
  Result<HostSignature> SignPQSession(const Context& ctx,
                                      std::string_view transcript_hash) override;

 private:
  friend Result<std::shared_ptr<EphemeralSigner>> NewEphemeralSigner();
  EphemeralSigner(evp_pkey_st* key, std::string public_key)
      : key_(key), public_key_(std::move(public_key)) {}
  evp_pkey_st* const key_;  // OpenSSL cleanses the private half on free
  const std::string public_key_;
};

// A fresh key from the system's secure random source.
Result<std::shared_ptr<EphemeralSigner>> NewEphemeralSigner();

// The host key's lazily loading signer as a HostSigner.
class ProverSigner final : public HostSigner {
 public:
  explicit ProverSigner(std::shared_ptr<hostkey::LocalProver> prover)
      : prover_(std::move(prover)) {}
  Result<std::string> PQSessionKey(const Context& ctx) override;
  Result<HostSignature> SignPQSession(const Context& ctx,
                                      std::string_view transcript_hash) override;

 private:
  const std::shared_ptr<hostkey::LocalProver> prover_;
};

// Plain Ed25519 verification of `signature` over `message` under the 32-byte
// `public_key`.
bool VerifyEd25519(std::string_view public_key, std::string_view message,
                   std::string_view signature);

}  // namespace qv::pqsession
