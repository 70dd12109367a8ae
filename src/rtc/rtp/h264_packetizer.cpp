#include "rtc/rtp/h264_packetizer.h"

#include "rtc/rtp/nal_packetizer.h"

namespace qv::rtc::rtp {

Result<std::vector<Payload>> H264Packetizer::Packetize(std::span<const uint8_t> frame,
                                                       std::size_t max_payload_size) {
  return internal::PacketizeNals(internal::NalCodec::kH264, frame, max_payload_size);
}

Result<std::vector<uint8_t>> H264Depacketizer::Depacketize(
    std::span<const std::span<const uint8_t>> payloads) const {
  return internal::DepacketizeNals(internal::NalCodec::kH264, payloads);
}

}  // namespace qv::rtc::rtp
