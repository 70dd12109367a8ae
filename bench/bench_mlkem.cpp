// ML-KEM-768 and X-Wing per operation.
//
//   scripts/bench --benchmark_filter=Mlkem
//
// The reference, OpenSSL 4's ML-KEM-768, runs in Python's `cryptography`
// and cannot run inside this program: bench/mlkem_reference.py prints its
// per-operation times for the same operations. Rows here that help read the
// numbers:
//   Mlkem/KeccakOnly/Encapsulate  the SHA-3 work one encapsulation does
//                                 (9 SHAKE128 reads of 504 bytes, 7 PRF
//                                 calls, G and H) through the same EVP calls:
//                                 the floor OpenSSL 3.0's Keccak sets;
//   Mlkem/X25519/Derive           the X25519 half of X-Wing through EVP_PKEY.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <vector>

#include "identity/mlkem/keccak.h"
#include "identity/mlkem/mlkem.h"
#include "identity/mlkem/xwing.h"

namespace {

using namespace qv::mlkem;

std::vector<std::uint8_t> Seed(std::size_t n) {
  std::vector<std::uint8_t> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return s;
}

void KeyGenRandom(benchmark::State& state) {
  for (auto _ : state) {
    auto key = KeyGen();
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(KeyGenRandom)->Name("Mlkem/KeyGen");

void KeyGenFromSeed(benchmark::State& state) {
  const auto seed = Seed(kSeedSize);
  for (auto _ : state) {
    auto key = KeyGen(seed);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(KeyGenFromSeed)->Name("Mlkem/KeyGenFromSeed");

// From the encapsulation key's bytes, as the handshake does: the key checks,
// H(ek) and the matrix sampling are part of every encapsulation.
void EncapsulateBytes(benchmark::State& state) {
  auto key = KeyGen(Seed(kSeedSize));
  const std::vector<std::uint8_t> ek(key->EncapsulationKey().begin(),
                                     key->EncapsulationKey().end());
  for (auto _ : state) {
    auto enc = Encapsulate(ek);
    benchmark::DoNotOptimize(enc);
  }
}
BENCHMARK(EncapsulateBytes)->Name("Mlkem/Encapsulate");

void DecapsulateKey(benchmark::State& state) {
  auto key = KeyGen(Seed(kSeedSize));
  auto enc = Encapsulate(key->EncapsulationKey());
  for (auto _ : state) {
    auto ss = key->Decapsulate(enc->ciphertext);
    benchmark::DoNotOptimize(ss);
  }
}
BENCHMARK(DecapsulateKey)->Name("Mlkem/Decapsulate");

void XWingKeyGenSeed(benchmark::State& state) {
  const auto seed = Seed(kXWingSeedSize);
  for (auto _ : state) {
    auto key = XWingKeyGen(seed);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(XWingKeyGenSeed)->Name("Mlkem/XWingKeyGen");

void XWingEncapsulateBytes(benchmark::State& state) {
  auto key = XWingKeyGen(Seed(kXWingSeedSize));
  const std::vector<std::uint8_t> pk(key->PublicKey().begin(), key->PublicKey().end());
  for (auto _ : state) {
    auto enc = XWingEncapsulate(pk);
    benchmark::DoNotOptimize(enc);
  }
}
BENCHMARK(XWingEncapsulateBytes)->Name("Mlkem/XWingEncapsulate");

void XWingDecapsulateKey(benchmark::State& state) {
  auto key = XWingKeyGen(Seed(kXWingSeedSize));
  auto enc = XWingEncapsulate(key->PublicKey());
  for (auto _ : state) {
    auto ss = XWingDecapsulate(*key, enc->ciphertext);
    benchmark::DoNotOptimize(ss);
  }
}
BENCHMARK(XWingDecapsulateKey)->Name("Mlkem/XWingDecapsulate");

void KeccakOnlyEncapsulate(benchmark::State& state) {
  const auto seed = Seed(64);
  const auto ek = Seed(kEncapsulationKeySize);
  std::array<std::uint8_t, 504> stream;
  std::array<std::uint8_t, 128> prf;
  std::array<std::uint8_t, 32> h;
  std::array<std::uint8_t, 64> g;
  for (auto _ : state) {
    internal::Keccak keccak;
    for (std::uint8_t i = 0; i < 9; ++i) {
      const std::uint8_t idx[2] = {i, 0};
      keccak.Shake128({std::span(seed).first(32), idx}, stream);
    }
    keccak.Sha3_256({ek}, h);
    keccak.Sha3_512({std::span(seed).first(32), h}, g);
    for (std::uint8_t i = 0; i < 7; ++i) {
      const std::uint8_t n[1] = {i};
      keccak.Shake256({std::span(g).subspan(32), n}, prf);
    }
    benchmark::DoNotOptimize(prf);
  }
}
BENCHMARK(KeccakOnlyEncapsulate)->Name("Mlkem/KeccakOnly/Encapsulate");

void X25519Derive(benchmark::State& state) {
  const auto a = Seed(32);
  auto b = Seed(32);
  b[0] ^= 0x55;
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, a.data(), 32);
  EVP_PKEY* other = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, b.data(), 32);
  std::array<std::uint8_t, 32> pub;
  std::size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(other, pub.data(), &len);
  for (auto _ : state) {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, a.data(), 32);
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), 32);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    std::array<std::uint8_t, 32> out;
    std::size_t out_len = out.size();
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    EVP_PKEY_derive(ctx, out.data(), &out_len);
    benchmark::DoNotOptimize(out);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(key);
  }
  EVP_PKEY_free(priv);
  EVP_PKEY_free(other);
}
BENCHMARK(X25519Derive)->Name("Mlkem/X25519/Derive");

}  // namespace
