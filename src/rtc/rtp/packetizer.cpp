#include "rtc/rtp/packetizer.h"

#include <cstring>
#include <utility>

#include "core/format.h"

namespace qv::rtc::rtp {
namespace {

// Index of the first byte of the next 00 00 01 at or after `from`, or n.
// Looks for the 01 with memchr, which is vectorized: in coded slice data a
// 01 byte is rare, so this reads most of a frame at memory speed.
std::size_t FindStartCode(const uint8_t* p, std::size_t n, std::size_t from) {
  std::size_t i = from + 2;
  while (i < n) {
    const void* hit = std::memchr(p + i, 1, n - i);
    if (hit == nullptr) return n;
    i = static_cast<std::size_t>(static_cast<const uint8_t*>(hit) - p);
    if (p[i - 1] == 0 && p[i - 2] == 0) return i - 2;
    ++i;
  }
  return n;
}

}  // namespace

std::vector<RtpPacket> WrapPayloads(std::vector<Payload> payloads, const RtpStreamParams& stream,
                                    uint32_t timestamp, uint16_t& next_sequence) {
  std::vector<RtpPacket> packets;
  packets.reserve(payloads.size());
  for (auto& payload : payloads) {
    RtpPacket& packet = packets.emplace_back();
    packet.header.marker = payload.marker;
    packet.header.payload_type = stream.payload_type;
    packet.header.sequence_number = next_sequence++;
    packet.header.timestamp = timestamp;
    packet.header.ssrc = stream.ssrc;
    packet.payload = std::move(payload.data);
  }
  return packets;
}

Result<std::vector<uint8_t>> DepacketizeFrame(std::span<const RtpPacket> packets,
                                              const Depacketizer& depacketizer) {
  if (packets.empty()) return Fail(Error::New("rtp: frame without packets"));
  std::vector<std::span<const uint8_t>> payloads;
  payloads.reserve(packets.size());
  const RtpHeader& first = packets.front().header;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const RtpHeader& h = packets[i].header;
    if (h.ssrc != first.ssrc || h.timestamp != first.timestamp) {
      return Fail(Errorf("rtp: packet %d belongs to another frame", h.sequence_number));
    }
    if (i > 0) {
      const uint16_t want = static_cast<uint16_t>(packets[i - 1].header.sequence_number + 1);
      if (h.sequence_number != want) {
        return Fail(Errorf("rtp: packets %d..%d missing", want,
                           static_cast<uint16_t>(h.sequence_number - 1)));
      }
    }
    const bool last = i + 1 == packets.size();
    if (h.marker != last) {
      return Fail(last ? Errorf("rtp: frame ends at packet %d without a marker", h.sequence_number)
                       : Errorf("rtp: marker on packet %d inside a frame", h.sequence_number));
    }
    payloads.emplace_back(packets[i].payload);
  }
  return depacketizer.Depacketize(payloads);
}

Result<std::vector<std::span<const uint8_t>>> SplitAnnexB(std::span<const uint8_t> stream) {
  const uint8_t* p = stream.data();
  const std::size_t n = stream.size();
  std::vector<std::span<const uint8_t>> nals;
  std::size_t pos = FindStartCode(p, n, 0);
  for (std::size_t i = 0; i < pos; ++i) {
    if (p[i] != 0) return Fail(Error::New("rtp: Annex B stream does not begin with a start code"));
  }
  while (pos < n) {
    const std::size_t start = pos + 3;
    const std::size_t next = FindStartCode(p, n, start);
    std::size_t end = next;
    // A NAL unit never ends in a zero byte; these belong to the next start
    // code (4-byte form) or are trailing_zero_8bits.
    while (end > start && p[end - 1] == 0) --end;
    if (end > start) nals.push_back(stream.subspan(start, end - start));
    pos = next;
  }
  return nals;
}

}  // namespace qv::rtc::rtp
