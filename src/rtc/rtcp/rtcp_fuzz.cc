// libFuzzer entry point for the compound RTCP reader: every datagram a
// remote sends on the RTCP path reaches ParseCompound. What it reads must
// write back and read again as the same packets (a NACK as the same set of
// numbers: the writer packs entries anew).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "rtc/rtcp/reader.h"
#include "rtc/rtcp/writer.h"

namespace qv::rtc::rtcp {

inline std::vector<uint16_t> NackSet(std::vector<uint16_t> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

inline int FuzzCompound(const uint8_t* data, size_t size) {
  const auto parsed = ParseCompound(std::span<const uint8_t>(data, size));
  for (const Packet& packet : parsed.packets) {
    if (const auto* nack = std::get_if<Nack>(&packet); nack && nack->sequence_numbers.empty()) {
      continue;  // the compound's NACK budget ran out before this one
    }
    std::vector<uint8_t> bytes;
    if (!AppendPacket(packet, bytes)) std::abort();
    const auto again = ParseCompound(bytes);
    if (again.error || again.packets.size() != 1) std::abort();
    if (const auto* nack = std::get_if<Nack>(&packet)) {
      const auto& other = std::get<Nack>(again.packets[0]);
      if (NackSet(nack->sequence_numbers) != NackSet(other.sequence_numbers) ||
          nack->sender_ssrc != other.sender_ssrc || nack->media_ssrc != other.media_ssrc) {
        std::abort();
      }
    } else if (again.packets[0] != packet) {
      std::abort();
    }
  }
  return 0;
}

}  // namespace qv::rtc::rtcp

// The tests include this file for FuzzCompound and define the macro, so the
// package's two fuzz files can share one test binary.
#ifndef QV_RTCP_FUZZ_NO_ENTRY_POINT
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qv::rtc::rtcp::FuzzCompound(data, size);
}
#endif
