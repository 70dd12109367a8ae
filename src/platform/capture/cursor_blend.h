// Composites a cursor image over a packed BGRA frame.
#pragma once

#include <cstdint>
#include <span>

namespace qv::platform {

struct CursorImage {
  int width = 0;
  int height = 0;
  std::span<const std::uint32_t> argb;  // premultiplied ARGB, width × height
};

// Blends `cursor` with its top-left corner at (x, y) of the frame (which may
// lie partly or wholly outside it) by "over": dst = src + dst × (255 − a) /
// 255 per colour channel. The frame's alpha stays as it was.
void BlendCursor(std::span<std::uint8_t> frame, int frame_width, int frame_height,
                 const CursorImage& cursor, int x, int y);

}  // namespace qv::platform
