// VP8 over RTP (RFC 7741). We send every packet with a 4-byte payload
// descriptor (X=1, I=1, 15-bit PictureID) and the frame as one partition
// (PID 0), S set on its first packet.
#pragma once

#include <cstdint>
#include <optional>

#include "rtc/rtp/packetizer.h"

namespace qv::rtc::rtp {

inline constexpr std::size_t kVp8DescriptorSize = 4;

// One stream's packetizer: the picture id advances by one per frame (mod
// 2^15) from the value it was made with.
class Vp8Packetizer final : public Packetizer {
 public:
  explicit Vp8Packetizer(uint16_t first_picture_id) : picture_id_(first_picture_id & 0x7fff) {}

  // The picture id the next frame gets.
  uint16_t NextPictureId() const { return picture_id_; }

  // Packetizer:
  Result<std::vector<Payload>> Packetize(std::span<const uint8_t> frame,
                                         std::size_t max_payload_size) override;

 private:
  uint16_t picture_id_;
};

// The payload descriptor as a receiver reads it (any sender's options).
struct Vp8Descriptor {
  bool non_reference = false;                         // N
  bool start = false;                                 // S
  uint8_t partition_id = 0;                           // PID
  std::optional<uint16_t> picture_id = std::nullopt;  // 7 or 15 bits
  std::optional<uint8_t> tl0_pic_idx = std::nullopt;
  std::optional<uint8_t> temporal_id = std::nullopt;
  bool layer_sync = false;  // Y
  std::optional<uint8_t> key_index = std::nullopt;
  std::size_t size = 0;  // bytes the descriptor takes
};

Result<Vp8Descriptor> ParseVp8Descriptor(std::span<const uint8_t> payload);

// What the uncompressed data chunk at the head of a frame says (RFC 6386
// §9.1). Refuses a frame shorter than its header and first partition, or a
// key frame without the start code.
struct Vp8FrameInfo {
  bool key_frame = false;
  uint32_t first_partition_size = 0;
  uint16_t width = 0;  // key frames only
  uint16_t height = 0;
};
Result<Vp8FrameInfo> ParseVp8FrameHeader(std::span<const uint8_t> frame);

// Reassembles a frame from any sender's packets: the first must start
// partition 0, later ones must not start it again, and a picture id, when
// present, is the same in all. The result must pass ParseVp8FrameHeader, which
// catches a lost tail of the first partition.
class Vp8Depacketizer final : public Depacketizer {
 public:
  // Depacketizer:
  Result<std::vector<uint8_t>> Depacketize(
      std::span<const std::span<const uint8_t>> payloads) const override;
};

}  // namespace qv::rtc::rtp
