#include "rtc/rtp/vp8_packetizer.h"

#include "core/format.h"

namespace qv::rtc::rtp {
namespace {

constexpr uint8_t kX = 0x80;
constexpr uint8_t kN = 0x20;
constexpr uint8_t kS = 0x10;
constexpr uint8_t kI = 0x80;
constexpr uint8_t kL = 0x40;
constexpr uint8_t kT = 0x20;
constexpr uint8_t kK = 0x10;
constexpr uint8_t kM = 0x80;

}  // namespace

Result<std::vector<Payload>> Vp8Packetizer::Packetize(std::span<const uint8_t> frame,
                                                      std::size_t max_payload_size) {
  if (max_payload_size < kVp8DescriptorSize + 1) {
    return Fail(Errorf("vp8: max payload size %d too small", max_payload_size));
  }
  if (frame.empty()) return Fail(Error::New("vp8: empty frame"));
  const std::size_t room = max_payload_size - kVp8DescriptorSize;
  const std::size_t count = (frame.size() + room - 1) / room;
  // Near-equal sizes: no runt last packet.
  const std::size_t base = frame.size() / count;
  const std::size_t extra = frame.size() % count;
  std::vector<Payload> out(count);
  std::size_t offset = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t size = base + (k < extra ? 1 : 0);
    auto& data = out[k].data;
    data.reserve(kVp8DescriptorSize + size);
    data.push_back(static_cast<uint8_t>(kX | (k == 0 ? kS : 0)));  // PID 0
    data.push_back(kI);
    data.push_back(static_cast<uint8_t>(kM | (picture_id_ >> 8)));
    data.push_back(static_cast<uint8_t>(picture_id_));
    data.insert(data.end(), frame.begin() + offset, frame.begin() + offset + size);
    offset += size;
  }
  out.back().marker = true;
  picture_id_ = (picture_id_ + 1) & 0x7fff;
  return out;
}

Result<Vp8Descriptor> ParseVp8Descriptor(std::span<const uint8_t> payload) {
  auto truncated = [] { return Fail(Error::New("vp8: truncated payload descriptor")); };
  Vp8Descriptor d;
  std::size_t i = 0;
  if (payload.empty()) return truncated();
  const uint8_t b0 = payload[i++];
  d.non_reference = (b0 & kN) != 0;
  d.start = (b0 & kS) != 0;
  d.partition_id = b0 & 0x07;
  if (b0 & kX) {
    if (i >= payload.size()) return truncated();
    const uint8_t x = payload[i++];
    if (x & kI) {
      if (i >= payload.size()) return truncated();
      uint16_t id = payload[i++];
      if (id & kM) {
        if (i >= payload.size()) return truncated();
        id = static_cast<uint16_t>(((id & 0x7f) << 8) | payload[i++]);
      }
      d.picture_id = id;
    }
    if (x & kL) {
      if (i >= payload.size()) return truncated();
      d.tl0_pic_idx = payload[i++];
    }
    if (x & (kT | kK)) {
      if (i >= payload.size()) return truncated();
      const uint8_t b = payload[i++];
      if (x & kT) {
        d.temporal_id = static_cast<uint8_t>(b >> 6);
        d.layer_sync = (b & 0x20) != 0;
      }
      if (x & kK) d.key_index = b & 0x1f;
    }
  }
  d.size = i;
  return d;
}

Result<Vp8FrameInfo> ParseVp8FrameHeader(std::span<const uint8_t> frame) {
  if (frame.size() < 3) return Fail(Errorf("vp8: frame of %d bytes", frame.size()));
  Vp8FrameInfo info;
  const uint32_t tag = frame[0] | (uint32_t{frame[1]} << 8) | (uint32_t{frame[2]} << 16);
  info.key_frame = (tag & 1) == 0;
  info.first_partition_size = tag >> 5;
  std::size_t header = 3;
  if (info.key_frame) {
    header = 10;
    if (frame.size() < header) return Fail(Errorf("vp8: key frame of %d bytes", frame.size()));
    if (frame[3] != 0x9d || frame[4] != 0x01 || frame[5] != 0x2a) {
      return Fail(Error::New("vp8: key frame without its start code"));
    }
    info.width = static_cast<uint16_t>((frame[6] | (frame[7] << 8)) & 0x3fff);
    info.height = static_cast<uint16_t>((frame[8] | (frame[9] << 8)) & 0x3fff);
  }
  if (frame.size() - header < info.first_partition_size) {
    return Fail(Errorf("vp8: first partition of %d bytes in a %d-byte frame",
                       info.first_partition_size, frame.size()));
  }
  return info;
}

Result<std::vector<uint8_t>> Vp8Depacketizer::Depacketize(
    std::span<const std::span<const uint8_t>> payloads) const {
  if (payloads.empty()) return Fail(Error::New("vp8: frame without payloads"));
  std::vector<uint8_t> frame;
  std::size_t total = 0;
  for (const auto& payload : payloads) total += payload.size();
  frame.reserve(total);
  std::optional<uint16_t> picture_id;
  for (std::size_t index = 0; index < payloads.size(); ++index) {
    auto d = ParseVp8Descriptor(payloads[index]);
    if (!d) return Fail(d.error());
    if (d->size == payloads[index].size()) {
      return Fail(Errorf("vp8: payload %d carries no data", index));
    }
    const bool frame_start = d->start && d->partition_id == 0;
    if (index == 0) {
      if (!frame_start) return Fail(Error::New("vp8: frame misses its first packet"));
      picture_id = d->picture_id;
    } else {
      if (frame_start) return Fail(Errorf("vp8: payload %d starts another frame", index));
      if (d->picture_id != picture_id) {
        return Fail(Errorf("vp8: payload %d belongs to another picture", index));
      }
    }
    frame.insert(frame.end(), payloads[index].begin() + d->size, payloads[index].end());
  }
  if (auto info = ParseVp8FrameHeader(frame); !info) return Fail(info.error());
  return frame;
}

}  // namespace qv::rtc::rtp
