// ML-KEM-768, the module-lattice key-encapsulation mechanism of FIPS 203,
// written here because the OpenSSL 3.0 we link has none.
//
// An encapsulation key is public bytes; Encapsulate checks it (FIPS 203
// §7.2: size, and every coefficient below q) before using it. A
// DecapsulationKey holds the decapsulation key's secrets and the expanded
// public matrix, so repeated decapsulations skip the matrix sampling; it
// wipes itself on destruction. Decapsulation follows §7.3: a ciphertext of
// the wrong size is refused, and a well-sized ciphertext that was not made
// for this key yields the implicit-rejection secret, chosen without branching
// on secret data.
//
// Hashing goes through OpenSSL's EVP digests: the digests are fetched once per
// process, and each operation allocates one EVP context (OpenSSL's own heap
// object) that serves all its hashes. Everything else lives in the key object
// or on the stack. Every function and every const method is safe to call from
// several threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.h"
#include "identity/mlkem/poly.h"

namespace qv::mlkem {

inline constexpr std::size_t kEncapsulationKeySize = 1184;
inline constexpr std::size_t kDecapsulationKeySize = 2400;
inline constexpr std::size_t kCiphertextSize = 1088;
inline constexpr std::size_t kSharedSecretSize = 32;
inline constexpr std::size_t kSeedSize = 64;     // d || z
inline constexpr std::size_t kMessageSize = 32;  // Encapsulate's randomness m

// Overwrites n bytes at p with zeros in a way the compiler keeps.
void Wipe(void* p, std::size_t n);

// N secret bytes, wiped when the object goes.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  ~SecretBytes() { Wipe(bytes_.data(), N); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

using SharedSecret = SecretBytes<kSharedSecretSize>;
using EncapsulationKeyBytes = std::array<std::uint8_t, kEncapsulationKeySize>;
using CiphertextBytes = std::array<std::uint8_t, kCiphertextSize>;

struct Encapsulation {
  CiphertextBytes ciphertext;
  SharedSecret shared_secret;
};

// "mlkem: invalid encapsulation key": wrong size, or a coefficient >= q.
const Error& ErrInvalidEncapsulationKey();
// "mlkem: invalid decapsulation key": wrong size, or the stored H(ek) does
// not match the stored ek.
const Error& ErrInvalidDecapsulationKey();
// "mlkem: invalid ciphertext size".
const Error& ErrInvalidCiphertext();
// "mlkem: invalid seed size" (KeyGen's d || z, Encapsulate's m).
const Error& ErrInvalidSeed();
// "mlkem: internal failure": the random source or an OpenSSL digest failed;
// wraps OpenSSL's reason where there is one.
const Error& ErrInternal();

class DecapsulationKey {
 public:
  // The encoded 2400-byte key (dk_PKE || ek || H(ek) || z) with the checks of
  // FIPS 203 §7.3: the size, and the hash check on the stored H(ek). The
  // stored ek must also pass the modulus check, since decapsulation
  // re-encrypts under it.
  static Result<DecapsulationKey> FromBytes(std::span<const std::uint8_t> dk);

  DecapsulationKey(DecapsulationKey&&) = default;
  DecapsulationKey& operator=(DecapsulationKey&&) = default;
  DecapsulationKey(const DecapsulationKey&) = delete;
  DecapsulationKey& operator=(const DecapsulationKey&) = delete;
  ~DecapsulationKey();

  std::span<const std::uint8_t, kEncapsulationKeySize> EncapsulationKey() const;
  // The encoded key: secret.
  SecretBytes<kDecapsulationKeySize> Bytes() const;

  // ML-KEM.Decaps. Errors only for a ciphertext of the wrong size or an
  // internal failure.
  Result<SharedSecret> Decapsulate(std::span<const std::uint8_t> ciphertext) const;

 private:
  friend Result<DecapsulationKey> KeyGen(std::span<const std::uint8_t> seed);
  DecapsulationKey() = default;
  // Decodes s-hat and t-hat (the modulus check on t-hat) and samples the
  // matrix from dk_.
  Result<void> Expand();

  std::array<std::uint8_t, kDecapsulationKeySize> dk_{};
  internal::PolyVec s_hat_{};
  internal::PolyVec t_hat_{};
  internal::Matrix a_transposed_{};
};

// ML-KEM.KeyGen with fresh randomness from RAND_bytes.
Result<DecapsulationKey> KeyGen();
// ML-KEM.KeyGen_internal from the 64-byte seed d || z (the form FIPS 203
// §3.3 allows storing in place of the key).
Result<DecapsulationKey> KeyGen(std::span<const std::uint8_t> seed);

// ML-KEM.Encaps with fresh randomness from RAND_bytes.
Result<Encapsulation> Encapsulate(std::span<const std::uint8_t> encapsulation_key);
// ML-KEM.Encaps_internal with the given 32-byte m; for known-answer tests.
Result<Encapsulation> Encapsulate(std::span<const std::uint8_t> encapsulation_key,
                                  std::span<const std::uint8_t> m);

// DecapsulationKey::FromBytes, then Decapsulate: the size checks first (the
// ciphertext's, then the key's), then the hash check.
Result<SharedSecret> Decapsulate(std::span<const std::uint8_t> decapsulation_key,
                                 std::span<const std::uint8_t> ciphertext);

// The encapsulation key checks alone (§7.2), for callers that must refuse a
// key before they spend anything on it.
Result<void> CheckEncapsulationKey(std::span<const std::uint8_t> encapsulation_key);

}  // namespace qv::mlkem
