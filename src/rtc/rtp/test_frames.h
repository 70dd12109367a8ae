// Test support: synthetic Annex B access units and VP8 frames, and the checks
// every packetizer's output must pass.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "rtc/rtp/packetizer.h"

namespace qv::rtc::rtp::testing {

using Bytes = std::vector<uint8_t>;

// A NAL unit of `size` bytes that starts with `header`; the body never
// contains a zero byte, so it cannot hold a start code.
inline Bytes MakeNal(std::initializer_list<uint8_t> header, std::size_t size, uint32_t seed = 1) {
  Bytes nal(header);
  uint32_t x = seed * 2654435761u + 1;
  while (nal.size() < size) {
    x = x * 1103515245u + 12345u;
    nal.push_back(static_cast<uint8_t>(1 + (x >> 16) % 255));
  }
  nal.resize(size);
  return nal;
}

// NAL units joined with start codes, 4-byte and 3-byte alternating when
// `mixed` (a real stream mixes both).
inline Bytes AnnexB(const std::vector<Bytes>& nals, bool mixed = false) {
  Bytes out;
  for (std::size_t i = 0; i < nals.size(); ++i) {
    if (!mixed || i % 2 == 0) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), nals[i].begin(), nals[i].end());
  }
  return out;
}

// What a depacketizer gives back: every NAL unit behind a 4-byte start code.
inline Bytes Normalized(const std::vector<Bytes>& nals) { return AnnexB(nals, false); }

// A VP8 frame whose header is consistent: a key frame carries the start code
// and its size, and the first partition fits.
inline Bytes MakeVp8Frame(bool key, std::size_t size, uint32_t seed = 1) {
  const std::size_t header = key ? 10 : 3;
  Bytes frame = MakeNal({}, size, seed);
  if (size < header) frame.resize(header);
  const uint32_t first_partition = static_cast<uint32_t>((frame.size() - header) / 2);
  const uint32_t tag = (first_partition << 5) | 0x10 | (key ? 0 : 1);  // show_frame
  frame[0] = static_cast<uint8_t>(tag);
  frame[1] = static_cast<uint8_t>(tag >> 8);
  frame[2] = static_cast<uint8_t>(tag >> 16);
  if (key) {
    frame[3] = 0x9d;
    frame[4] = 0x01;
    frame[5] = 0x2a;
    frame[6] = 0x80;  // 640
    frame[7] = 0x02;
    frame[8] = 0xe0;  // 480
    frame[9] = 0x01;
  }
  return frame;
}

inline std::vector<std::span<const uint8_t>> Views(const std::vector<Payload>& payloads) {
  std::vector<std::span<const uint8_t>> out;
  for (const auto& p : payloads) out.emplace_back(p.data);
  return out;
}

inline std::vector<std::span<const uint8_t>> Views(const std::vector<Bytes>& payloads) {
  std::vector<std::span<const uint8_t>> out;
  for (const auto& p : payloads) out.emplace_back(p);
  return out;
}

// Size bound and marker placement, which hold for every format.
inline void ExpectWellFormed(const std::vector<Payload>& payloads, std::size_t max_payload_size) {
  ASSERT_FALSE(payloads.empty());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_LE(payloads[i].data.size(), max_payload_size) << "payload " << i;
    EXPECT_EQ(payloads[i].marker, i + 1 == payloads.size()) << "payload " << i;
  }
}

}  // namespace qv::rtc::rtp::testing
