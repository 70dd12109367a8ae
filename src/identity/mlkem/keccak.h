// The SHA-3 functions ML-KEM and X-Wing use, through OpenSSL's EVP digests.
//
// One Keccak object serves one operation (a key generation, an encapsulation
// or a decapsulation) and reuses its one EVP context for every hash of that
// operation; the EVP_MD objects are fetched once per process. A failing EVP
// call does not interrupt the arithmetic: the object remembers it (ok() turns
// false) and fills that output and every later one with zeros, and the
// operation checks ok() before it returns anything. This keeps the lattice
// code free of error plumbing while no value derived from a failed hash ever
// leaves the package.
//
// Not thread-safe; each operation makes its own on the stack.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <initializer_list>
#include <span>

namespace qv::mlkem::internal {

using Bytes = std::span<const std::uint8_t>;

class Keccak {
 public:
  Keccak();
  ~Keccak();
  Keccak(const Keccak&) = delete;
  Keccak& operator=(const Keccak&) = delete;

  // False once any hash of this object has failed.
  bool ok() const { return ok_; }

  // Each hashes the concatenation of `parts`.
  void Sha3_256(std::initializer_list<Bytes> parts, std::span<std::uint8_t, 32> out);
  void Sha3_512(std::initializer_list<Bytes> parts, std::span<std::uint8_t, 64> out);
  void Shake128(std::initializer_list<Bytes> parts, std::span<std::uint8_t> out);
  void Shake256(std::initializer_list<Bytes> parts, std::span<std::uint8_t> out);

 private:
  void Run(const EVP_MD* md, bool xof, std::initializer_list<Bytes> parts,
           std::span<std::uint8_t> out);

  EVP_MD_CTX* ctx_;
  bool ok_;
};

}  // namespace qv::mlkem::internal
