// Polynomial arithmetic of ML-KEM (FIPS 203) over Z_q[X]/(X^256 + 1), q = 3329.
//
// Coefficients are int16 as in the Kyber reference code: products are
// reduced with Montgomery multiplication (R = 2^16) and sums with Barrett
// reduction, so no step divides or branches on a coefficient. The bound each
// function expects and leaves is written beside it; the callers in
// mlkem.cpp keep them.
//
// Everything here is internal to the package.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace qv::mlkem::internal {

inline constexpr int kN = 256;
inline constexpr int kK = 3;  // ML-KEM-768
inline constexpr std::int16_t kQ = 3329;

inline constexpr std::size_t kPolyBytes = 384;        // ByteEncode12
inline constexpr std::size_t kPolyCompressedU = 320;  // ByteEncode10 of Compress10
inline constexpr std::size_t kPolyCompressedV = 128;  // ByteEncode4 of Compress4
inline constexpr std::size_t kCbdBytes = 128;         // PRF output for eta = 2

struct alignas(32) Poly {
  std::array<std::int16_t, kN> c;
};
using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;

// Compress_d(x) = round(2^d / q * x) mod 2^d for x in [0, q) and d <= 10,
// as a multiply and a shift: the constant is floor(2^32 / q), and adding
// 1665 rather than q/2 = 1664 absorbs its rounding (checked for every x and
// every d the package uses).
constexpr std::uint32_t Compress(std::uint32_t x, int d) {
  const std::uint64_t n = (static_cast<std::uint64_t>(x) << d) + 1665;
  return static_cast<std::uint32_t>((n * 1290167) >> 32) & ((1u << d) - 1);
}

// Decompress_d(y) = round(q / 2^d * y).
constexpr std::uint32_t Decompress(std::uint32_t y, int d) {
  return (y * static_cast<std::uint32_t>(kQ) + (1u << (d - 1))) >> d;
}

// Montgomery reduction: for |a| < 2^15 * q, a * 2^-16 mod q in (-q, q).
inline std::int16_t MontgomeryReduce(std::int32_t a) {
  constexpr std::int16_t kQInv = -3327;  // q^-1 mod 2^16
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQInv);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

// a * b * 2^-16 mod q in (-q, q), for |a * b| < 2^15 * q. The same value as
// MontgomeryReduce(a * b), written as two high halves and a low half of
// 16-bit products, which the compiler turns into vector multiplies.
inline std::int16_t MontgomeryMul(std::int16_t a, std::int16_t b) {
  constexpr std::int16_t kQInv = -3327;
  const auto lo = static_cast<std::int16_t>(static_cast<std::int16_t>(a * b) * kQInv);
  const auto hi = static_cast<std::int16_t>((std::int32_t{a} * b) >> 16);
  return static_cast<std::int16_t>(hi - static_cast<std::int16_t>((std::int32_t{lo} * kQ) >> 16));
}

// The representative of a mod q in [-(q-1)/2, (q-1)/2].
inline std::int16_t BarrettReduce(std::int16_t a) {
  constexpr std::int32_t kV = ((1 << 26) + kQ / 2) / kQ;
  const auto t = static_cast<std::int16_t>((kV * a + (1 << 25)) >> 26);
  return static_cast<std::int16_t>(a - t * kQ);
}

// For x in (-q, q), the representative in [0, q).
inline std::int16_t Canonical(std::int16_t x) {
  return static_cast<std::int16_t>(x + ((x >> 15) & kQ));
}

// Forward NTT in place (FIPS 203 Algorithm 9): input |c| < q, output
// Barrett-reduced, in bit-reversed order.
void Ntt(Poly& p);
// Inverse NTT (Algorithm 10) times 2^16: input |c| <= q/2, output |c| < q.
void InvNttToMont(Poly& p);
// r = sum of a[i] * b[i] in the NTT domain (Algorithm 11), times 2^-16,
// Barrett-reduced. Inputs: one side in [0, q), the other |c| <= q/2.
void MultiplyAccumulate(Poly& r, const PolyVec& a, const PolyVec& b);
// p *= 2^16 (undoes the 2^-16 of MultiplyAccumulate), Barrett-reduced.
void ToMont(Poly& p);
void Reduce(Poly& p);
void Add(Poly& r, const Poly& a);  // r += a, not reduced
void Sub(Poly& r, const Poly& a);  // r -= a, not reduced

// ByteEncode12 of Barrett-reduced coefficients (|c| <= q/2), written as
// their representatives in [0, q).
void Encode12(const Poly& p, std::span<std::uint8_t, kPolyBytes> out);
// ByteDecode12. Returns false when a 12-bit value is >= q (the modulus check
// of an encapsulation key); such values are still reduced mod q.
bool Decode12(std::span<const std::uint8_t, kPolyBytes> in, Poly& p);

// ByteEncode10(Compress10(p)) and its inverse (ByteDecode10 then
// Decompress10) for the ciphertext's u; input Barrett-reduced.
void CompressU(const Poly& p, std::span<std::uint8_t, kPolyCompressedU> out);
void DecompressU(std::span<const std::uint8_t, kPolyCompressedU> in, Poly& p);
// The same with d = 4 for the ciphertext's v.
void CompressV(const Poly& p, std::span<std::uint8_t, kPolyCompressedV> out);
void DecompressV(std::span<const std::uint8_t, kPolyCompressedV> in, Poly& p);

// Decompress1(ByteDecode1(m)): each message bit becomes 0 or (q+1)/2.
void FromMessage(std::span<const std::uint8_t, 32> m, Poly& p);
// ByteEncode1(Compress1(p)) of Barrett-reduced coefficients.
void ToMessage(const Poly& p, std::span<std::uint8_t, 32> m);

// SamplePolyCBD_2 (Algorithm 8) from 128 PRF bytes.
void SampleCbd2(std::span<const std::uint8_t, kCbdBytes> in, Poly& p);

// SampleNTT (Algorithm 7) over a prefix of the XOF stream: returns the
// number of coefficients found, kN when the stream was long enough. The
// stream is public (it comes from rho), so rejection may branch.
int SampleNtt(std::span<const std::uint8_t> stream, Poly& p);

}  // namespace qv::mlkem::internal
