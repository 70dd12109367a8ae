#include "identity/mlkem/keccak.h"

#include <openssl/crypto.h>

namespace qv::mlkem::internal {
namespace {

// Fetched once and kept for the life of the process: fetching by name costs
// a provider look-up that would otherwise be paid for every hash.
const EVP_MD* Fetch(const char* name) { return EVP_MD_fetch(nullptr, name, nullptr); }

const EVP_MD* Sha3_256Md() {
  static const EVP_MD* const md = Fetch("SHA3-256");
  return md;
}
const EVP_MD* Sha3_512Md() {
  static const EVP_MD* const md = Fetch("SHA3-512");
  return md;
}
const EVP_MD* Shake128Md() {
  static const EVP_MD* const md = Fetch("SHAKE128");
  return md;
}
const EVP_MD* Shake256Md() {
  static const EVP_MD* const md = Fetch("SHAKE256");
  return md;
}

}  // namespace

Keccak::Keccak() : ctx_(EVP_MD_CTX_new()), ok_(ctx_ != nullptr) {}

Keccak::~Keccak() { EVP_MD_CTX_free(ctx_); }

void Keccak::Sha3_256(std::initializer_list<Bytes> parts, std::span<std::uint8_t, 32> out) {
  Run(Sha3_256Md(), false, parts, out);
}

void Keccak::Sha3_512(std::initializer_list<Bytes> parts, std::span<std::uint8_t, 64> out) {
  Run(Sha3_512Md(), false, parts, out);
}

void Keccak::Shake128(std::initializer_list<Bytes> parts, std::span<std::uint8_t> out) {
  Run(Shake128Md(), true, parts, out);
}

void Keccak::Shake256(std::initializer_list<Bytes> parts, std::span<std::uint8_t> out) {
  Run(Shake256Md(), true, parts, out);
}

void Keccak::Run(const EVP_MD* md, bool xof, std::initializer_list<Bytes> parts,
                 std::span<std::uint8_t> out) {
  if (ok_) {
    ok_ = md != nullptr && EVP_DigestInit_ex2(ctx_, md, nullptr) == 1;
    for (Bytes part : parts) {
      if (!ok_) break;
      ok_ = EVP_DigestUpdate(ctx_, part.data(), part.size()) == 1;
    }
    if (ok_) {
      if (xof) {
        ok_ = EVP_DigestFinalXOF(ctx_, out.data(), out.size()) == 1;
      } else {
        unsigned int len = 0;
        ok_ = EVP_DigestFinal_ex(ctx_, out.data(), &len) == 1 && len == out.size();
      }
    }
  }
  if (!ok_) OPENSSL_cleanse(out.data(), out.size());
}

}  // namespace qv::mlkem::internal
