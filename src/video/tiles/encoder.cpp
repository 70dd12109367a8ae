#include "video/tiles/encoder.h"

#include <cstring>
#include <limits>
#include <new>

#include "core/checked_math.h"
#include "video/tiles/errors.h"

namespace qv::tiles {
namespace {

bool CanvasSizeOk(int width, int height) {
  if (width < 1 || height < 1 || width > kMaxCanvasSide || height > kMaxCanvasSide) return false;
  return static_cast<std::int64_t>(width) * height <= kMaxCanvasPixels;
}

// Encodes rectangles of the canvas, which holds rows of width x 4 bytes.
class CanvasRects : public RectEncoder {
 public:
  CanvasRects(JpegEncoder& jpeg, const std::vector<std::uint8_t>& canvas, int width,
              PixelOrder order, int quality)
      : jpeg_(jpeg), canvas_(canvas), width_(width), order_(order), quality_(quality) {}

  Result<std::span<const std::uint8_t>> EncodeRect(const Rect& r) override {
    const std::int64_t stride = 4 * static_cast<std::int64_t>(width_);
    const std::uint8_t* first = canvas_.data() + r.y * stride + 4 * static_cast<std::int64_t>(r.x);
    return jpeg_.Encode(first, static_cast<int>(stride), r.w, r.h, order_, quality_);
  }

 private:
  JpegEncoder& jpeg_;
  const std::vector<std::uint8_t>& canvas_;
  int width_;
  PixelOrder order_;
  int quality_;
};

}  // namespace

Encoder::Encoder() { scaler_.set_workers(2); }

bool Encoder::Prepare(int width, int height, bool bgra, bool& reset) {
  reset = false;
  if (!cur_.empty() && width == width_ && height == height_ && bgra == bgra_) return true;
  const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  try {
    std::vector<std::uint8_t> cur(bytes, 0);
    std::vector<std::uint8_t> prev(bytes, 0);
    const int cols = CellsFor(width);
    const int rows = CellsFor(height);
    CellSet low(static_cast<std::size_t>(cols) * rows, false);
    cur_.swap(cur);
    prev_.swap(prev);
    low_.swap(low);
    cols_ = cols;
    rows_ = rows;
  } catch (const std::bad_alloc&) {
    return false;
  }
  width_ = width;
  height_ = height;
  bgra_ = bgra;
  have_prev_ = false;
  reset = true;
  return true;
}

LoadResult Encoder::ScaleIn(std::span<const std::uint8_t> src, std::int64_t stride, int src_width,
                            int src_height, int width, int height, bool bgra) {
  if (!CanvasSizeOk(width, height) || stride > std::numeric_limits<int>::max()) {
    return {false, ErrInvalidFrameGeometry()};
  }
  LoadResult result;
  if (!Prepare(width, height, bgra, result.reset)) return {false, ErrOutOfMemory()};
  if (!scaler_.Scale(cur_, 4 * width_, width_, height_, src, static_cast<int>(stride), src_width,
                     src_height)) {
    have_prev_ = false;
    result.error = ErrInvalidFrameGeometry();
  }
  return result;
}

LoadResult Encoder::Load(const video::RGBAImage* image, int width, int height) {
  if (image == nullptr || image->width < 1 || image->height < 1) {
    return {false, ErrInvalidFrameGeometry()};
  }
  return ScaleIn(image->pix, image->Stride(), image->width, image->height, width, height, false);
}

LoadResult Encoder::LoadBGRA(std::span<const std::uint8_t> bgra, int src_width, int src_height,
                             int width, int height) {
  if (src_width < 1 || src_height < 1) return {false, ErrInvalidFrameGeometry()};
  const auto need = CheckedMul(4 * static_cast<std::int64_t>(src_width), src_height);
  if (!need || static_cast<std::uint64_t>(*need) > bgra.size()) {
    return {false, ErrInvalidFrameGeometry()};
  }
  return ScaleIn(bgra, 4 * static_cast<std::int64_t>(src_width), src_width, src_height, width,
                 height, true);
}

CellSet Encoder::Dirty() const {
  CellSet dirty(static_cast<std::size_t>(cols_) * rows_, !have_prev_);
  if (!have_prev_) return dirty;
  const std::size_t stride = 4 * static_cast<std::size_t>(width_);
  for (int row = 0; row < rows_; ++row) {
    const int y0 = row * kCellSide;
    const int y1 = std::min(height_, y0 + kCellSide);
    for (int y = y0; y < y1; ++y) {
      const std::uint8_t* a = cur_.data() + y * stride;
      const std::uint8_t* b = prev_.data() + y * stride;
      for (int col = 0; col < cols_; ++col) {
        const std::size_t cell = static_cast<std::size_t>(row) * cols_ + col;
        if (dirty[cell]) continue;
        const std::size_t x0 = 4 * static_cast<std::size_t>(col) * kCellSide;
        const std::size_t x1 = std::min(stride, x0 + 4 * kCellSide);
        if (std::memcmp(a + x0, b + x0, x1 - x0) != 0) dirty[cell] = true;
      }
    }
  }
  return dirty;
}

std::vector<Rect> Encoder::Merge(const CellSet& cells) const {
  return MergeCells(cells, cols_, rows_, width_, height_);
}

Result<std::vector<EncodedRect>> Encoder::Encode(const std::vector<Rect>& rects, int quality) {
  for (const Rect& r : rects) {
    const bool inside = r.x >= 0 && r.y >= 0 && r.w >= 1 && r.h >= 1 &&
                        static_cast<std::int64_t>(r.x) + r.w <= width_ &&
                        static_cast<std::int64_t>(r.y) + r.h <= height_;
    if (!inside) return Fail(ErrRectOutsidePicture());
  }
  CanvasRects canvas(jpeg_, cur_, width_, bgra_ ? PixelOrder::kBGRA : PixelOrder::kRGBA, quality);
  std::vector<EncodedRect> out;
  try {
    for (const Rect& r : rects) {
      if (auto done = EncodeSplitting(canvas, r, out); !done) return Fail(done.error());
    }
  } catch (const std::bad_alloc&) {
    return Fail(ErrOutOfMemory());
  }
  return out;
}

void Encoder::MarkSent(const CellSet& cells, int quality) {
  const bool low = quality <= kLowQuality;
  const std::size_t n = std::min(cells.size(), low_.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (cells[i]) low_[i] = low;
  }
}

CellSet Encoder::RefineCandidates() const {
  CellSet out(low_.size(), false);
  int taken = 0;
  for (std::size_t i = 0; i < low_.size() && taken < kMaxRefineCells; ++i) {
    if (low_[i]) {
      out[i] = true;
      ++taken;
    }
  }
  return out;
}

void Encoder::Commit() {
  if (cur_.empty()) return;  // no picture yet
  std::memcpy(prev_.data(), cur_.data(), cur_.size());
  have_prev_ = true;
}

}  // namespace qv::tiles
