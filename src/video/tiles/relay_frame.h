// The tile frame of the relayed fallback link: the body that follows the
// 2-byte relay header (0x14 0x00) of every tile message. This is the relay
// wire's own format; it lives here until the relay wire package is written,
// which will take it over unchanged.
//
// Body, every number little-endian: sequence number (4 bytes), monitor id,
// picture width, picture height (2 bytes each), format byte, flags byte,
// rectangle count (2 bytes), then per rectangle X, Y, W, H (2 bytes each),
// data length (4 bytes) and the data. 14 header bytes, 12 per rectangle
// before its data.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qv::tiles {

// Relay header of a tile message: wire version 1 in the high four bits, kind
// 4 (tile frame) in the low four; then the relay flags, 0 for not sealed.
inline constexpr std::uint8_t kRelayTileHeader = 0x14;
inline constexpr std::uint8_t kRelayFlagsPlain = 0x00;

inline constexpr int kTileFrameHeaderBytes = 14;
inline constexpr int kTileFrameRectBytes = 12;

// One rectangle of a tile frame, in canvas pixels, with its JPEG bytes.
struct FrameRect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t w = 0;
  std::uint16_t h = 0;
  std::span<const std::uint8_t> data;
};

// Appends one tile-frame body to `dst`. Never fails and does not look at the
// values: the count is written as the low 16 bits of rects.size() and each
// data length as the low 32 bits of its size.
void AppendFrame(std::vector<std::uint8_t>& dst, std::uint32_t seq, std::uint16_t monitor_id,
                 std::uint16_t width, std::uint16_t height, std::uint8_t format, std::uint8_t flags,
                 std::span<const FrameRect> rects);

}  // namespace qv::tiles
