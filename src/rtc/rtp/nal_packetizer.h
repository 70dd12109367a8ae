// The shared core of the H.264 (RFC 6184, packetization-mode 1) and H.265
// (RFC 7798, no DONL) payload formats, which differ only in the size and
// layout of their NAL unit headers. Used by h264_packetizer and
// h265_packetizer; not part of the public surface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "rtc/rtp/packetizer.h"

namespace qv::rtc::rtp::internal {

enum class NalCodec { kH264, kH265 };

Result<std::vector<Payload>> PacketizeNals(NalCodec codec, std::span<const uint8_t> frame,
                                           std::size_t max_payload_size);

Result<std::vector<uint8_t>> DepacketizeNals(NalCodec codec,
                                             std::span<const std::span<const uint8_t>> payloads);

}  // namespace qv::rtc::rtp::internal
