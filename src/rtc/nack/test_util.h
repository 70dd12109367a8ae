// RTP packets for the NACK tests: the header fields the responder reads and
// a payload that differs per sequence number.
#pragma once

#include <cstdint>
#include <vector>

namespace qv::rtc::nack::testing {

inline std::vector<uint8_t> RtpPacket(uint32_t ssrc, uint16_t seq, size_t payload = 100) {
  std::vector<uint8_t> p = {0x80,
                            96,
                            uint8_t(seq >> 8),
                            uint8_t(seq),
                            0,
                            0,
                            0,
                            1,
                            uint8_t(ssrc >> 24),
                            uint8_t(ssrc >> 16),
                            uint8_t(ssrc >> 8),
                            uint8_t(ssrc)};
  for (size_t i = 0; i < payload; ++i) p.push_back(uint8_t(seq * 31 + i));
  return p;
}

}  // namespace qv::rtc::nack::testing
