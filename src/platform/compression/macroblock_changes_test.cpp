#include "platform/compression/macroblock_changes.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::platform {
namespace {

// A padded I420 frame the test paints.
struct PaddedI420 {
  int w, h, sy, suv;
  std::vector<std::uint8_t> y, u, v;
  PaddedI420(int width, int height)
      : w(width),
        h(height),
        sy(width + 8),
        suv((width + 1) / 2 + 4),
        y(static_cast<std::size_t>(sy) * height, 16),
        u(static_cast<std::size_t>(suv) * ((height + 1) / 2), 128),
        v(u.size(), 128) {}
  I420View View() const { return {y.data(), u.data(), v.data(), sy, suv, w, h}; }
};

std::vector<std::uint8_t> ConstantFlags(MacroblockChanges& c, const PaddedI420& f) {
  auto s = c.Update(f.View(), 1);
  return {s.begin(), s.end()};
}

TEST(MacroblockChangesTest, MarksExactlyTheUnchangedMacroblocks) {
  // 40x24: 3x2 macroblocks, the right column and the bottom row partial.
  const struct {
    const char* name;
    void (*paint)(PaddedI420&);
    std::vector<std::uint8_t> want;
  } kCases[] = {
      {"nothing changed", [](PaddedI420&) {}, {1, 1, 1, 1, 1, 1}},
      {"one luma sample", [](PaddedI420& f) { f.y[5 * f.sy + 17] = 200; }, {1, 0, 1, 1, 1, 1}},
      {"the last luma sample of a partial macroblock",
       [](PaddedI420& f) { f.y[23 * f.sy + 39] = 1; },
       {1, 1, 1, 1, 1, 0}},
      {"one chroma sample", [](PaddedI420& f) { f.v[9 * f.suv + 2] = 7; }, {1, 1, 1, 0, 1, 1}},
      {"row padding is not picture",
       [](PaddedI420& f) { f.y[3 * f.sy + 44] = 99; },
       {1, 1, 1, 1, 1, 1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MacroblockChanges changes;
    PaddedI420 f(40, 24);
    EXPECT_EQ(ConstantFlags(changes, f), std::vector<std::uint8_t>(6, 0)) << "a first frame is new";
    c.paint(f);
    EXPECT_EQ(ConstantFlags(changes, f), c.want);
    EXPECT_EQ(ConstantFlags(changes, f), std::vector<std::uint8_t>(6, 1)) << "the change was taken";
  }
}

TEST(MacroblockChangesTest, ANewSizeStartsOverAndAnswersStayValidForOneMoreCall) {
  MacroblockChanges changes;
  PaddedI420 small(32, 16);
  PaddedI420 large(48, 32);
  ConstantFlags(changes, small);
  const auto first = changes.Update(small.View(), 1);
  EXPECT_EQ(std::vector<std::uint8_t>(first.begin(), first.end()), std::vector<std::uint8_t>(2, 1));
  // The next answer goes to the other buffer: the previous one still reads.
  EXPECT_EQ(ConstantFlags(changes, large), std::vector<std::uint8_t>(6, 0))
      << "another size is new";
  EXPECT_EQ(std::vector<std::uint8_t>(first.begin(), first.end()), std::vector<std::uint8_t>(2, 1));
  EXPECT_EQ(ConstantFlags(changes, large), std::vector<std::uint8_t>(6, 1));
}

}  // namespace
}  // namespace qv::platform
