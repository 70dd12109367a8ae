// RTP packets for the pacing tests: a fixed header and a zero payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::rtc::pacing::test {

inline std::vector<std::uint8_t> RtpBytes(std::uint32_t ssrc, std::uint16_t seq, std::uint32_t ts,
                                          std::size_t size, bool marker = false) {
  std::vector<std::uint8_t> p(size < 12 ? 12 : size, 0);
  p[0] = 0x80;
  p[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | 96);
  p[2] = static_cast<std::uint8_t>(seq >> 8);
  p[3] = static_cast<std::uint8_t>(seq);
  for (int i = 0; i < 4; ++i) {
    p[4 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
    p[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
  }
  return p;
}

// A padding-only packet, as a sender pads: the header and 255 octets of
// padding, the last one their count.
inline std::vector<std::uint8_t> PaddingRtpBytes(std::uint32_t ssrc, std::uint16_t seq,
                                                 std::uint32_t ts) {
  constexpr std::size_t kPadding = 255;
  std::vector<std::uint8_t> p = RtpBytes(ssrc, seq, ts, 12);
  p[0] |= 0x20;  // P
  p.resize(12 + kPadding, 0);
  p.back() = static_cast<std::uint8_t>(kPadding);
  return p;
}

}  // namespace qv::rtc::pacing::test
