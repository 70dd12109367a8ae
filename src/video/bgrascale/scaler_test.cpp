#include "video/bgrascale/scaler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/format.h"

// Allocations made by this test binary so far (allocation_counter_test.cpp).
long AllocationCount();

namespace qv::bgrascale {
namespace {

// ---- An image with its own stride, and a straightforward reference of each
// path's formula, written from the definition rather than from the scaler. ----

struct Image {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<std::uint8_t> bytes;

  std::uint8_t At(int x, int y, int c) const {
    return bytes[static_cast<std::size_t>(y) * stride + 4 * x + c];
  }
  std::uint8_t& At(int x, int y, int c) {
    return bytes[static_cast<std::size_t>(y) * stride + 4 * x + c];
  }
};

// A width x height image whose rows are `pad` bytes longer than the pixels,
// filled with random bytes (the padding too).
Image RandomImage(int width, int height, int pad, std::uint32_t seed) {
  Image img{width, height, 4 * width + pad, {}};
  img.bytes.resize(static_cast<std::size_t>(img.stride) * (height - 1) + 4 * width);
  std::mt19937 rng(seed);
  for (auto& b : img.bytes) b = static_cast<std::uint8_t>(rng());
  return img;
}

// A destination filled with 0xA5 everywhere, padding included.
Image BlankImage(int width, int height, int pad) {
  Image img{width, height, 4 * width + pad, {}};
  img.bytes.assign(static_cast<std::size_t>(img.stride) * (height - 1) + 4 * width, 0xA5);
  return img;
}

Image RefBox(const Image& src, int n, int dw, int dh) {
  Image out = BlankImage(dw, dh, 0);
  for (int y = 0; y < dh; ++y) {
    for (int x = 0; x < dw; ++x) {
      for (int c = 0; c < 4; ++c) {
        int sum = 0;
        for (int j = 0; j < n; ++j) {
          for (int i = 0; i < n; ++i) sum += src.At(n * x + i, n * y + j, c);
        }
        out.At(x, y, c) = static_cast<std::uint8_t>((sum + n * n / 2) / (n * n));
      }
    }
  }
  return out;
}

struct RefTap {
  int start = 0;
  std::vector<int> w;
};

// The taps of one axis, literally as defined: every candidate weight first,
// then the trimming loops one element at a time.
std::vector<RefTap> RefTaps(int S, int D, bool area) {
  const double f = static_cast<double>(S) / D;
  std::vector<RefTap> taps(D);
  for (int i = 0; i < D; ++i) {
    std::vector<double> ws;
    long j = 0;
    if (area) {
      const long lo = static_cast<long>(std::floor(i * f));
      const long hi = static_cast<long>(std::ceil((i + 1) * f));
      for (long k = lo; k <= std::max(hi - 1, lo); ++k) {
        ws.push_back(std::max(0.0, std::min((i + 1) * f, k + 1.0) - std::max(i * f, double(k))));
      }
      j = lo;
    } else {
      const double s = std::max(f, 1.0);
      const double c = (i + 0.5) * f;
      j = static_cast<long>(std::floor(c - s));
      for (long k = j; k <= static_cast<long>(std::ceil(c + s)) - 1; ++k) {
        ws.push_back(std::max(0.0, 1 - std::abs(k + 0.5 - c) / s));
      }
    }
    while (j < 0 && ws.size() > 1) {
      ws.erase(ws.begin());
      ++j;
    }
    while (j + static_cast<long>(ws.size()) > S && ws.size() > 1) ws.pop_back();
    long start = std::clamp(j, 0L, static_cast<long>(S - 1));
    while (ws.size() > 1 && ws.front() <= 0) {
      ws.erase(ws.begin());
      ++start;
    }
    while (ws.size() > 1 && ws.back() <= 0) ws.pop_back();
    double sum = 0;
    for (double w : ws) sum += w;
    if (sum <= 0) {
      ws = {1.0};
      sum = 1.0;
    }
    RefTap& tap = taps[i];
    tap.start = static_cast<int>(start);
    int total = 0;
    std::size_t largest = 0;
    for (std::size_t k = 0; k < ws.size(); ++k) {
      tap.w.push_back(static_cast<int>(std::round(ws[k] / sum * 4096)));
      total += tap.w.back();
      if (tap.w[k] > tap.w[largest]) largest = k;
    }
    tap.w[largest] += 4096 - total;
    EXPECT_GE(tap.w[largest], 0) << "geometry outside the reference's range";
  }
  return taps;
}

Image RefGeneral(const Image& src, int dw, int dh, bool area) {
  const auto tx = RefTaps(src.width, dw, area);
  const auto ty = RefTaps(src.height, dh, area);
  // Horizontal pass of every source row, then the vertical pass.
  std::vector<std::vector<int>> h(src.height, std::vector<int>(4 * dw));
  for (int r = 0; r < src.height; ++r) {
    for (int x = 0; x < dw; ++x) {
      for (int c = 0; c < 4; ++c) {
        long sum = 0;
        for (std::size_t t = 0; t < tx[x].w.size(); ++t) {
          sum += static_cast<long>(tx[x].w[t]) * src.At(tx[x].start + static_cast<int>(t), r, c);
        }
        h[r][4 * x + c] = static_cast<int>((sum + 8) >> 4);
      }
    }
  }
  Image out = BlankImage(dw, dh, 0);
  for (int y = 0; y < dh; ++y) {
    for (int j = 0; j < 4 * dw; ++j) {
      long sum = 0;
      for (std::size_t t = 0; t < ty[y].w.size(); ++t) {
        sum += static_cast<long>(ty[y].w[t]) * h[ty[y].start + t][j];
      }
      out.bytes[static_cast<std::size_t>(y) * 4 * dw + j] =
          static_cast<std::uint8_t>((sum + (1 << 19)) >> 20);
    }
  }
  return out;
}

Image Reference(Path path, const Image& src, int dw, int dh, bool area) {
  switch (path) {
    case Path::kCopy:
      return RefBox(src, 1, dw, dh);
    case Path::kBox2:
    case Path::kBoxN:
      return RefBox(src, src.width / dw, dw, dh);
    default:
      return RefGeneral(src, dw, dh, area);
  }
}

bool ScaleInto(Scaler& scaler, Image& dst, const Image& src) {
  return scaler.Scale(dst.bytes, dst.stride, dst.width, dst.height, src.bytes, src.stride,
                      src.width, src.height);
}

// Compares the pixels of dst with want and checks that dst's row padding
// still holds the fill byte.
void ExpectPixels(const Image& dst, const Image& want) {
  int bad = 0;
  for (int y = 0; y < dst.height; ++y) {
    for (int x = 0; x < dst.width; ++x) {
      for (int c = 0; c < 4; ++c) {
        if (dst.At(x, y, c) != want.At(x, y, c) && ++bad <= 5) {
          ADD_FAILURE() << "pixel " << x << "," << y << " byte " << c << ": got "
                        << int(dst.At(x, y, c)) << " want " << int(want.At(x, y, c));
        }
      }
    }
    if (y + 1 < dst.height) {
      for (int k = 4 * dst.width; k < dst.stride; ++k) {
        if (dst.bytes[static_cast<std::size_t>(y) * dst.stride + k] != 0xA5 && ++bad <= 5) {
          ADD_FAILURE() << "row " << y << " padding written";
        }
      }
    }
  }
  EXPECT_EQ(bad, 0);
}

TEST(PathForTest, PicksTheCheapestExactPath) {
  const struct {
    int sw, sh, dw, dh;
    Path want;
  } kCases[] = {
      {1920, 1080, 960, 540, Path::kBox2},
      {1920, 1080, 640, 360, Path::kBoxN},
      {3840, 2160, 480, 270, Path::kBoxN},     // factor 8
      {3840, 2160, 384, 216, Path::kGeneral},  // factor 10
      {1920, 1080, 1280, 720, Path::kGeneral},
      {1920, 1080, 1920, 540, Path::kGeneral},  // factors 1 and 2
      {1920, 1080, 1920, 1080, Path::kCopy},
      {1, 1, 1, 1, Path::kCopy},
      {1, 1, 3, 3, Path::kGeneral},  // enlargement
      {6, 4, 2, 2, Path::kGeneral},  // factors 3 and 2
      {7, 7, 3, 3, Path::kGeneral},  // not a multiple
      {2, 2, 1, 1, Path::kBox2},
      {0, 1080, 960, 540, Path::kInvalid},
      {1920, -1, 960, 540, Path::kInvalid},
      {1920, 1080, 0, 540, Path::kInvalid},
      {1920, 1080, 960, -540, Path::kInvalid},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Sprintf("%dx%d->%dx%d", c.sw, c.sh, c.dw, c.dh));
    EXPECT_EQ(PathFor(c.sw, c.sh, c.dw, c.dh), c.want);
  }
}

TEST(PathForTest, NoBoxTurnsBoxesIntoTheGeneralPath) {
  Scaler scaler;
  scaler.set_no_box(true);
  EXPECT_EQ(scaler.PathFor(1920, 1080, 960, 540), Path::kGeneral);
  EXPECT_EQ(scaler.PathFor(3840, 2160, 480, 270), Path::kGeneral);
  EXPECT_EQ(scaler.PathFor(1920, 1080, 1920, 1080), Path::kCopy);
  EXPECT_EQ(scaler.PathFor(0, 1, 1, 1), Path::kInvalid);
  scaler.set_no_box(false);
  EXPECT_EQ(scaler.PathFor(1920, 1080, 960, 540), Path::kBox2);
}

TEST(PathForTest, PrintsItsText) {
  EXPECT_EQ(Sprintf("path=%s %v %s %s %s", Path::kBoxN, Path::kBox2, Path::kGeneral, Path::kCopy,
                    Path::kInvalid),
            "path=boxN box2 general copy invalid");
}

struct ScaleCase {
  const char* name;
  int sw, sh, dw, dh;
  Path path;
  Kernel kernel = Kernel::kTriangle;
  bool no_box = false;
};

void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.name; }

