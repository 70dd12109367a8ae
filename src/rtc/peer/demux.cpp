#include "rtc/peer/demux.h"

namespace qv::rtc::peer {

PacketKind Demux(std::span<const uint8_t> packet) {
  if (packet.empty()) return PacketKind::kOther;
  const uint8_t first = packet[0];
  if (first <= 3) return PacketKind::kStun;
  if (first >= 20 && first <= 63) return PacketKind::kDtls;
  if (first >= 128 && first <= 191) {
    // With RTP and RTCP on one port, the second byte of RTCP is its packet
    // type, 192..223, which no dynamic or static payload type with the
    // marker set reaches.
    return packet.size() >= 2 && packet[1] >= 192 && packet[1] <= 223 ? PacketKind::kRtcp
                                                                      : PacketKind::kRtp;
  }
  return PacketKind::kOther;
}

}  // namespace qv::rtc::peer
