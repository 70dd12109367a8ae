// The JPEG tile encoder of the relayed fallback link. When no peer
// connection can be made, the host sends the changed parts of the screen as
// JPEG pictures: the encoder keeps a canvas of the picture size the link
// allows, scales each captured frame into it, finds the 64 x 64 cells that
// changed since the last frame sent, merges them into rectangles, encodes
// each as a JPEG (splitting those that come out too large) and packs them
// into relay tile messages (pack.h). It also remembers which cells were last
// sent at low quality, so the link can refine them while the screen is
// still.
//
// The relay producer owns one Encoder per relayed session and calls it from
// one task; only the scaler inside runs bands in parallel. Per frame: Load or
// LoadBGRA, Dirty (every cell after a reset or Invalidate), Merge,
// QualityFor, Encode, Pack, send, then MarkSent and Commit. Nothing is
// committed when a step fails, so the same cells are found dirty again.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "video/bgrascale/scaler.h"
#include "video/contracts/frame.h"
#include "video/tiles/cells.h"
#include "video/tiles/jpeg.h"
#include "video/tiles/split.h"

namespace qv::tiles {

// The largest canvas, in pixels (7680 x 4320). The picture size comes from
// the link, so it is capped before anything is allocated for it.
inline constexpr std::int64_t kMaxCanvasPixels = std::int64_t{7680} * 4320;
inline constexpr int kMaxCanvasSide = 65535;
// A cell sent at this quality or below is marked low.
inline constexpr int kLowQuality = 40;
inline constexpr int kMaxRefineCells = 60;

struct GridSize {
  int cols = 0;
  int rows = 0;
};

// What Load and LoadBGRA did: whether the canvas was made anew, and the error
// when the frame was refused (ErrInvalidFrameGeometry, or ErrOutOfMemory).
struct LoadResult {
  bool reset = false;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

class Encoder {
 public:
  // An empty encoder; its scaler runs up to 2 bands, triangle kernel, box
  // paths allowed.
  Encoder();

  // The scaler's worker count.
  void SetScalerWorkers(int workers) { scaler_.set_workers(workers); }

  // Scales an RGBA image into a canvas of width x height. Refused (reset
  // false, nothing changed) when the image is absent or empty, or the canvas
  // is not 1..65535 on both sides or more than kMaxCanvasPixels. A new size or
  // a change from BGRA makes a new, zeroed canvas and forgets the previous
  // picture (reset true). If the scaler refuses the image's geometry, the
  // previous picture is forgotten and ErrInvalidFrameGeometry is returned with
  // the reset value.
  LoadResult Load(const video::RGBAImage* image, int width, int height);
  // The same for tightly packed BGRA bytes of src_width x src_height (refused
  // when a side is below 1 or there are fewer than 4 x src_width x src_height
  // bytes).
  LoadResult LoadBGRA(std::span<const std::uint8_t> bgra, int src_width, int src_height, int width,
                      int height);

  // Cells that differ from the previous picture; every cell when there is
  // none.
  CellSet Dirty() const;
  // MergeCells over this encoder's grid and picture.
  std::vector<Rect> Merge(const CellSet& cells) const;
  // JPEGs of the rectangles of the current picture, in order, splitting any
  // whose JPEG exceeds 61440 bytes. The first error stops the call and
  // nothing is returned; a rectangle that is empty or not inside the picture
  // is ErrRectOutsidePicture.
  Result<std::vector<EncodedRect>> Encode(const std::vector<Rect>& rects, int quality);

  // Marks each flagged cell low when quality is 40 or less, else clears its
  // mark; other cells keep theirs.
  void MarkSent(const CellSet& cells, int quality);
  // The first 60 cells, row-major, marked low.
  CellSet RefineCandidates() const;

  // Copies the current picture into the previous one.
  void Commit();
  // Forgets the previous picture, so the next Dirty reports every cell.
  void Invalidate() { have_prev_ = false; }
  bool HasPrevious() const { return have_prev_; }

  // The cell grid: columns and rows.
  GridSize Grid() const { return {cols_, rows_}; }
  // The picture size.
  video::FrameSize Size() const { return {width_, height_}; }

 private:
  // Makes the canvas when the size or pixel order changes; false (nothing
  // changed) when it cannot be allocated.
  bool Prepare(int width, int height, bool bgra, bool& reset);
  LoadResult ScaleIn(std::span<const std::uint8_t> src, std::int64_t stride, int src_width,
                     int src_height, int width, int height, bool bgra);

  bgrascale::Scaler scaler_;
  int width_ = 0;
  int height_ = 0;
  int cols_ = 0;
  int rows_ = 0;
  bool bgra_ = false;
  bool have_prev_ = false;
  std::vector<std::uint8_t> cur_;
  std::vector<std::uint8_t> prev_;
  CellSet low_;
  JpegEncoder jpeg_;
};

}  // namespace qv::tiles