class ScaleMatchesReference : public testing::TestWithParam<ScaleCase> {};

TEST_P(ScaleMatchesReference, Exactly) {
  const ScaleCase& c = GetParam();
  const Image src = RandomImage(c.sw, c.sh, 12, static_cast<std::uint32_t>(c.sw * 7919 + c.dh));
  Scaler scaler;
  scaler.set_kernel(c.kernel);
  scaler.set_no_box(c.no_box);
  scaler.set_workers(8);
  ASSERT_EQ(scaler.PathFor(c.sw, c.sh, c.dw, c.dh), c.path);
  const Image want = Reference(c.path, src, c.dw, c.dh, c.kernel == Kernel::kArea);

  Image dst = BlankImage(c.dw, c.dh, 8);
  ASSERT_TRUE(ScaleInto(scaler, dst, src));
  ExpectPixels(dst, want);

  // Again on the same scaler (cached taps, reused scratch), then with one band.
  dst = BlankImage(c.dw, c.dh, 8);
  ASSERT_TRUE(ScaleInto(scaler, dst, src));
  ExpectPixels(dst, want);
  scaler.set_workers(1);
  dst = BlankImage(c.dw, c.dh, 8);
  ASSERT_TRUE(ScaleInto(scaler, dst, src));
  ExpectPixels(dst, want);
}

