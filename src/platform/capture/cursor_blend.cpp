#include "platform/capture/cursor_blend.h"

#include <algorithm>

namespace qv::platform {

void BlendCursor(std::span<std::uint8_t> frame, int frame_width, int frame_height,
                 const CursorImage& cursor, int x, int y) {
  if (cursor.width <= 0 || cursor.height <= 0 || frame_width <= 0 || frame_height <= 0) return;
  if (cursor.argb.size() <
      static_cast<std::size_t>(cursor.width) * static_cast<std::size_t>(cursor.height)) {
    return;
  }
  if (frame.size() < std::size_t{4} * static_cast<std::size_t>(frame_width) *
                         static_cast<std::size_t>(frame_height)) {
    return;
  }
  // Clip in 64 bits: x + width may not fit an int for hostile positions.
  const std::int64_t x0 = std::max<std::int64_t>(x, 0);
  const std::int64_t y0 = std::max<std::int64_t>(y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{x} + cursor.width, frame_width);
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{y} + cursor.height, frame_height);
  for (std::int64_t fy = y0; fy < y1; ++fy) {
    const std::uint32_t* src = cursor.argb.data() + (fy - y) * cursor.width;
    std::uint8_t* dst = frame.data() + (fy * frame_width) * 4;
    for (std::int64_t fx = x0; fx < x1; ++fx) {
      const std::uint32_t p = src[fx - x];
      const std::uint32_t a = p >> 24;
      if (a == 0 && (p & 0xFFFFFF) == 0) continue;
      std::uint8_t* d = dst + fx * 4;
      const std::uint32_t keep = 255 - a;
      for (int c = 0; c < 3; ++c) {
        const std::uint32_t s = (p >> (8 * c)) & 0xFF;
        const std::uint32_t v = s + (d[c] * keep + 127) / 255;
        d[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(v, 255));
      }
    }
  }
}

}  // namespace qv::platform
