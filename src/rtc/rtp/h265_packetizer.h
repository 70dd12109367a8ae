// H.265 over RTP (RFC 7798) without DONL (sprop-max-don-diff 0): single NAL
// unit packets, aggregation packets (type 48) and fragmentation units
// (type 49), all with the 2-byte NAL unit header.
#pragma once

#include "rtc/rtp/packetizer.h"

namespace qv::rtc::rtp {

inline constexpr uint8_t kH265Ap = 48;
inline constexpr uint8_t kH265Fu = 49;

// Input: one access unit in Annex B. Refuses NAL units shorter than their
// 2-byte header and NAL types 48..63, which a receiver would read as payload
// structures.
class H265Packetizer final : public Packetizer {
 public:
  // Packetizer:
  Result<std::vector<Payload>> Packetize(std::span<const uint8_t> frame,
                                         std::size_t max_payload_size) override;
};

// Output: Annex B with 4-byte start codes. Refuses PACI (50) and other
// unspecified types, FU runs without their start or end, and malformed
// aggregation.
class H265Depacketizer final : public Depacketizer {
 public:
  // Depacketizer:
  Result<std::vector<uint8_t>> Depacketize(
      std::span<const std::span<const uint8_t>> payloads) const override;
};

}  // namespace qv::rtc::rtp
