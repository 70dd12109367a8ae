#include "identity/mlkem/poly.h"

namespace qv::mlkem::internal {
namespace {

// zeta^BitRev7(i) * 2^16 mod q for zeta = 17, centred around zero: the
// twiddle factors of both NTTs and of the base multiplication, computed at
// compile time rather than copied in.
constexpr std::array<std::int16_t, 128> MakeZetas() {
  std::array<std::int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) {
    int rev = 0;
    for (int b = 0; b < 7; ++b) rev |= ((i >> b) & 1) << (6 - b);
    std::int64_t v = 1;
    for (int e = 0; e < rev; ++e) v = v * 17 % kQ;
    v = v * 65536 % kQ;
    if (v > kQ / 2) v -= kQ;
    z[i] = static_cast<std::int16_t>(v);
  }
  return z;
}
constexpr std::array<std::int16_t, 128> kZetas = MakeZetas();

constexpr std::int64_t PowMod(std::int64_t b, std::int64_t e) {
  std::int64_t r = 1;
  for (b %= kQ; e > 0; e >>= 1, b = b * b % kQ) {
    if (e & 1) r = r * b % kQ;
  }
  return r;
}
// 2^32 mod q: ToMont's factor, and (times 128^-1) the inverse NTT's.
constexpr auto kMont2 = static_cast<std::int16_t>(PowMod(2, 32));
constexpr auto kInvNttFactor = static_cast<std::int16_t>(PowMod(2, 32) * PowMod(128, kQ - 2) % kQ);
static_assert(kZetas[0] == -1044 && kMont2 == 1353 && kInvNttFactor == 1441);

inline std::int16_t FqMul(std::int16_t a, std::int16_t b) { return MontgomeryMul(a, b); }

}  // namespace

void Ntt(Poly& p) {
  int k = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k++];
      // The two halves of a block never overlap; saying so lets the
      // compiler vectorise the butterflies.
      std::int16_t* __restrict lo = p.c.data() + start;
      std::int16_t* __restrict hi = lo + len;
      for (int j = 0; j < len; ++j) {
        const std::int16_t t = FqMul(zeta, hi[j]);
        hi[j] = static_cast<std::int16_t>(lo[j] - t);
        lo[j] = static_cast<std::int16_t>(lo[j] + t);
      }
    }
  }
  Reduce(p);
}

void InvNttToMont(Poly& p) {
  int k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k--];
      std::int16_t* __restrict lo = p.c.data() + start;
      std::int16_t* __restrict hi = lo + len;
      for (int j = 0; j < len; ++j) {
        const std::int16_t t = lo[j];
        lo[j] = BarrettReduce(static_cast<std::int16_t>(t + hi[j]));
        hi[j] = FqMul(zeta, static_cast<std::int16_t>(hi[j] - t));
      }
    }
  }
  for (auto& x : p.c) x = FqMul(x, kInvNttFactor);
}

void MultiplyAccumulate(Poly& r, const PolyVec& a, const PolyVec& b) {
  // Products are summed in 32 bits and reduced once per coefficient: with
  // one factor below q and the other at most q/2 in absolute value, each
  // term stays below q^2 / 2 and the sum of the three vectors' terms below
  // 2^15 * q, the bound of MontgomeryReduce.
  for (int i = 0; i < kN / 4; ++i) {
    for (int half = 0; half < 2; ++half) {
      const int o = 4 * i + 2 * half;
      const std::int32_t zeta = half == 0 ? kZetas[64 + i] : -kZetas[64 + i];
      std::int32_t even = 0;
      std::int32_t odd = 0;
      for (int v = 0; v < kK; ++v) {
        const auto& x = a[v].c;
        const auto& y = b[v].c;
        even +=
            MontgomeryReduce(std::int32_t{x[o + 1]} * y[o + 1]) * zeta + std::int32_t{x[o]} * y[o];
        odd += std::int32_t{x[o]} * y[o + 1] + std::int32_t{x[o + 1]} * y[o];
      }
      r.c[o] = BarrettReduce(MontgomeryReduce(even));
      r.c[o + 1] = BarrettReduce(MontgomeryReduce(odd));
    }
  }
}

void ToMont(Poly& p) {
  for (auto& x : p.c) x = FqMul(x, kMont2);
}

void Reduce(Poly& p) {
  for (auto& x : p.c) x = BarrettReduce(x);
}

void Add(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<std::int16_t>(r.c[i] + a.c[i]);
}

void Sub(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<std::int16_t>(r.c[i] - a.c[i]);
}

