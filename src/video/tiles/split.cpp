#include "video/tiles/split.h"

namespace qv::tiles {
namespace {

int CutAt(int side) {
  if (side <= kCellSide) return side / 2;
  const int cut = (side / (2 * kCellSide)) * kCellSide;
  return cut == 0 ? kCellSide : cut;
}

}  // namespace

std::pair<Rect, Rect> SplitRect(const Rect& rect) {
  if (rect.w > rect.h) {
    const int cut = CutAt(rect.w);
    return {Rect{rect.x, rect.y, cut, rect.h}, Rect{rect.x + cut, rect.y, rect.w - cut, rect.h}};
  }
  const int cut = CutAt(rect.h);
  return {Rect{rect.x, rect.y, rect.w, cut}, Rect{rect.x, rect.y + cut, rect.w, rect.h - cut}};
}

Result<void> EncodeSplitting(RectEncoder& encoder, const Rect& rect,
                             std::vector<EncodedRect>& out) {
  auto jpeg = encoder.EncodeRect(rect);
  if (!jpeg) return Fail(jpeg.error());
  if (jpeg->size() <= kMaxJpegBytes ||
      (rect.w <= kUnsplittableSide && rect.h <= kUnsplittableSide)) {
    out.push_back(EncodedRect{rect, std::vector<std::uint8_t>(jpeg->begin(), jpeg->end())});
    return {};
  }
  // Recursion depth is bounded: every level shortens the longer side, and the
  // picture is at most 65535 pixels on a side.
  const auto [first, second] = SplitRect(rect);
  if (auto r = EncodeSplitting(encoder, first, out); !r) return r;
  return EncodeSplitting(encoder, second, out);
}

}  // namespace qv::tiles
