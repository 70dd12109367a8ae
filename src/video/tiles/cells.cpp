#include "video/tiles/cells.h"

#include <algorithm>
#include <cstddef>

namespace qv::tiles {
namespace {

// A run of cells being merged: columns c0 up to c1, rows r0 up to r1 (ends
// exclusive).
struct Span {
  int c0 = 0;
  int c1 = 0;
  int r0 = 0;
  int r1 = 0;
  bool extended = false;  // grown (or opened) in the current row
};

Rect ToRect(const Span& s, int width, int height) {
  Rect r;
  r.x = s.c0 * kCellSide;
  r.y = s.r0 * kCellSide;
  r.w = std::min(width, s.c1 * kCellSide) - r.x;
  r.h = std::min(height, s.r1 * kCellSide) - r.y;
  return r;
}

}  // namespace

int CellsFor(int pixels) { return pixels <= 0 ? 0 : (pixels - 1) / kCellSide + 1; }

std::vector<Rect> MergeCells(const CellSet& cells, int cols, int rows, int width, int height) {
  auto flagged = [&](int row, int col) {
    const std::size_t i = static_cast<std::size_t>(row) * cols + col;
    return i < cells.size() && cells[i];
  };
  std::vector<Rect> out;
  std::vector<Span> open;
  std::vector<Span> still_open;
  for (int row = 0; row < rows; ++row) {
    for (Span& s : open) s.extended = false;
    int col = 0;
    while (col < cols) {
      if (!flagged(row, col)) {
        ++col;
        continue;
      }
      const int c0 = col;
      while (col < cols && col - c0 < kMaxSpanCols && flagged(row, col)) ++col;
      const int c1 = col;
      auto it = std::find_if(open.begin(), open.end(), [&](const Span& s) {
        return !s.extended && s.c0 == c0 && s.c1 == c1 && s.r1 - s.r0 < kMaxSpanRows;
      });
      if (it != open.end()) {
        it->r1 = row + 1;
        it->extended = true;
      } else {
        open.push_back(Span{c0, c1, row, row + 1, true});
      }
    }
    still_open.clear();
    for (const Span& s : open) {
      if (s.extended) {
        still_open.push_back(s);
      } else {
        out.push_back(ToRect(s, width, height));
      }
    }
    open.swap(still_open);
  }
  for (const Span& s : open) out.push_back(ToRect(s, width, height));
  return out;
}

int Count(const CellSet& cells) {
  return static_cast<int>(std::count(cells.begin(), cells.end(), true));
}

int QualityFor(int dirty, int total) {
  if (total == 0) return 65;
  if (static_cast<std::int64_t>(dirty) * 100 > static_cast<std::int64_t>(total) * 25) return 40;
  return 65;
}

}  // namespace qv::tiles
