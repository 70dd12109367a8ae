// H.264 over RTP (RFC 6184) in packetization-mode 1: single NAL unit packets,
// STAP-A for runs of small NAL units (parameter sets before a slice) and
// FU-A for NAL units larger than a packet.
#pragma once

#include "rtc/rtp/packetizer.h"

namespace qv::rtc::rtp {

inline constexpr uint8_t kH264StapA = 24;
inline constexpr uint8_t kH264FuA = 28;

// Input: one access unit in Annex B (3- or 4-byte start codes). Every NAL unit
// is sent except empty ones; NAL types 0 and 24..31 are refused because a
// receiver would read them as payload structures.
class H264Packetizer final : public Packetizer {
 public:
  // Packetizer:
  Result<std::vector<Payload>> Packetize(std::span<const uint8_t> frame,
                                         std::size_t max_payload_size) override;
};

// Output: Annex B with 4-byte start codes. Refuses STAP-B, MTAP and FU-B
// (not used in mode 1), FU-A runs without their start or end, and malformed
// aggregation.
class H264Depacketizer final : public Depacketizer {
 public:
  // Depacketizer:
  Result<std::vector<uint8_t>> Depacketize(
      std::span<const std::span<const uint8_t>> payloads) const override;
};

}  // namespace qv::rtc::rtp
