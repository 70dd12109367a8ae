// X-Wing, the hybrid KEM of ML-KEM-768 and X25519 published by the IRTF
// CFRG (draft-connolly-cfrg-xwing-kem), as the post-quantum handshake uses
// it:
//
//   public key  = ek_M (1184 bytes) || pk_X (32 bytes)
//   ciphertext  = ct_M (1088 bytes) || ct_X (32 bytes, the ephemeral X25519 public key)
//   secret      = SHA3-256(ss_M || ss_X || ct_X || pk_X || "\.//^\")
//
// A private key is a 32-byte seed, expanded with SHAKE256 to 96 bytes: the
// ML-KEM-768 d and z, then the X25519 private key. X25519 runs through
// OpenSSL's EVP_PKEY with raw keys; an X25519 result of all zeros (a peer
// key of small order) is refused, on both sides.
//
// Every function and const method is safe to call from several threads.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "core/error.h"
#include "identity/mlkem/mlkem.h"

namespace qv::mlkem {

inline constexpr std::size_t kXWingPublicKeySize = 1216;
inline constexpr std::size_t kXWingCiphertextSize = 1120;
inline constexpr std::size_t kXWingSharedSecretSize = 32;
inline constexpr std::size_t kXWingSeedSize = 32;
// EncapsulateDerand's randomness: the ML-KEM m, then the X25519 ephemeral key.
inline constexpr std::size_t kXWingEncapsulationSeedSize = 64;
inline constexpr std::size_t kX25519KeySize = 32;

// The label absorbed last by the combiner.
inline constexpr std::array<std::uint8_t, 6> kXWingLabel = {'\\', '.', '/', '/', '^', '\\'};

using XWingPublicKeyBytes = std::array<std::uint8_t, kXWingPublicKeySize>;
using XWingCiphertextBytes = std::array<std::uint8_t, kXWingCiphertextSize>;
using X25519PrivateKey = SecretBytes<kX25519KeySize>;

struct XWingEncapsulation {
  XWingCiphertextBytes ciphertext;
  SharedSecret shared_secret;
};

// The ML-KEM-768 half of an encapsulation; mlkem::Encapsulate in the
// overloads that take none.
using Encapsulator = std::function<Result<Encapsulation>(std::span<const std::uint8_t>)>;

// mlkem::Encapsulate with fresh randomness, as an Encapsulator.
Encapsulator RandomEncapsulator();

// "mlkem: invalid X-Wing public key": not 1216 bytes, or the ML-KEM half
// fails the encapsulation key checks (then it also Is()
// ErrInvalidEncapsulationKey()).
const Error& ErrInvalidXWingPublicKey();
// "mlkem: X25519 refused the peer key": X25519 failed or gave all zeros.
const Error& ErrX25519Refused();

class XWingPrivateKey {
 public:
  XWingPrivateKey(XWingPrivateKey&&) = default;
  XWingPrivateKey& operator=(XWingPrivateKey&&) = default;
  ~XWingPrivateKey() = default;  // the members wipe themselves
  XWingPrivateKey(const XWingPrivateKey&) = delete;
  XWingPrivateKey& operator=(const XWingPrivateKey&) = delete;

  std::span<const std::uint8_t, kXWingPublicKeySize> PublicKey() const { return public_key_; }
  // The 32-byte seed: the whole private key, secret.
  const SecretBytes<kXWingSeedSize>& Seed() const { return seed_; }

 private:
  friend Result<XWingPrivateKey> XWingKeyGen(std::span<const std::uint8_t> seed);
  friend Result<SharedSecret> XWingDecapsulate(const XWingPrivateKey& key,
                                               std::span<const std::uint8_t> ciphertext);
  struct PkeyFree {
    void operator()(evp_pkey_st* key) const;
  };
  XWingPrivateKey(DecapsulationKey mlkem, std::unique_ptr<evp_pkey_st, PkeyFree> x25519)
      : mlkem_(std::move(mlkem)), x25519_(std::move(x25519)) {}

  SecretBytes<kXWingSeedSize> seed_;
  DecapsulationKey mlkem_;
  // sk_X, loaded into OpenSSL once: loading computes its public key, a
  // whole scalar multiplication. OpenSSL clears it when freed.
  std::unique_ptr<evp_pkey_st, PkeyFree> x25519_;
  XWingPublicKeyBytes public_key_{};
};

// A key from a fresh random seed.
Result<XWingPrivateKey> XWingKeyGen();
// The key of a 32-byte seed (the draft's expandDecapsulationKey).
Result<XWingPrivateKey> XWingKeyGen(std::span<const std::uint8_t> seed);

// Encapsulation with fresh randomness for both halves.
Result<XWingEncapsulation> XWingEncapsulate(std::span<const std::uint8_t> public_key);
// The draft's EncapsulateDerand with the 64-byte eseed, for known answers.
Result<XWingEncapsulation> XWingEncapsulate(std::span<const std::uint8_t> public_key,
                                            std::span<const std::uint8_t> eseed);
// Encapsulation with the X25519 ephemeral private key given and the ML-KEM
// half made by `encapsulate` (for a caller that injects either). In order:
// the sizes; the encapsulation key checks of the ML-KEM half; X25519 of the
// ephemeral key and pk_X; then `encapsulate`, whose error is returned as it
// is; then the combiner. The intermediate secrets are wiped.
Result<XWingEncapsulation> XWingEncapsulate(std::span<const std::uint8_t> public_key,
                                            std::span<const std::uint8_t> x25519_ephemeral,
                                            const Encapsulator& encapsulate);

// Decapsulation: ErrInvalidCiphertext() for a ciphertext that is not 1120
// bytes, ErrX25519Refused() for a ct_X of small order; otherwise the secret
// (ML-KEM's implicit rejection included).
Result<SharedSecret> XWingDecapsulate(const XWingPrivateKey& key,
                                      std::span<const std::uint8_t> ciphertext);

// A fresh X25519 private key from RAND_bytes.
Result<X25519PrivateKey> NewX25519PrivateKey();

}  // namespace qv::mlkem
