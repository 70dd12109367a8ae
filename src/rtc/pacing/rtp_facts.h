// What pacing needs to know of a serialized RTP packet, read straight from
// its fixed header without parsing the rest. Plain values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qv::rtc::pacing {

struct RtpFacts {
  std::uint32_t ssrc = 0;
  std::uint16_t seq = 0;
  std::uint32_t timestamp = 0;
  bool marker = false;
  bool has_extension = false;  // the X bit
  // Nothing but header and padding: what the pacer sends to keep the
  // estimate honest while the encoders send less. Carries no media, so the
  // wrapper's frame and rate statistics leave it out.
  bool padding_only = false;
  // Bytes on the wire (header, extensions, payload, padding): what the
  // packet costs the bucket.
  std::size_t size = 0;
  bool valid = false;  // at least a fixed header
};

inline RtpFacts ReadRtpFacts(std::span<const std::uint8_t> p) {
  RtpFacts f;
  f.size = p.size();
  if (p.size() < 12) return f;
  f.valid = true;
  f.has_extension = (p[0] & 0x10) != 0;
  f.marker = (p[1] & 0x80) != 0;
  f.seq = static_cast<std::uint16_t>(p[2] << 8 | p[3]);
  f.timestamp = std::uint32_t{p[4]} << 24 | std::uint32_t{p[5]} << 16 | std::uint32_t{p[6]} << 8 |
                std::uint32_t{p[7]};
  f.ssrc = std::uint32_t{p[8]} << 24 | std::uint32_t{p[9]} << 16 | std::uint32_t{p[10]} << 8 |
           std::uint32_t{p[11]};
  if ((p[0] & 0x20) != 0) {
    std::size_t header = 12 + 4 * std::size_t{static_cast<std::uint8_t>(p[0] & 0x0F)};
    if (f.has_extension && header + 4 <= p.size()) {
      header += 4 + 4 * static_cast<std::size_t>(p[header + 2] << 8 | p[header + 3]);
    }
    const std::size_t padding = p.back();
    f.padding_only = padding > 0 && header + padding == p.size();
  }
  return f;
}

// Whether the header carries an RFC 8285 element whose value is exactly two
// bytes long (the shape of a transport-wide sequence number). False for a
// packet that does not parse.
bool CarriesTwoByteExtension(std::span<const std::uint8_t> packet);

// The value of the RFC 8285 element `id` in a serialized packet, found
// without parsing the rest; nullopt when the packet has none or its
// extension block is malformed.
std::optional<std::span<const std::uint8_t>> FindExtension(std::span<const std::uint8_t> packet,
                                                           std::uint8_t id);

}  // namespace qv::rtc::pacing
