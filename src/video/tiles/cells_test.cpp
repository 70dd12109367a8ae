#include "video/tiles/cells.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/format.h"

namespace qv::tiles {
namespace {

// A cols x rows cell set from rows of '#' (set) and '.' (clear).
CellSet Cells(const std::vector<std::string>& rows) {
  CellSet out;
  for (const auto& row : rows) {
    for (char c : row) out.push_back(c == '#');
  }
  return out;
}

TEST(MergeCellsTest, ClipsTheLastCellsToThePicture) {
  // 100 x 70 pixels: 2 x 2 cells; only the last one changed.
  const auto rects = MergeCells(Cells({"..", ".#"}), 2, 2, 100, 70);
  EXPECT_EQ(rects, (std::vector<Rect>{{64, 64, 36, 6}}));
}

TEST(MergeCellsTest, AFullPictureBecomesBandsOfAtMostTwentyByFour) {
  // 1920 x 1080: 30 x 17 cells, all changed.
  const int cols = 30, rows = 17;
  const CellSet all(cols * rows, true);
  const auto rects = MergeCells(all, cols, rows, 1920, 1080);
  std::vector<Rect> want;
  for (int band = 0; band < 4; ++band) {
    want.push_back({0, band * 256, 1280, 256});
    want.push_back({1280, band * 256, 640, 256});
  }
  want.push_back({0, 1024, 1280, 56});
  want.push_back({1280, 1024, 640, 56});
  EXPECT_EQ(rects, want);
}

TEST(MergeCellsTest, RunsAndSpans) {
  const struct {
    const char* name;
    std::vector<std::string> rows;
    std::vector<Rect> want;  // in cells: x, y, w, h
  } kCases[] = {
      {"nothing changed", {"....", "...."}, {}},
      {"runs of different widths stay apart", {"###.", "##.."}, {{0, 0, 3, 1}, {0, 1, 2, 1}}},
      {"five equal runs: four rows and one",
       {".##.", ".##.", ".##.", ".##.", ".##."},
       {{1, 0, 2, 4}, {1, 4, 2, 1}}},
      {"two runs in a row, each growing down",
       {"##.#", "##.#", "...#"},
       {{0, 0, 2, 2}, {3, 0, 1, 3}}},
      {"a gap closes the span above", {"#.", "..", "#."}, {{0, 0, 1, 1}, {0, 2, 1, 1}}},
      {"forty-five cells give runs of 20, 20 and 5",
       {std::string(45, '#')},
       {{0, 0, 20, 1}, {20, 0, 20, 1}, {40, 0, 5, 1}}},
      {"spans finished in a row come out in their order",
       {"#.#.#", "..#..", "....."},
       {{0, 0, 1, 1}, {4, 0, 1, 1}, {2, 0, 1, 2}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const int cols = static_cast<int>(c.rows[0].size());
    const int rows = static_cast<int>(c.rows.size());
    const auto got = MergeCells(Cells(c.rows), cols, rows, cols * 64, rows * 64);
    std::vector<Rect> want;
    for (const Rect& r : c.want) want.push_back({r.x * 64, r.y * 64, r.w * 64, r.h * 64});
    EXPECT_EQ(got, want);
  }
}

TEST(MergeCellsTest, MissingFlagsCountAsClear) {
  const CellSet short_set = {true};
  EXPECT_EQ(MergeCells(short_set, 3, 3, 192, 192), (std::vector<Rect>{{0, 0, 64, 64}}));
}

TEST(QualityTest, LowQualityAboveAQuarterChanged) {
  const struct {
    int dirty, total, want;
  } kCases[] = {
      {25, 100, 65}, {26, 100, 40}, {0, 0, 65}, {0, 10, 65}, {1, 3, 40}, {510, 510, 40},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Sprintf("%d of %d", c.dirty, c.total));
    EXPECT_EQ(QualityFor(c.dirty, c.total), c.want);
  }
}

TEST(CellsTest, CountsAndGridSides) {
  EXPECT_EQ(Count(Cells({"#.#", "##."})), 4);
  EXPECT_EQ(Count({}), 0);
  EXPECT_EQ(CellsFor(100), 2);
  EXPECT_EQ(CellsFor(64), 1);
  EXPECT_EQ(CellsFor(65), 2);
  EXPECT_EQ(CellsFor(1080), 17);
}

}  // namespace
}  // namespace qv::tiles
