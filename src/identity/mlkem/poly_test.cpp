#include "identity/mlkem/poly.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace qv::mlkem::internal {
namespace {

constexpr int kQi = kQ;

int Mod(std::int64_t x) { return static_cast<int>(((x % kQi) + kQi) % kQi); }

// FIPS 203 Compress_d by its definition: round(2^d * x / q) mod 2^d, with
// ties rounded up, in exact integer arithmetic.
std::uint32_t CompressByDefinition(std::uint32_t x, int d) {
  return static_cast<std::uint32_t>(((2ull * (std::uint64_t{x} << d) + kQi) / (2ull * kQi)) %
                                    (1ull << d));
}

// ByteEncode_d (Algorithm 5) bit by bit.
std::vector<std::uint8_t> ByteEncodeByDefinition(const std::vector<std::uint32_t>& f, int d) {
  std::vector<std::uint8_t> out(f.size() * d / 8, 0);
  for (std::size_t i = 0; i < f.size(); ++i) {
    for (int j = 0; j < d; ++j) {
      const std::size_t bit = i * d + j;
      out[bit / 8] |= static_cast<std::uint8_t>(((f[i] >> j) & 1) << (bit % 8));
    }
  }
  return out;
}

Poly RandomPoly(std::mt19937& rng, int lo, int hi) {
  std::uniform_int_distribution<int> dist(lo, hi);
  Poly p;
  for (auto& x : p.c) x = static_cast<std::int16_t>(dist(rng));
  return p;
}

TEST(ArithmeticTest, CompressMatchesTheDefinitionForEveryInput) {
  for (int d : {1, 4, 10}) {
    SCOPED_TRACE(d);
    for (std::uint32_t x = 0; x < static_cast<std::uint32_t>(kQi); ++x) {
      ASSERT_EQ(Compress(x, d), CompressByDefinition(x, d)) << "x=" << x;
    }
  }
}

TEST(ArithmeticTest, DecompressRoundsAndInvertsCompressWithinItsError) {
  for (int d : {1, 4, 10}) {
    SCOPED_TRACE(d);
    for (std::uint32_t y = 0; y < (1u << d); ++y) {
      // round(q * y / 2^d), ties up.
      const std::uint32_t want = (2 * y * kQi + (1u << d)) / (2u << d);
      ASSERT_EQ(Decompress(y, d), want) << "y=" << y;
      ASSERT_EQ(Compress(Decompress(y, d), d), y);
    }
    // FIPS 203 (4.7): |Decompress(Compress(x)) - x| mod± q <= round(q / 2^(d+1)).
    const int bound = (kQi + (1 << d)) / (2 << d);
    for (std::uint32_t x = 0; x < static_cast<std::uint32_t>(kQi); ++x) {
      int diff = Mod(static_cast<int>(Decompress(Compress(x, d), d)) - static_cast<int>(x));
      if (diff > kQi / 2) diff -= kQi;
      ASSERT_LE(std::abs(diff), bound) << "x=" << x;
    }
  }
}

TEST(ArithmeticTest, ReductionsAreCongruentAndInRange) {
  for (int a = -32768; a <= 32767; ++a) {
    const std::int16_t r = BarrettReduce(static_cast<std::int16_t>(a));
    ASSERT_EQ(Mod(r), Mod(a)) << a;
    ASSERT_LE(std::abs(r), (kQi - 1) / 2) << a;
  }
  // Montgomery: r * 2^16 == a (mod q), |r| < q, over the whole input range.
  std::mt19937 rng(1);
  std::uniform_int_distribution<std::int32_t> dist(-(1 << 15) * kQi + 1, (1 << 15) * kQi - 1);
  for (int i = 0; i < 200000; ++i) {
    const std::int32_t a =
        i < 2 ? (i == 0 ? -(1 << 15) * kQi + 1 : (1 << 15) * kQi - 1) : dist(rng);
    const std::int16_t r = MontgomeryReduce(a);
    ASSERT_EQ(Mod(std::int64_t{r} * 65536), Mod(a)) << a;
    ASSERT_LT(std::abs(r), kQi) << a;
  }
  // The split form used by the NTTs gives exactly MontgomeryReduce(a * b).
  std::uniform_int_distribution<int> factor(-32768, 32767);
  for (int i = 0; i < 200000; ++i) {
    const auto a = static_cast<std::int16_t>(factor(rng));
    auto b = static_cast<std::int16_t>(factor(rng) % (2 * kQi));
    if (std::abs(std::int64_t{a} * b) >= std::int64_t{1 << 15} * kQi) b /= 4;
    ASSERT_EQ(MontgomeryMul(a, b), MontgomeryReduce(std::int32_t{a} * b)) << a << " * " << b;
  }
  for (int x = -kQi + 1; x < kQi; ++x) {
    const std::int16_t c = Canonical(static_cast<std::int16_t>(x));
    ASSERT_EQ(c, Mod(x));
  }
}

// Multiplication through the NTT against schoolbook multiplication in
// Z_q[X]/(X^256 + 1): catches a wrong twiddle, layer order, base-case
// multiplication or scaling factor.
TEST(NttTest, MultipliesLikeSchoolbook) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const Poly a = RandomPoly(rng, -kQi + 1, kQi - 1);
    const Poly b = round % 2 ? RandomPoly(rng, -2, 2) : RandomPoly(rng, -kQi + 1, kQi - 1);
    std::vector<std::int64_t> want(kN, 0);
    for (int i = 0; i < kN; ++i) {
      for (int j = 0; j < kN; ++j) {
        const std::int64_t prod = std::int64_t{a.c[i]} * b.c[j];
        if (i + j < kN) {
          want[i + j] += prod;
        } else {
          want[i + j - kN] -= prod;
        }
      }
    }
    PolyVec va{}, vb{};
    va[0] = a;
    vb[0] = b;
    Ntt(va[0]);
    Ntt(vb[0]);
    for (const Poly* p : {&va[0], &vb[0]}) {
      for (auto x : p->c) ASSERT_LE(std::abs(x), (kQi - 1) / 2);
    }
    Poly got;
    MultiplyAccumulate(got, va, vb);
    InvNttToMont(got);
    for (int i = 0; i < kN; ++i) {
      ASSERT_LT(std::abs(got.c[i]), kQi);
      ASSERT_EQ(Mod(got.c[i]), Mod(want[i])) << "coefficient " << i;
    }
  }
}

