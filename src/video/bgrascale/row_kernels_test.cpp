#include "video/bgrascale/row_kernels.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/format.h"

namespace qv::bgrascale::rows {
namespace {

const char* IsaName(Isa isa) {
  switch (isa) {
    case Isa::kBaseline:
      return "baseline";
    case Isa::kAvx2:
      return "avx2";
    case Isa::kAvx512:
      return "avx512";
  }
  return "?";
}

// Random bytes, or every byte 255 (the largest sums) when fill is 255.
std::vector<std::uint8_t> Bytes(std::size_t n, int fill, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(fill >= 0 ? fill : rng());
  return out;
}

TEST(BoxRowTest, EveryLevelAveragesExactly) {
  for (Isa isa : SupportedIsas()) {
    SCOPED_TRACE(IsaName(isa));
    for (int fill : {255, -1}) {
      for (int n = 2; n <= 8; ++n) {
        SCOPED_TRACE(n);
        const int dw = 37;  // not a multiple of any vector width
        const std::int64_t stride = 4 * n * dw + 12;
        const auto src = Bytes(static_cast<std::size_t>(stride) * n, fill, 11 + n);
        std::vector<std::uint8_t> dst(4 * dw + 4, 0xA5);
        std::vector<std::uint16_t> sums(4 * n * dw);
        if (n == 2) {
          Box2(isa, src.data(), src.data() + stride, dst.data(), dw);
        } else {
          BoxN(isa, n, src.data(), stride, sums.data(), dst.data(), dw);
        }
        for (int x = 0; x < dw; ++x) {
          for (int c = 0; c < 4; ++c) {
            int sum = 0;
            for (int j = 0; j < n; ++j) {
              for (int i = 0; i < n; ++i) sum += src[j * stride + 4 * (n * x + i) + c];
            }
            ASSERT_EQ(dst[4 * x + c], (sum + n * n / 2) / (n * n)) << x << "," << c;
          }
        }
        EXPECT_EQ(dst[4 * dw], 0xA5) << "wrote past the row";
      }
    }
  }
}

// The horizontal pass straight from the taps: (sum of w x byte + 8) >> 4.
std::vector<std::uint16_t> PlainPass(const Taps& taps, const std::vector<std::uint8_t>& row) {
  const int dw = static_cast<int>(taps.start.size());
  std::vector<std::uint16_t> out(4 * dw);
  for (int x = 0; x < dw; ++x) {
    for (int c = 0; c < 4; ++c) {
      std::uint32_t sum = 8;
      for (int t = 0; t < taps.n[x]; ++t) {
        sum += taps.w[taps.off[x] + t] * row[4 * (taps.start[x] + t) + c];
      }
      out[4 * x + c] = static_cast<std::uint16_t>(sum >> 4);
    }
  }
  return out;
}

TEST(HorizontalTest, EveryWindowSizeMatchesThePlainSums) {
  const struct {
    int sw, dw;
    Kernel kernel;
    int want_regs;  // 0: plain loop only
  } kCases[] = {
      {13, 41, Kernel::kTriangle, 1},    // enlargement, narrow window
      {100, 113, Kernel::kTriangle, 2},  // slight enlargement
      {1920, 1280, Kernel::kTriangle, 2}, {1920, 1280, Kernel::kArea, 2},
      {250, 100, Kernel::kTriangle, 4},   {1920, 800, Kernel::kArea, 4},
      {400, 40, Kernel::kTriangle, 0},  // 21 taps
      {7, 3, Kernel::kTriangle, 0},     // narrower than one window
      {20, 7, Kernel::kTriangle, 0},    // fewer than 8 destination pixels
      {1027, 1021, Kernel::kTriangle, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Sprintf("%d->%d kernel %d", c.sw, c.dw, static_cast<int>(c.kernel)));
    Taps taps;
    ASSERT_TRUE(BuildTaps(c.sw, c.dw, c.kernel, taps));
    HorizontalPlan plan;
    PlanHorizontal(taps, c.sw, plan);
    EXPECT_EQ(plan.regs, c.want_regs);
    // Only blocks at the right edge may be left to the plain loop.
    if (c.want_regs != 0) {
      EXPECT_GE(plan.blocks, c.dw / 8 - 2);
    }

    // Extreme bytes find overflow in the 16-bit lanes; random ones find
    // mixed-up lanes.
    for (Isa isa : SupportedIsas()) {
      SCOPED_TRACE(IsaName(isa));
      for (int fill : {255, -1}) {
        const auto row = Bytes(4 * c.sw, fill, c.sw + c.dw);
        std::vector<std::uint16_t> out(4 * c.dw, 0xFFFF);
        Horizontal(isa, plan, taps, row.data(), out.data(), c.dw);
        EXPECT_EQ(out, PlainPass(taps, row));
      }
    }
  }
}

TEST(VerticalTest, MatchesThePlainSumsForEveryTapCount) {
  const int len = 37;
  std::mt19937 rng(5);
  for (Isa isa : SupportedIsas()) {
    SCOPED_TRACE(IsaName(isa));
    for (int n = 1; n <= 12; ++n) {
      SCOPED_TRACE(n);
      std::vector<std::vector<std::uint16_t>> rows(n, std::vector<std::uint16_t>(len));
      std::vector<const std::uint16_t*> ptrs;
      for (auto& r : rows) {
        for (auto& v : r) v = static_cast<std::uint16_t>(rng() % 65281);
        ptrs.push_back(r.data());
      }
      // Weights adding up to 4096, the largest row value in row 0.
      std::vector<std::uint16_t> w(n, static_cast<std::uint16_t>(4096 / n));
      w[0] = static_cast<std::uint16_t>(w[0] + 4096 % n);
      rows[0][0] = 65280;
      std::vector<std::uint8_t> dst(len);
      std::vector<std::uint32_t> acc(len);
      Vertical(isa, ptrs.data(), w.data(), n, len, dst.data(), acc.data());
      for (int j = 0; j < len; ++j) {
        std::uint32_t sum = 1u << 19;
        for (int t = 0; t < n; ++t) sum += w[t] * rows[t][j];
        EXPECT_EQ(dst[j], sum >> 20) << j;
      }
    }
  }
}

TEST(IsaTest, BaselineIsAlwaysThereAndTheBestIsLast) {
  const auto isas = SupportedIsas();
  ASSERT_FALSE(isas.empty());
  EXPECT_EQ(isas.front(), Isa::kBaseline);
  EXPECT_EQ(isas.back(), BestIsa());
}

}  // namespace
}  // namespace qv::bgrascale::rows