void Encode12(const Poly& p, std::span<std::uint8_t, kPolyBytes> out) {
  for (int i = 0; i < kN / 2; ++i) {
    const auto a0 = static_cast<std::uint16_t>(Canonical(p.c[2 * i]));
    const auto a1 = static_cast<std::uint16_t>(Canonical(p.c[2 * i + 1]));
    out[3 * i] = static_cast<std::uint8_t>(a0);
    out[3 * i + 1] = static_cast<std::uint8_t>((a0 >> 8) | (a1 << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(a1 >> 4);
  }
}

bool Decode12(std::span<const std::uint8_t, kPolyBytes> in, Poly& p) {
  // Accumulated without branching: a decapsulation key's s-hat goes through
  // here too.
  std::uint32_t out_of_range = 0;
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint32_t b0 = in[3 * i], b1 = in[3 * i + 1], b2 = in[3 * i + 2];
    const std::uint32_t a[2] = {b0 | ((b1 & 0x0f) << 8), (b1 >> 4) | (b2 << 4)};
    for (int h = 0; h < 2; ++h) {
      // a - q is negative exactly when a < q; its sign bit decides the
      // correction.
      const std::uint32_t d = a[h] - static_cast<std::uint32_t>(kQ);
      const std::uint32_t below = d >> 31;  // 1 when a < q
      out_of_range |= below ^ 1;
      p.c[2 * i + h] =
          static_cast<std::int16_t>(d + ((0u - below) & static_cast<std::uint32_t>(kQ)));
    }
  }
  return out_of_range == 0;
}

void CompressU(const Poly& p, std::span<std::uint8_t, kPolyCompressedU> out) {
  for (int i = 0; i < kN / 4; ++i) {
    std::uint32_t t[4];
    for (int j = 0; j < 4; ++j) {
      t[j] = Compress(static_cast<std::uint16_t>(Canonical(p.c[4 * i + j])), 10);
    }
    out[5 * i] = static_cast<std::uint8_t>(t[0]);
    out[5 * i + 1] = static_cast<std::uint8_t>((t[0] >> 8) | (t[1] << 2));
    out[5 * i + 2] = static_cast<std::uint8_t>((t[1] >> 6) | (t[2] << 4));
    out[5 * i + 3] = static_cast<std::uint8_t>((t[2] >> 4) | (t[3] << 6));
    out[5 * i + 4] = static_cast<std::uint8_t>(t[3] >> 2);
  }
}

void DecompressU(std::span<const std::uint8_t, kPolyCompressedU> in, Poly& p) {
  for (int i = 0; i < kN / 4; ++i) {
    const std::uint32_t b0 = in[5 * i], b1 = in[5 * i + 1], b2 = in[5 * i + 2], b3 = in[5 * i + 3],
                        b4 = in[5 * i + 4];
    const std::uint32_t t[4] = {b0 | ((b1 & 0x03) << 8), (b1 >> 2) | ((b2 & 0x0f) << 6),
                                (b2 >> 4) | ((b3 & 0x3f) << 4), (b3 >> 6) | (b4 << 2)};
    for (int j = 0; j < 4; ++j) p.c[4 * i + j] = static_cast<std::int16_t>(Decompress(t[j], 10));
  }
}

void CompressV(const Poly& p, std::span<std::uint8_t, kPolyCompressedV> out) {
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint32_t t0 = Compress(static_cast<std::uint16_t>(Canonical(p.c[2 * i])), 4);
    const std::uint32_t t1 = Compress(static_cast<std::uint16_t>(Canonical(p.c[2 * i + 1])), 4);
    out[i] = static_cast<std::uint8_t>(t0 | (t1 << 4));
  }
}

void DecompressV(std::span<const std::uint8_t, kPolyCompressedV> in, Poly& p) {
  for (int i = 0; i < kN / 2; ++i) {
    p.c[2 * i] = static_cast<std::int16_t>(Decompress(in[i] & 0x0fu, 4));
    p.c[2 * i + 1] = static_cast<std::int16_t>(Decompress(in[i] >> 4u, 4));
  }
}

void FromMessage(std::span<const std::uint8_t, 32> m, Poly& p) {
  for (int i = 0; i < 32; ++i) {
    for (int j = 0; j < 8; ++j) {
      const std::uint32_t bit = (m[i] >> j) & 1u;
      p.c[8 * i + j] = static_cast<std::int16_t>((0u - bit) & ((kQ + 1) / 2));
    }
  }
}

void ToMessage(const Poly& p, std::span<std::uint8_t, 32> m) {
  for (int i = 0; i < 32; ++i) {
    std::uint32_t byte = 0;
    for (int j = 0; j < 8; ++j) {
      byte |= Compress(static_cast<std::uint16_t>(Canonical(p.c[8 * i + j])), 1) << j;
    }
    m[i] = static_cast<std::uint8_t>(byte);
  }
}

void SampleCbd2(std::span<const std::uint8_t, kCbdBytes> in, Poly& p) {
  for (int i = 0; i < kN / 8; ++i) {
    const std::uint32_t t = static_cast<std::uint32_t>(in[4 * i]) |
                            (static_cast<std::uint32_t>(in[4 * i + 1]) << 8) |
                            (static_cast<std::uint32_t>(in[4 * i + 2]) << 16) |
                            (static_cast<std::uint32_t>(in[4 * i + 3]) << 24);
    // Each 2-bit field of d holds the sum of one pair of input bits.
    const std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (int j = 0; j < 8; ++j) {
      const auto x = static_cast<std::int16_t>((d >> (4 * j)) & 3u);
      const auto y = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3u);
      p.c[8 * i + j] = static_cast<std::int16_t>(x - y);
    }
  }
}

int SampleNtt(std::span<const std::uint8_t> stream, Poly& p) {
  int n = 0;
  for (std::size_t i = 0; i + 3 <= stream.size() && n < kN; i += 3) {
    const std::uint16_t d1 = static_cast<std::uint16_t>(stream[i] | ((stream[i + 1] & 0x0f) << 8));
    const std::uint16_t d2 =
        static_cast<std::uint16_t>((stream[i + 1] >> 4) | (stream[i + 2] << 4));
    if (d1 < kQ) p.c[n++] = static_cast<std::int16_t>(d1);
    if (d2 < kQ && n < kN) p.c[n++] = static_cast<std::int16_t>(d2);
  }
  return n;
}

}  // namespace qv::mlkem::internal