TEST(NttTest, MultiplyAccumulateSumsAllThreeProducts) {
  std::mt19937 rng(9);
  PolyVec a, b;
  for (int i = 0; i < kK; ++i) {
    a[i] = RandomPoly(rng, 0, kQi - 1);
    b[i] = RandomPoly(rng, -(kQi - 1) / 2, (kQi - 1) / 2);
  }
  Poly sum;
  MultiplyAccumulate(sum, a, b);
  Poly separate{};
  for (int i = 0; i < kK; ++i) {
    PolyVec x{}, y{};
    x[0] = a[i];
    y[0] = b[i];
    Poly one;
    MultiplyAccumulate(one, x, y);
    Add(separate, one);
  }
  for (int i = 0; i < kN; ++i) EXPECT_EQ(Mod(sum.c[i]), Mod(separate.c[i])) << i;
}

TEST(EncodingTest, Encode12PacksLikeTheDefinitionAndRoundTrips) {
  std::mt19937 rng(3);
  const Poly p = RandomPoly(rng, -(kQi - 1) / 2, (kQi - 1) / 2);
  std::vector<std::uint32_t> canonical;
  for (auto x : p.c) canonical.push_back(static_cast<std::uint32_t>(Mod(x)));
  std::array<std::uint8_t, kPolyBytes> bytes;
  Encode12(p, bytes);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
            ByteEncodeByDefinition(canonical, 12));
  Poly back;
  ASSERT_TRUE(Decode12(bytes, back));
  for (int i = 0; i < kN; ++i) EXPECT_EQ(static_cast<std::uint32_t>(back.c[i]), canonical[i]);
}

TEST(EncodingTest, Decode12RefusesEachValueFromQUpAtEitherHalfOfAByteTriple) {
  for (int position : {0, 1, 128, 254, 255}) {
    for (std::uint32_t value : {3328u, 3329u, 3330u, 4095u}) {
      SCOPED_TRACE(::testing::Message() << "position " << position << " value " << value);
      std::vector<std::uint32_t> f(kN, 1234);
      f[position] = value;
      const auto bytes = ByteEncodeByDefinition(f, 12);
      Poly p;
      const bool ok =
          Decode12(std::span<const std::uint8_t, kPolyBytes>(bytes.data(), kPolyBytes), p);
      EXPECT_EQ(ok, value < 3329u);
      // Out-of-range values are still reduced, as ByteDecode12 does.
      EXPECT_EQ(p.c[position], static_cast<std::int16_t>(value % 3329u));
      EXPECT_EQ(p.c[position ^ 1], 1234);
    }
  }
}

