// The cell grid of the tile encoder: 64 x 64-pixel cells, flagged when they
// changed, merged into rectangles of at most 20 x 4 cells that are encoded
// and sent as one JPEG each.
#pragma once

#include <cstdint>
#include <vector>

namespace qv::tiles {

inline constexpr int kCellSide = 64;
inline constexpr int kMaxSpanCols = 20;  // 1280 pixels
inline constexpr int kMaxSpanRows = 4;   // 256 pixels

// One flag per cell, row-major: index = row x cols + column.
using CellSet = std::vector<bool>;

// A rectangle in canvas pixels.
struct Rect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;

  friend bool operator==(const Rect&, const Rect&) = default;
};

// ceil(pixels / 64).
int CellsFor(int pixels);

// Rectangles covering the flagged cells of a cols x rows grid over a
// width x height picture, each at most 20 cells wide and 4 cells tall and
// clipped to the picture. Each cell row is cut into runs of up to 20
// neighbouring flagged cells; a run extends the first open span above it
// with the same columns that is not yet 4 rows tall, or opens a new one.
// Rectangles come in the order their spans were finished. Flags beyond
// cells.size() count as clear.
std::vector<Rect> MergeCells(const CellSet& cells, int cols, int rows, int width, int height);

// The number of set flags.
int Count(const CellSet& cells);

// JPEG quality for a frame with `dirty` of `total` cells changed: 40 when
// more than a quarter changed, else 65 (also when total is 0).
int QualityFor(int dirty, int total);

}  // namespace qv::tiles
