#include "video/tiles/relay_frame.h"

namespace qv::tiles {
namespace {

void Put16(std::vector<std::uint8_t>& dst, std::uint16_t v) {
  dst.push_back(static_cast<std::uint8_t>(v));
  dst.push_back(static_cast<std::uint8_t>(v >> 8));
}

void Put32(std::vector<std::uint8_t>& dst, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) dst.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace

void AppendFrame(std::vector<std::uint8_t>& dst, std::uint32_t seq, std::uint16_t monitor_id,
                 std::uint16_t width, std::uint16_t height, std::uint8_t format, std::uint8_t flags,
                 std::span<const FrameRect> rects) {
  std::size_t size = dst.size() + kTileFrameHeaderBytes;
  for (const FrameRect& r : rects) size += kTileFrameRectBytes + r.data.size();
  dst.reserve(size);

  Put32(dst, seq);
  Put16(dst, monitor_id);
  Put16(dst, width);
  Put16(dst, height);
  dst.push_back(format);
  dst.push_back(flags);
  Put16(dst, static_cast<std::uint16_t>(rects.size()));
  for (const FrameRect& r : rects) {
    Put16(dst, r.x);
    Put16(dst, r.y);
    Put16(dst, r.w);
    Put16(dst, r.h);
    Put32(dst, static_cast<std::uint32_t>(r.data.size()));
    dst.insert(dst.end(), r.data.begin(), r.data.end());
  }
}

}  // namespace qv::tiles
