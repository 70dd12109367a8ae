#include "platform/capture/cursor_blend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

namespace qv::platform {
namespace {

std::vector<std::uint8_t> Solid(int w, int h, std::uint32_t bgra) {
  std::vector<std::uint8_t> frame(std::size_t{4} * w * h);
  for (std::size_t i = 0; i < frame.size(); i += 4) std::memcpy(&frame[i], &bgra, 4);
  return frame;
}

std::uint32_t Pixel(const std::vector<std::uint8_t>& frame, int w, int x, int y) {
  std::uint32_t p;
  std::memcpy(&p, &frame[(std::size_t{4} * (y * w + x))], 4);
  return p;
}

TEST(CursorBlendTest, BlendsPremultipliedOver) {
  const struct {
    const char* name;
    std::uint32_t cursor;  // premultiplied ARGB
    std::uint32_t want;    // BGRA read as little-endian word
  } kCases[] = {
      {"opaque replaces", 0xFF102030, 0xFF102030},
      {"transparent keeps", 0x00000000, 0xFF808080},
      {"half black darkens", 0x80000000, 0xFF404040},
      {"half white lightens", 0x80808080, 0xFFC0C0C0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto frame = Solid(3, 3, 0xFF808080);
    const std::uint32_t argb[] = {c.cursor};
    BlendCursor(frame, 3, 3, CursorImage{1, 1, argb}, 1, 1);
    EXPECT_EQ(Pixel(frame, 3, 1, 1), c.want);
    EXPECT_EQ(Pixel(frame, 3, 0, 0), 0xFF808080u) << "touched a pixel outside the cursor";
  }
}

TEST(CursorBlendTest, ClipsAtEveryEdge) {
  const std::vector<std::uint32_t> argb(4 * 4, 0xFFFFFFFF);
  const struct {
    const char* name;
    int x, y;
    int want_white;
  } kCases[] = {
      {"inside", 1, 1, 16},
      {"hanging left and up", -2, -3, 2},
      {"hanging right and down", 6, 7, 2},
      {"wholly outside", 8, 0, 0},
      {"far outside without overflow", std::numeric_limits<int>::max() - 1,
       std::numeric_limits<int>::min(), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto frame = Solid(8, 8, 0xFF000000);
    BlendCursor(frame, 8, 8, CursorImage{4, 4, argb}, c.x, c.y);
    int white = 0;
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) white += Pixel(frame, 8, x, y) == 0xFFFFFFFFu;
    }
    EXPECT_EQ(white, c.want_white);
  }
}

TEST(CursorBlendTest, RefusesShortImages) {
  auto frame = Solid(2, 2, 0xFF000000);
  const std::uint32_t argb[] = {0xFFFFFFFF};
  BlendCursor(frame, 2, 2, CursorImage{2, 2, argb}, 0, 0);  // claims 4 pixels, has 1
  BlendCursor(frame, 4, 4, CursorImage{1, 1, argb}, 0, 0);  // frame smaller than claimed
  EXPECT_EQ(frame, Solid(2, 2, 0xFF000000));
}

}  // namespace
}  // namespace qv::platform