const ScaleCase kScaleCases[] = {
    {"copy", 37, 5, 37, 5, Path::kCopy},
    {"copy_one_pixel", 1, 1, 1, 1, Path::kCopy},
    {"box2", 64, 258, 32, 129, Path::kBox2},
    {"box2_odd_destination", 18, 6, 9, 3, Path::kBox2},
    {"box2_one_pixel", 2, 2, 1, 1, Path::kBox2},
    {"box3", 33, 390, 11, 130, Path::kBoxN},
    {"box4_one_pixel", 4, 4, 1, 1, Path::kBoxN},
    {"box5", 25, 10, 5, 2, Path::kBoxN},
    {"box6", 42, 12, 7, 2, Path::kBoxN},
    {"box7", 21, 14, 3, 2, Path::kBoxN},
    {"box8", 72, 1040, 9, 130, Path::kBoxN},
    {"box2_as_general", 64, 258, 32, 129, Path::kGeneral, Kernel::kTriangle, true},
    {"box3_as_general_area", 66, 9, 22, 3, Path::kGeneral, Kernel::kArea, true},
    {"factor_1_5", 150, 300, 100, 200, Path::kGeneral},
    {"factor_1_5_area", 150, 30, 100, 20, Path::kGeneral, Kernel::kArea},
    {"enlarge_odd", 13, 7, 41, 29, Path::kGeneral},
    {"enlarge_area", 13, 7, 41, 29, Path::kGeneral, Kernel::kArea},
    {"enlarge_wide_window", 100, 3, 113, 5, Path::kGeneral},
    {"factor_2_5", 250, 25, 100, 10, Path::kGeneral},
    {"factor_3_5", 350, 14, 100, 4, Path::kGeneral},
    {"factor_10", 400, 40, 40, 4, Path::kGeneral},
    {"factor_10_area", 400, 40, 40, 4, Path::kGeneral, Kernel::kArea},
    {"mixed_axes", 101, 333, 67, 130, Path::kGeneral},
    {"one_pixel_source", 1, 1, 9, 70, Path::kGeneral},
    {"one_pixel_destination", 37, 29, 1, 1, Path::kGeneral},
    {"one_row", 97, 1, 31, 1, Path::kGeneral},
    {"one_column", 1, 97, 1, 31, Path::kGeneral},
    {"to_few_columns", 300, 7, 5, 3, Path::kGeneral, Kernel::kArea},
    {"odd_kernel_value_is_triangle", 30, 20, 20, 13, Path::kGeneral, static_cast<Kernel>(7)},
};

