// Packing encoded rectangles into relay tile messages of bounded size.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.h"
#include "video/tiles/split.h"

namespace qv::tiles {

inline constexpr int kMaxRelayMessage = 65536;
// 2 relay header bytes and 14 frame header bytes.
inline constexpr int kMessageOverhead = 16;

// Flag bits of a tile message.
inline constexpr std::uint8_t kFlagFirstOnly = 0x01;  // caller's bit 0, first message only
inline constexpr std::uint8_t kFlagLast = 0x02;       // last message of the frame
inline constexpr std::uint8_t kFlagsEveryMessage = 0xFC;

// The relay tile messages of one frame: each is 0x14 0x00 and a tile frame
// (relay_frame.h). Rectangles are taken in order; a rectangle starts a new
// message when the current one holds at least one and would pass `target`
// bytes with it. `most` below 1 or above 65536 means 65536; `target` below 1
// or above the most means the most. A rectangle whose data and 28 bytes of
// framing exceed the most fails the call with ErrRectTooLarge. Flags: the
// caller's bit 0 on the first message only, bit 1 on the last, the caller's
// bits 2-7 on every message; the caller's bit 1 is ignored. An empty list
// gives one message with no rectangles, both first and last.
Result<std::vector<std::vector<std::uint8_t>>> Pack(std::uint32_t seq, std::uint16_t monitor_id,
                                                    std::uint16_t width, std::uint16_t height,
                                                    std::uint8_t format, std::uint8_t flags,
                                                    const std::vector<EncodedRect>& rects, int most,
                                                    int target);

}  // namespace qv::tiles
