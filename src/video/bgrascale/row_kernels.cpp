#include "video/bgrascale/row_kernels.h"

#include <algorithm>
#include <cstring>
#include <utility>

// Every kernel body below is an always-inline template; QV_LEVEL stamps out
// one out-of-line wrapper per instruction-set level with the matching target
// attribute, so each body is compiled (and vectorised) once per level, and
// the level is chosen by the caller at run time. The loops are written for
// the vectoriser: restrict pointers, fixed trip counts where the geometry
// allows (template parameters), no branches per pixel, loads and stores
// through memcpy.
#define QV_INLINE inline __attribute__((always_inline))
#if defined(__x86_64__)
#define QV_TARGET_AVX2 __attribute__((target("arch=x86-64-v3")))
#define QV_TARGET_AVX512 __attribute__((target("arch=x86-64-v4")))
#define QV_HAVE_LEVELS 1
#else
#define QV_HAVE_LEVELS 0
#endif

namespace qv::bgrascale::rows {
namespace {

using V8u32 = std::uint32_t __attribute__((vector_size(32)));
using V16u16 = std::uint16_t __attribute__((vector_size(32)));
using V32u8 = std::uint8_t __attribute__((vector_size(32)));

template <class V>
QV_INLINE V Load(const void* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class V>
QV_INLINE void Store(void* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// ---- box 2 ----

QV_INLINE void Box2Row(const std::uint8_t* __restrict row0, const std::uint8_t* __restrict row1,
                       std::uint8_t* __restrict dst, int dst_width) {
  // Two source pixels per 64-bit word; even and odd bytes in separate 16-bit
  // lanes so that sums of four bytes never carry into a neighbour.
  constexpr std::uint64_t kLanes = 0x00FF00FF00FF00FFull;
  for (int x = 0; x < dst_width; ++x) {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, row0 + 8 * static_cast<std::int64_t>(x), 8);
    std::memcpy(&b, row1 + 8 * static_cast<std::int64_t>(x), 8);
    std::uint64_t even = (a & kLanes) + (b & kLanes);
    std::uint64_t odd = ((a >> 8) & kLanes) + ((b >> 8) & kLanes);
    even += even >> 32;  // low half: bytes 0 and 2 of both pixels
    odd += odd >> 32;    // low half: bytes 1 and 3
    even = ((even + 0x00020002u) >> 2) & 0x00FF00FFu;
    odd = ((odd + 0x00020002u) >> 2) & 0x00FF00FFu;
    const auto px = static_cast<std::uint32_t>(even | (odd << 8));
    std::memcpy(dst + 4 * static_cast<std::int64_t>(x), &px, 4);
  }
}

// ---- box N ----

// Column sums of the n source rows, one 16-bit entry per byte (at most
// 8 x 255).
template <int N>
QV_INLINE void SumRows(const std::uint8_t* __restrict src, std::int64_t stride,
                       std::uint16_t* __restrict sums, std::int64_t len) {
  for (std::int64_t j = 0; j < len; ++j) {
    std::uint16_t s = 0;
    for (int k = 0; k < N; ++k) s = static_cast<std::uint16_t>(s + src[k * stride + j]);
    sums[j] = s;
  }
}

// Adds N neighbouring column sums per destination pixel, four 16-bit lanes
// to a 64-bit word (at most 64 x 255 per lane, so no carries), then divides
// each lane: ((2^24 / N^2 + 1) x (sum + N^2 / 2)) >> 24 is the mean with
// halves rounded up for every sum that can occur.
template <int N>
QV_INLINE void FinishBox(const std::uint16_t* __restrict sums, std::uint8_t* __restrict dst,
                         int dst_width) {
  constexpr std::uint32_t kMul = (1u << 24) / (N * N) + 1;
  constexpr std::uint32_t kHalf = N * N / 2;
  for (int x = 0; x < dst_width; ++x) {
    std::uint64_t s = 0;
    for (int k = 0; k < N; ++k) {
      std::uint64_t v;
      std::memcpy(&v, sums + 4 * (static_cast<std::int64_t>(N) * x + k), 8);
      s += v;
    }
    const auto c0 = static_cast<std::uint32_t>(s & 0xFFFF);
    const auto c1 = static_cast<std::uint32_t>((s >> 16) & 0xFFFF);
    const auto c2 = static_cast<std::uint32_t>((s >> 32) & 0xFFFF);
    const auto c3 = static_cast<std::uint32_t>(s >> 48);
    const std::uint32_t px = ((kMul * (c0 + kHalf)) >> 24) | (((kMul * (c1 + kHalf)) >> 24) << 8) |
                             (((kMul * (c2 + kHalf)) >> 24) << 16) |
                             (((kMul * (c3 + kHalf)) >> 24) << 24);
    std::memcpy(dst + 4 * static_cast<std::int64_t>(x), &px, 4);
  }
}

template <int N>
QV_INLINE void BoxNRow(const std::uint8_t* src, std::int64_t stride, std::uint16_t* sums,
                       std::uint8_t* dst, int dst_width) {
  SumRows<N>(src, stride, sums, 4 * static_cast<std::int64_t>(N) * dst_width);
  FinishBox<N>(sums, dst, dst_width);
}

// ---- general: horizontal pass ----

// Blocks of 8 destination pixels. Per tap, one permute picks each lane's
// source pixel out of the block's window; the bytes are widened to 16 bits by
// interleaving with zero (lanes 0, 1, 4, 5 of the permute land in the first
// half, 2, 3, 6, 7 in the second, which the plan's index order undoes).
template <int Regs, int Taps>
QV_INLINE void HorizontalBlocks(const std::uint8_t* __restrict src, int blocks,
                                const std::int32_t* __restrict base,
                                const std::uint32_t* __restrict index,
                                const std::uint16_t* __restrict high,
                                const std::uint16_t* __restrict low,
                                std::uint16_t* __restrict out) {
  constexpr V32u8 kZero = {};
  constexpr V32u8 kFirst = {0,  32, 1,  33, 2,  34, 3,  35, 4,  36, 5,  37, 6,  38, 7,  39,
                            16, 48, 17, 49, 18, 50, 19, 51, 20, 52, 21, 53, 22, 54, 23, 55};
  constexpr V32u8 kSecond = {8,  40, 9,  41, 10, 42, 11, 43, 12, 44, 13, 45, 14, 46, 15, 47,
                             24, 56, 25, 57, 26, 58, 27, 59, 28, 60, 29, 61, 30, 62, 31, 63};
  for (int b = 0; b < blocks; ++b) {
    const std::uint8_t* p = src + 4 * static_cast<std::int64_t>(base[b]);
    const V8u32 w0 = Load<V8u32>(p);
    const V8u32 w1 = Regs > 1 ? Load<V8u32>(p + 32) : V8u32{};
    const V8u32 w2 = Regs > 2 ? Load<V8u32>(p + 64) : V8u32{};
    const V8u32 w3 = Regs > 2 ? Load<V8u32>(p + 96) : V8u32{};
    const V8u32 first = Load<V8u32>(index + 8 * static_cast<std::int64_t>(b));
    const std::uint16_t* hb = high + static_cast<std::int64_t>(b) * Taps * 32;
    const std::uint16_t* lb = low + static_cast<std::int64_t>(b) * Taps * 32;
    V16u16 a0 = {};
    V16u16 a1 = {};
    V16u16 r0 = {};
    V16u16 r1 = {};
    for (int t = 0; t < Taps; ++t) {
      const V8u32 at = first + static_cast<std::uint32_t>(t);
      V8u32 px;
      if constexpr (Regs == 1) {
        px = __builtin_shuffle(w0, at);
      } else if constexpr (Regs == 2) {
        px = __builtin_shuffle(w0, w1, at);
      } else {
        const V8u32 lo = __builtin_shuffle(w0, w1, at);
        const V8u32 hi = __builtin_shuffle(w2, w3, at);
        px = at >= 16u ? hi : lo;
      }
      const V32u8 bytes = (V32u8)px;
      const V16u16 p0 = (V16u16)__builtin_shuffle(bytes, kZero, kFirst);
      const V16u16 p1 = (V16u16)__builtin_shuffle(bytes, kZero, kSecond);
      a0 += p0 * Load<V16u16>(hb + 32 * t);
      a1 += p1 * Load<V16u16>(hb + 32 * t + 16);
      r0 += p0 * Load<V16u16>(lb + 32 * t);
      r1 += p1 * Load<V16u16>(lb + 32 * t + 16);
    }
    std::uint16_t* o = out + 32 * static_cast<std::int64_t>(b);
    Store(o, a0 + ((r0 + 8) >> 4));
    Store(o + 16, a1 + ((r1 + 8) >> 4));
  }
}

// Per-pixel pass with the exact taps, in 32-bit sums: pixels after the last
// block, and every pixel when the taps are too wide for a window.
void HorizontalPlain(const Taps& taps, const std::uint8_t* __restrict src, int x0, int x1,
                     std::uint16_t* __restrict out) {
  for (int x = x0; x < x1; ++x) {
    const std::uint8_t* p = src + 4 * static_cast<std::int64_t>(taps.start[x]);
    const std::uint16_t* w = taps.w.data() + taps.off[x];
    std::uint32_t s0 = 8, s1 = 8, s2 = 8, s3 = 8;
    for (int t = 0; t < taps.n[x]; ++t) {
      const std::uint32_t wt = w[t];
      s0 += wt * p[4 * t];
      s1 += wt * p[4 * t + 1];
      s2 += wt * p[4 * t + 2];
      s3 += wt * p[4 * t + 3];
    }
    std::uint16_t* o = out + 4 * static_cast<std::int64_t>(x);
    o[0] = static_cast<std::uint16_t>(s0 >> 4);
    o[1] = static_cast<std::uint16_t>(s1 >> 4);
    o[2] = static_cast<std::uint16_t>(s2 >> 4);
    o[3] = static_cast<std::uint16_t>(s3 >> 4);
  }
}

// ---- general: vertical pass ----

template <int N>
QV_INLINE void VerticalFixed(const std::uint16_t* const* rows, const std::uint16_t* w,
                             std::int64_t len, std::uint8_t* __restrict dst) {
  const std::uint16_t* __restrict r[N];
  std::uint32_t wt[N];
  for (int t = 0; t < N; ++t) {
    r[t] = rows[t];
    wt[t] = w[t];
  }
  for (std::int64_t j = 0; j < len; ++j) {
    std::uint32_t s = 1u << 19;
    for (int t = 0; t < N; ++t) s += wt[t] * r[t][j];
    dst[j] = static_cast<std::uint8_t>(s >> 20);
  }
}

QV_INLINE void AccumulateRow(const std::uint16_t* __restrict row, std::uint32_t w, std::int64_t len,
                             std::uint32_t* __restrict acc) {
  for (std::int64_t j = 0; j < len; ++j) acc[j] += w * row[j];
}

QV_INLINE void FinishRow(const std::uint32_t* __restrict acc, std::int64_t len,
                         std::uint8_t* __restrict dst) {
  for (std::int64_t j = 0; j < len; ++j)
    dst[j] = static_cast<std::uint8_t>((acc[j] + (1u << 19)) >> 20);
}

// ---- one set of entry points per instruction-set level ----

using Box2Fn = void (*)(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, int);
using BoxNFn = void (*)(const std::uint8_t*, std::int64_t, std::uint16_t*, std::uint8_t*, int);
using BlocksFn = void (*)(const std::uint8_t*, int, const std::int32_t*, const std::uint32_t*,
                          const std::uint16_t*, const std::uint16_t*, std::uint16_t*);
using VerticalFn = void (*)(const std::uint16_t* const*, const std::uint16_t*, std::int64_t,
                            std::uint8_t*);
using AccumulateFn = void (*)(const std::uint16_t*, std::uint32_t, std::int64_t, std::uint32_t*);
using FinishFn = void (*)(const std::uint32_t*, std::int64_t, std::uint8_t*);

struct Kernels {
  Box2Fn box2 = nullptr;
  BoxNFn box_n[9] = {};         // by N, 3..8
  BlocksFn blocks[3][9] = {};   // by window (1, 2, 4 registers) and taps 1..8
  VerticalFn vertical[9] = {};  // by taps, 1..8
  AccumulateFn accumulate = nullptr;
  FinishFn finish = nullptr;
};

#define QV_LEVEL(level, target, has_blocks)                                                        \
  namespace level {                                                                                \
  target void Box2(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* d, int w) {         \
    Box2Row(a, b, d, w);                                                                           \
  }                                                                                                \
  template <int N>                                                                                 \
  target void BoxN(const std::uint8_t* src, std::int64_t stride, std::uint16_t* sums,              \
                   std::uint8_t* dst, int w) {                                                     \
    BoxNRow<N>(src, stride, sums, dst, w);                                                         \
  }                                                                                                \
  template <int R, int T>                                                                          \
  target void Blocks(const std::uint8_t* src, int blocks, const std::int32_t* base,                \
                     const std::uint32_t* index, const std::uint16_t* high,                        \
                     const std::uint16_t* low, std::uint16_t* out) {                               \
    HorizontalBlocks<R, T>(src, blocks, base, index, high, low, out);                              \
  }                                                                                                \
  template <int N>                                                                                 \
  target void Vertical(const std::uint16_t* const* rows, const std::uint16_t* w, std::int64_t len, \
                       std::uint8_t* dst) {                                                        \
    VerticalFixed<N>(rows, w, len, dst);                                                           \
  }                                                                                                \
  target void Accumulate(const std::uint16_t* row, std::uint32_t w, std::int64_t len,              \
                         std::uint32_t* acc) {                                                     \
    AccumulateRow(row, w, len, acc);                                                               \
  }                                                                                                \
  target void Finish(const std::uint32_t* acc, std::int64_t len, std::uint8_t* dst) {              \
    FinishRow(acc, len, dst);                                                                      \
  }                                                                                                \
  Kernels Table() {                                                                                \
    Kernels k;                                                                                     \
    k.box2 = &Box2;                                                                                \
    k.box_n[3] = &BoxN<3>;                                                                         \
    k.box_n[4] = &BoxN<4>;                                                                         \
    k.box_n[5] = &BoxN<5>;                                                                         \
    k.box_n[6] = &BoxN<6>;                                                                         \
    k.box_n[7] = &BoxN<7>;                                                                         \
    k.box_n[8] = &BoxN<8>;                                                                         \
    [&]<int... T>(std::integer_sequence<int, T...>) {                                              \
      if constexpr (has_blocks) {                                                                  \
        ((k.blocks[0][T + 1] = &Blocks<1, T + 1>), ...);                                           \
        ((k.blocks[1][T + 1] = &Blocks<2, T + 1>), ...);                                           \
        ((k.blocks[2][T + 1] = &Blocks<4, T + 1>), ...);                                           \
      }                                                                                            \
      ((k.vertical[T + 1] = &Vertical<T + 1>), ...);                                               \
    }                                                                                              \
    (std::make_integer_sequence<int, 8>{});                                                        \
    k.accumulate = &Accumulate;                                                                    \
    k.finish = &Finish;                                                                            \
    return k;                                                                                      \
  }                                                                                                \
  }  // namespace level

// Without AVX2 the window permutes have no instruction of their own and come
// out slower than the plain loop, so the baseline has no block kernels.
QV_LEVEL(baseline, , false)
#if QV_HAVE_LEVELS
QV_LEVEL(avx2, QV_TARGET_AVX2, true)
QV_LEVEL(avx512, QV_TARGET_AVX512, true)
#endif

const Kernels& KernelsFor(Isa isa) {
  static const Kernels kBaseline = baseline::Table();
#if QV_HAVE_LEVELS
  static const Kernels kAvx2 = avx2::Table();
  static const Kernels kAvx512 = avx512::Table();
  switch (isa) {
    case Isa::kAvx2:
      return kAvx2;
    case Isa::kAvx512:
      return kAvx512;
    case Isa::kBaseline:
      break;
  }
#else
  (void)isa;
#endif
  return kBaseline;
}

int WindowSlot(int regs) { return regs == 1 ? 0 : regs == 2 ? 1 : 2; }

}  // namespace

Isa BestIsa() {
  static const Isa best = [] {
#if QV_HAVE_LEVELS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("x86-64-v4")) return Isa::kAvx512;
    if (__builtin_cpu_supports("x86-64-v3")) return Isa::kAvx2;
#endif
    return Isa::kBaseline;
  }();
  return best;
}

std::vector<Isa> SupportedIsas() {
  std::vector<Isa> out = {Isa::kBaseline};
  if (BestIsa() == Isa::kAvx2 || BestIsa() == Isa::kAvx512) out.push_back(Isa::kAvx2);
  if (BestIsa() == Isa::kAvx512) out.push_back(Isa::kAvx512);
  return out;
}

void Box2(Isa isa, const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* dst,
          int dst_width) {
  KernelsFor(isa).box2(row0, row1, dst, dst_width);
}

void BoxN(Isa isa, int n, const std::uint8_t* src, std::int64_t stride, std::uint16_t* sums,
          std::uint8_t* dst, int dst_width) {
  if (n < 3 || n > 8) return;
  KernelsFor(isa).box_n[n](src, stride, sums, dst, dst_width);
}

void PlanHorizontal(const Taps& taps, int src_width, HorizontalPlan& plan) {
  plan.regs = 0;
  plan.taps = taps.max;
  plan.blocks = 0;
  const int dst_width = static_cast<int>(taps.start.size());
  const int blocks = dst_width / 8;
  if (blocks == 0 || taps.max < 1 || taps.max > 8) return;

  // How many blocks from the left fit a window of `regs` registers: the window
  // must hold every tap of the block and lie inside the source row. Near the
  // right edge the window is pulled back inside the row, which widens it, so
  // the last block or two may need the plain loop.
  auto leading = [&](int regs) {
    const int window = 8 * regs;
    if (src_width < window) return 0;
    for (int b = 0; b < blocks; ++b) {
      const int x0 = 8 * b;
      const std::int32_t first = *std::min_element(&taps.start[x0], &taps.start[x0] + 8);
      const std::int32_t base = std::min(first, src_width - window);
      for (int i = 0; i < 8; ++i) {
        if (taps.start[x0 + i] - base + taps.max > window) return b;
      }
    }
    return blocks;
  };
  // The narrowest window that serves all blocks but the edge; failing that,
  // the one that serves the most.
  int regs = 0;
  int covered = 0;
  for (int candidate : {1, 2, 4}) {
    const int n = leading(candidate);
    if (n >= blocks - 2 && n > 0) {
      regs = candidate;
      covered = n;
      break;
    }
    if (n > covered) {
      regs = candidate;
      covered = n;
    }
  }
  if (regs == 0) return;

  static constexpr int kLaneSlot[8] = {0, 1, 4, 5, 2, 3, 6, 7};
  const int m = taps.max;
  plan.regs = regs;
  plan.blocks = covered;
  plan.base.assign(covered, 0);
  plan.index.assign(static_cast<std::size_t>(covered) * 8, 0);
  plan.high.assign(static_cast<std::size_t>(covered) * m * 32, 0);
  plan.low.assign(static_cast<std::size_t>(covered) * m * 32, 0);
  for (int b = 0; b < covered; ++b) {
    const int x0 = 8 * b;
    const std::int32_t first = *std::min_element(&taps.start[x0], &taps.start[x0] + 8);
    const std::int32_t base = std::min(first, src_width - 8 * regs);
    plan.base[b] = base;
    for (int i = 0; i < 8; ++i) {
      const int x = x0 + i;
      plan.index[8 * static_cast<std::size_t>(b) + kLaneSlot[i]] =
          static_cast<std::uint32_t>(taps.start[x] - base);
      for (int t = 0; t < taps.n[x]; ++t) {
        const std::uint16_t w = taps.w[taps.off[x] + t];
        const std::size_t at = (static_cast<std::size_t>(b) * m + t) * 32 + 4 * i;
        for (int c = 0; c < 4; ++c) {
          plan.high[at + c] = static_cast<std::uint16_t>(w >> 4);
          plan.low[at + c] = static_cast<std::uint16_t>(w & 15);
        }
      }
    }
  }
}

void Horizontal(Isa isa, const HorizontalPlan& plan, const Taps& taps, const std::uint8_t* src,
                std::uint16_t* out, int dst_width) {
  int done = 0;
  const BlocksFn blocks =
      plan.regs != 0 ? KernelsFor(isa).blocks[WindowSlot(plan.regs)][plan.taps] : nullptr;
  if (blocks != nullptr) {
    blocks(src, plan.blocks, plan.base.data(), plan.index.data(), plan.high.data(), plan.low.data(),
           out);
    done = 8 * plan.blocks;
  }
  HorizontalPlain(taps, src, done, dst_width, out);
}

void Vertical(Isa isa, const std::uint16_t* const* rows, const std::uint16_t* w, int n,
              std::int64_t len, std::uint8_t* dst, std::uint32_t* acc) {
  const Kernels& k = KernelsFor(isa);
  if (n >= 1 && n <= 8) return k.vertical[n](rows, w, len, dst);
  std::fill(acc, acc + len, 0u);
  for (int t = 0; t < n; ++t) k.accumulate(rows[t], w[t], len, acc);
  k.finish(acc, len, dst);
}

}  // namespace qv::bgrascale::rows