INSTANTIATE_TEST_SUITE_P(Paths, ScaleMatchesReference, testing::ValuesIn(kScaleCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScaleTest, RefusesBadGeometryAndWritesNothing) {
  const Image src = RandomImage(8, 6, 0, 1);
  const struct {
    const char* name;
    int dst_stride_delta, dst_short, src_stride_delta, src_short;
    int sw, sh, dw, dh;
  } kCases[] = {
      {"source width 0", 0, 0, 0, 0, 0, 6, 4, 3},
      {"source height -1", 0, 0, 0, 0, 8, -1, 4, 3},
      {"destination width 0", 0, 0, 0, 0, 8, 6, 0, 3},
      {"destination height 0", 0, 0, 0, 0, 8, 6, 4, 0},
      {"source stride 4w-1", 0, 0, -1, 0, 8, 6, 4, 3},
      {"destination stride 4w-1", -1, 0, 0, 0, 8, 6, 4, 3},
      {"source one byte short", 0, 0, 0, 1, 8, 6, 4, 3},
      {"destination one byte short", 0, 1, 0, 0, 8, 6, 4, 3},
      {"copy with source one byte short", 0, 0, 0, 1, 8, 6, 8, 6},
      {"general with destination one byte short", 0, 1, 0, 0, 8, 6, 5, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Scaler scaler;
    const int dw = std::max(c.dw, 1);
    const int dh = std::max(c.dh, 1);
    std::vector<std::uint8_t> dst(static_cast<std::size_t>(4 * dw * dh - c.dst_short), 0xA5);
    const std::span<const std::uint8_t> in(src.bytes.data(), src.bytes.size() - c.src_short);
    EXPECT_FALSE(scaler.Scale(dst, 4 * dw + c.dst_stride_delta, c.dw, c.dh, in,
                              4 * 8 + c.src_stride_delta, c.sw, c.sh));
    EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](auto b) { return b == 0xA5; }));
  }
}

TEST(ScaleTest, HugeStridesDoNotOverflowTheBoundsCheck) {
  Scaler scaler;
  std::vector<std::uint8_t> dst(16, 0xA5);
  const std::vector<std::uint8_t> src(64, 1);
  // stride x (height - 1) is far beyond the buffer; a 32-bit product would wrap.
  EXPECT_FALSE(scaler.Scale(dst, 8, 2, 2, src, 0x7fffffff, 4, 0x7fffffff));
  EXPECT_FALSE(scaler.Scale(dst, 0x40000000, 2, 5, src, 16, 4, 4));
}

TEST(ScaleTest, OnePixelFillsAnEnlargement) {
  Scaler scaler;
  const std::vector<std::uint8_t> src = {10, 20, 30, 40};
  std::vector<std::uint8_t> dst(9 * 4);
  ASSERT_TRUE(scaler.Scale(dst, 12, 3, 3, src, 4, 1, 1));
  for (int p = 0; p < 9; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(std::vector<std::uint8_t>(dst.begin() + 4 * p, dst.begin() + 4 * p + 4), src);
  }
}