TEST(EncodingTest, CiphertextPartsPackLikeTheDefinition) {
  std::mt19937 rng(5);
  const Poly p = RandomPoly(rng, -(kQi - 1) / 2, (kQi - 1) / 2);
  for (int d : {10, 4}) {
    SCOPED_TRACE(d);
    std::vector<std::uint32_t> compressed;
    for (auto x : p.c)
      compressed.push_back(CompressByDefinition(static_cast<std::uint32_t>(Mod(x)), d));
    const auto want = ByteEncodeByDefinition(compressed, d);
    std::vector<std::uint8_t> got(want.size());
    Poly back;
    if (d == 10) {
      CompressU(p, std::span<std::uint8_t, kPolyCompressedU>(got.data(), kPolyCompressedU));
      DecompressU(std::span<const std::uint8_t, kPolyCompressedU>(got.data(), kPolyCompressedU),
                  back);
    } else {
      CompressV(p, std::span<std::uint8_t, kPolyCompressedV>(got.data(), kPolyCompressedV));
      DecompressV(std::span<const std::uint8_t, kPolyCompressedV>(got.data(), kPolyCompressedV),
                  back);
    }
    EXPECT_EQ(got, want);
    for (int i = 0; i < kN; ++i) {
      EXPECT_EQ(static_cast<std::uint32_t>(back.c[i]), Decompress(compressed[i], d)) << i;
    }
  }
}

TEST(EncodingTest, MessageBitsMapToZeroOrHalfQAndBack) {
  std::array<std::uint8_t, 32> m;
  for (int i = 0; i < 32; ++i) m[i] = static_cast<std::uint8_t>(i * 37 + 11);
  Poly p;
  FromMessage(m, p);
  for (int i = 0; i < kN; ++i) {
    EXPECT_EQ(p.c[i], ((m[i / 8] >> (i % 8)) & 1) ? 1665 : 0) << i;
  }
  // Noise below q/4 in either direction still decodes to the same bits.
  std::mt19937 rng(2);
  std::uniform_int_distribution<int> noise(-832, 832);
  for (auto& x : p.c) x = BarrettReduce(static_cast<std::int16_t>(x + noise(rng)));
  std::array<std::uint8_t, 32> back;
  ToMessage(p, back);
  EXPECT_EQ(back, m);
}

TEST(SamplingTest, CbdTakesPairsOfBitSums) {
  std::array<std::uint8_t, kCbdBytes> in;
  std::mt19937 rng(4);
  for (auto& b : in) b = static_cast<std::uint8_t>(rng());
  Poly p;
  SampleCbd2(in, p);
  // SamplePolyCBD_2 by its definition over the bit string.
  auto bit = [&](int i) { return (in[i / 8] >> (i % 8)) & 1; };
  for (int i = 0; i < kN; ++i) {
    const int x = bit(4 * i) + bit(4 * i + 1);
    const int y = bit(4 * i + 2) + bit(4 * i + 3);
    EXPECT_EQ(p.c[i], x - y) << i;
  }
}

TEST(SamplingTest, SampleNttRejectsValuesFromQAndReportsAShortStream) {
  // d1 = 0xfff (rejected), d2 = 0x000; d1 = 3328 (kept), d2 = 3329 (rejected).
  std::vector<std::uint8_t> stream = {0xff, 0x0f, 0x00, 0x00, 0x1d, 0xd0};
  // 0x0d00 = 3328 -> bytes 0x00, 0x0d | (3329 & 0xf) << 4 = 0x1d, 3329 >> 4 = 0xd0.
  Poly p;
  EXPECT_EQ(SampleNtt(stream, p), 2);
  EXPECT_EQ(p.c[0], 0);
  EXPECT_EQ(p.c[1], 3328);

  // Enough accepted values stop the sampler exactly at 256, even when the
  // second value of the last triple is also acceptable.
  std::vector<std::uint8_t> many(3 * 128, 0x01);
  EXPECT_EQ(SampleNtt(many, p), kN);
  std::vector<std::uint8_t> too_few(3 * 127, 0x01);
  EXPECT_EQ(SampleNtt(too_few, p), 254);
}

}  // namespace
}  // namespace qv::mlkem::internal
