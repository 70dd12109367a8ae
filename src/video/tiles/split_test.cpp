#include "video/tiles/split.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "core/format.h"

namespace qv::tiles {
namespace {

TEST(SplitRectTest, CutsAcrossTheLongerSide) {
  const struct {
    Rect in, first, second;
  } kCases[] = {
      {{0, 0, 1280, 256}, {0, 0, 640, 256}, {640, 0, 640, 256}},
      {{64, 128, 100, 64}, {64, 128, 64, 64}, {128, 128, 36, 64}},
      {{0, 0, 64, 64}, {0, 0, 64, 32}, {0, 32, 64, 32}},
      {{5, 6, 9, 1}, {5, 6, 4, 1}, {9, 6, 5, 1}},
      {{0, 0, 1, 9}, {0, 0, 1, 4}, {0, 4, 1, 5}},
      {{0, 0, 700, 256}, {0, 0, 320, 256}, {320, 0, 380, 256}},
      {{0, 0, 127, 127}, {0, 0, 127, 64}, {0, 64, 127, 63}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Sprintf("%dx%d", c.in.w, c.in.h));
    const auto [first, second] = SplitRect(c.in);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
  }
}

// Answers with `size(rect)` bytes per rectangle and records what it was asked.
class FakeEncoder : public RectEncoder {
 public:
  explicit FakeEncoder(std::function<std::size_t(const Rect&)> size) : size_(std::move(size)) {}

  Result<std::span<const std::uint8_t>> EncodeRect(const Rect& rect) override {
    asked.push_back(rect);
    if (fail_at && asked.size() == *fail_at) return Fail(Error::New("broken"));
    bytes_.assign(size_(rect), static_cast<std::uint8_t>(asked.size()));
    return std::span<const std::uint8_t>(bytes_);
  }

  std::vector<Rect> asked;
  std::optional<std::size_t> fail_at;

 private:
  std::function<std::size_t(const Rect&)> size_;
  std::vector<std::uint8_t> bytes_;
};

std::vector<Rect> RectsOf(const std::vector<EncodedRect>& out) {
  std::vector<Rect> rects;
  for (const auto& e : out) rects.push_back(e.rect);
  return rects;
}

TEST(EncodeSplittingTest, SplitsOnlyWhatComesOutTooLarge) {
  const struct {
    const char* name;
    Rect in;
    std::size_t per_pixel_quarter;  // JPEG bytes = W x H x this / 4
    std::vector<Rect> want;
  } kCases[] = {
      {"fits: one JPEG", {0, 0, 1280, 256}, 0, {{0, 0, 1280, 256}}},
      {"1280 x 256 at 0.25 byte a pixel: two halves",
       {0, 0, 1280, 256},
       1,
       {{0, 0, 640, 256}, {640, 0, 640, 256}}},
      {"1280 x 256 at 0.5 byte a pixel: quarters, in order",
       {0, 0, 1280, 256},
       2,
       {{0, 0, 320, 256}, {320, 0, 320, 256}, {640, 0, 320, 256}, {960, 0, 320, 256}}},
      {"an 8 x 8 rectangle is kept whatever its size", {8, 8, 8, 8}, 1 << 20, {{8, 8, 8, 8}}},
      {"9 x 1 down to 4 x 1 and 5 x 1 and no further",
       {0, 0, 9, 1},
       1 << 20,
       {{0, 0, 4, 1}, {4, 0, 5, 1}}},
      {"16 x 16 down to four 8 x 8",
       {0, 0, 16, 16},
       1 << 20,
       {{0, 0, 8, 8}, {8, 0, 8, 8}, {0, 8, 8, 8}, {8, 8, 8, 8}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeEncoder enc([&](const Rect& r) {
      return static_cast<std::size_t>(r.w) * r.h * c.per_pixel_quarter / 4;
    });
    std::vector<EncodedRect> out;
    ASSERT_TRUE(EncodeSplitting(enc, c.in, out).has_value());
    EXPECT_EQ(RectsOf(out), c.want);
    for (const auto& e : out) {
      // Each part keeps a copy of its own bytes, not the encoder's buffer.
      EXPECT_EQ(e.data.size(),
                static_cast<std::size_t>(e.rect.w) * e.rect.h * c.per_pixel_quarter / 4);
    }
  }
}

TEST(EncodeSplittingTest, TheFirstErrorStops) {
  FakeEncoder enc([](const Rect&) { return std::size_t{100000}; });
  enc.fail_at = 3;  // the whole, its first half, then that half's first part
  std::vector<EncodedRect> out;
  auto r = EncodeSplitting(enc, {0, 0, 256, 64}, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "broken");
  EXPECT_EQ(enc.asked.size(), 3u);
}

}  // namespace
}  // namespace qv::tiles