TEST(ScaleTest, TriangleEnlargementIsBilinear) {
  Scaler scaler;
  const std::vector<std::uint8_t> src = {0, 0, 0, 0, 255, 255, 255, 255};
  std::vector<std::uint8_t> dst(16);
  ASSERT_TRUE(scaler.Scale(dst, 16, 4, 1, src, 8, 2, 1));
  const std::uint8_t want[4] = {0, 64, 191, 255};
  for (int x = 0; x < 4; ++x) {
    for (int c = 0; c < 4; ++c) EXPECT_EQ(dst[4 * x + c], want[x]) << x << "," << c;
  }
}

TEST(ScaleTest, ExtremeReductionsKeepAFlatImageFlat) {
  // From about 90 source pixels per destination pixel on, rounding each
  // weight to 1/4096 can overshoot the total by more than the largest weight
  // holds (300 to 1: 300 weights of 4096 / 300 = 13.65 round to 14, 104 too
  // many); the weights must still add up to 4096 without wrapping.
  const struct {
    const char* name;
    int sw, dw;
    Kernel kernel;
  } kCases[] = {
      {"area 300 to 1", 300, 1, Kernel::kArea},
      {"area 5000 to 1", 5000, 1, Kernel::kArea},
      {"area 1920 to 16", 1920, 16, Kernel::kArea},
      {"triangle 5000 to 1", 5000, 1, Kernel::kTriangle},
      {"triangle 1920 to 16", 1920, 16, Kernel::kTriangle},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Taps taps;
    ASSERT_TRUE(BuildTaps(c.sw, c.dw, c.kernel, taps));
    for (int i = 0; i < c.dw; ++i) {
      int sum = 0;
      for (int t = 0; t < taps.n[i]; ++t) sum += taps.w[taps.off[i] + t];
      EXPECT_EQ(sum, 4096) << i;
    }
    Scaler scaler;
    scaler.set_kernel(c.kernel);
    const std::vector<std::uint8_t> src(static_cast<std::size_t>(c.sw) * 2 * 4, 100);
    std::vector<std::uint8_t> dst(static_cast<std::size_t>(c.dw) * 4);
    ASSERT_TRUE(scaler.Scale(dst, c.dw * 4, c.dw, 1, src, c.sw * 4, c.sw, 2));
    EXPECT_EQ(dst, std::vector<std::uint8_t>(dst.size(), 100));
  }
}

TEST(ScaleTest, AFrameOfTheSameGeometryAllocatesNothing) {
  const struct {
    const char* name;
    int sw, sh, dw, dh;
  } kCases[] = {
      {"general", 600, 512, 400, 341},
      {"box2", 600, 512, 300, 256},
      {"boxN", 600, 513, 200, 171},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Scaler scaler;
    scaler.set_workers(4);
    const Image src = RandomImage(c.sw, c.sh, 0, 3);
    Image dst = BlankImage(c.dw, c.dh, 0);
    ASSERT_TRUE(ScaleInto(scaler, dst, src));
    const long before = AllocationCount();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ScaleInto(scaler, dst, src));
    EXPECT_EQ(AllocationCount() - before, 0);
  }
}

TEST(BandsTest, SplitsByRowsWorkersAndTheCap) {
  Scaler scaler;
  const struct {
    int workers;
    int rows;
    int want;
  } kCases[] = {
      {8, 63, 1},   {8, 64, 1},    {8, 128, 2},   {2, 1080, 2},
      {1, 1080, 1}, {16, 4320, 8}, {16, 1080, 8}, {3, 191, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Sprintf("workers=%d rows=%d", c.workers, c.rows));
    scaler.set_workers(c.workers);
    EXPECT_EQ(scaler.BandsFor(c.rows), c.want);
  }
  scaler.set_workers(0);
  EXPECT_GE(scaler.BandsFor(1080), 1);
  EXPECT_LE(scaler.BandsFor(1080), 8);
  EXPECT_EQ(scaler.BandsFor(63), 1);
}

TEST(BandsTest, EveryBandCountGivesTheSameImage) {
  const Image src = RandomImage(300, 1100, 4, 9);
  Image want;
  for (int workers = 1; workers <= 8; ++workers) {
    SCOPED_TRACE(workers);
    Scaler scaler;
    scaler.set_workers(workers);
    Image dst = BlankImage(200, 733, 4);
    ASSERT_TRUE(ScaleInto(scaler, dst, src));
    if (workers == 1) {
      want = dst;
    } else {
      EXPECT_TRUE(dst.bytes == want.bytes);
    }
  }
}

}  // namespace
}  // namespace qv::bgrascale
