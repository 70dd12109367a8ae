#include "rtc/rtp/h265_packetizer.h"

#include "rtc/rtp/nal_packetizer.h"

namespace qv::rtc::rtp {

Result<std::vector<Payload>> H265Packetizer::Packetize(std::span<const uint8_t> frame,
                                                       std::size_t max_payload_size) {
  return internal::PacketizeNals(internal::NalCodec::kH265, frame, max_payload_size);
}

Result<std::vector<uint8_t>> H265Depacketizer::Depacketize(
    std::span<const std::span<const uint8_t>> payloads) const {
  return internal::DepacketizeNals(internal::NalCodec::kH265, payloads);
}

}  // namespace qv::rtc::rtp
