#include "video/tiles/pack.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/format.h"
#include "video/tiles/errors.h"

namespace qv::tiles {
namespace {

using Bytes = std::vector<std::uint8_t>;

EncodedRect PackedRect(int x, int y, int w, int h, std::size_t bytes, std::uint8_t fill = 0x5A) {
  return EncodedRect{{x, y, w, h}, Bytes(bytes, fill)};
}

// Rectangles per message and each message's flags byte.
struct Shape {
  std::vector<int> rects;
  std::vector<int> flags;

  friend bool operator==(const Shape&, const Shape&) = default;
};

Shape ShapeOf(const std::vector<Bytes>& messages) {
  Shape s;
  for (const Bytes& m : messages) {
    s.rects.push_back(m[14] | (m[15] << 8));
    s.flags.push_back(m[13]);
  }
  return s;
}

TEST(PackTest, WritesOneMessageByteForByte) {
  const std::vector<EncodedRect> rects = {PackedRect(64, 0, 36, 6, 3, 0xEE)};
  auto messages = Pack(0x00000102, 3, 100, 70, 1, 0x05, rects, 0, 0);
  ASSERT_TRUE(messages.has_value()) << messages.error().Text();
  ASSERT_EQ(messages->size(), 1u);
  const Bytes want = {
      0x14, 0x00,              // relay header: version 1, tile frame; not sealed
      0x02, 0x01, 0x00, 0x00,  // sequence 258
      0x03, 0x00,              // monitor 3
      0x64, 0x00, 0x46, 0x00,  // 100 x 70
      0x01,                    // format
      0x07,                    // caller's bits 0 and 2, and last
      0x01, 0x00,              // one rectangle
      0x40, 0x00, 0x00, 0x00, 0x24, 0x00, 0x06, 0x00,  // 64, 0, 36 x 6
      0x03, 0x00, 0x00, 0x00, 0xEE, 0xEE, 0xEE,        // 3 data bytes
  };
  EXPECT_EQ((*messages)[0], want);
}

TEST(PackTest, SplitsMessagesAtTheTargetAndSetsFlags) {
  const struct {
    const char* name;
    std::vector<std::size_t> sizes;
    std::uint8_t flags;
    int most, target;
    Shape want;
  } kCases[] = {
      {"one rectangle per message at a 16384 target",
       {10000, 10000, 10000},
       0x00,
       0,
       16384,
       {{1, 1, 1}, {0x00, 0x00, 0x02}}},
      {"first-only bit, every-message bits, caller's last bit ignored",
       {10000, 10000, 10000},
       0x07,
       0,
       16384,
       {{1, 1, 1}, {0x05, 0x04, 0x06}}},
      {"all in one below the target", {100, 200, 300}, 0x01, 0, 0, {{3}, {0x03}}},
      {"exactly at the target joins",
       {984, 1000},
       0x00,
       0,
       16 + 12 + 984 + 12 + 1000,
       {{2}, {0x02}}},
      {"one byte over the target starts a new message",
       {985, 1000},
       0x00,
       0,
       16 + 12 + 984 + 12 + 1000,
       {{1, 1}, {0x00, 0x02}}},
      {"a rectangle larger than the target goes alone",
       {100, 5000, 100},
       0x00,
       0,
       2000,
       {{1, 1, 1}, {0x00, 0x00, 0x02}}},
      {"target above the most means the most",
       {400, 400, 400},
       0x00,
       1000,
       5000,
       {{2, 1}, {0x00, 0x02}}},
      {"no rectangles: one empty message", {}, 0x05, 0, 0, {{0}, {0x07}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<EncodedRect> rects;
    for (std::size_t n : c.sizes) rects.push_back(PackedRect(0, 0, 8, 8, n));
    auto messages = Pack(1, 0, 64, 64, 1, c.flags, rects, c.most, c.target);
    ASSERT_TRUE(messages.has_value()) << messages.error().Text();
    EXPECT_EQ(ShapeOf(*messages), c.want);
    for (const Bytes& m : *messages) {
      EXPECT_EQ(m[0], 0x14);
      EXPECT_EQ(m[1], 0x00);
      EXPECT_LE(m.size(), static_cast<std::size_t>(c.most > 0 ? c.most : 65536));
    }
  }
}

TEST(PackTest, ARectangleMustFitOneMessage) {
  // 28 bytes of framing: 972 data bytes fit 1000, 973 do not.
  auto fits = Pack(1, 0, 64, 64, 1, 0, {PackedRect(0, 0, 8, 8, 972)}, 1000, 0);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->at(0).size(), 1000u);

  auto too_big =
      Pack(1, 0, 64, 64, 1, 0, {PackedRect(0, 0, 8, 8, 10), PackedRect(0, 0, 8, 8, 973)}, 1000, 0);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_TRUE(Is(too_big.error(), ErrRectTooLarge()));
  EXPECT_EQ(too_big.error().Text(), "tiles: rectangle does not fit one relay message");

  // A most above 65536 is cut to 65536.
  auto cut = Pack(1, 0, 64, 64, 1, 0, {PackedRect(0, 0, 8, 8, 65536 - 27)}, 1 << 20, 0);
  EXPECT_FALSE(cut.has_value());
  auto whole = Pack(1, 0, 64, 64, 1, 0, {PackedRect(0, 0, 8, 8, 65536 - 28)}, 1 << 20, 0);
  EXPECT_TRUE(whole.has_value());
}

}  // namespace
}  // namespace qv::tiles
