// Encoding one rectangle into JPEGs of bounded size: a JPEG larger than
// 61440 bytes is split across the rectangle's longer side and both parts are
// encoded again, down to rectangles of at most 8 x 8 pixels, which are kept
// whatever their size.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/error.h"
#include "video/tiles/cells.h"

namespace qv::tiles {

inline constexpr std::size_t kMaxJpegBytes = 61440;
inline constexpr int kUnsplittableSide = 8;

// A rectangle and the JPEG bytes of it.
struct EncodedRect {
  Rect rect;
  std::vector<std::uint8_t> data;
};

// Encodes one rectangle of the current picture. The bytes stay valid until
// the next call.
class RectEncoder {
 public:
  virtual ~RectEncoder() = default;
  virtual Result<std::span<const std::uint8_t>> EncodeRect(const Rect& rect) = 0;
};

// The two parts of a rectangle that is too large: across the width when it is
// wider than tall, else across the height; a side of L pixels is cut at L / 2
// when L is at most 64, else at the largest multiple of 64 not above L / 2
// (64 at least).
std::pair<Rect, Rect> SplitRect(const Rect& rect);

// Encodes `rect` with `encoder` and appends the result (the rectangle itself,
// or its parts in order) to `out`. On an error `out` may hold some parts.
Result<void> EncodeSplitting(RectEncoder& encoder, const Rect& rect, std::vector<EncodedRect>& out);

}  // namespace qv::tiles
