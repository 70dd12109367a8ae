// Which layer an incoming datagram on the bundled transport belongs to, from
// its first bytes (RFC 7983; RFC 5761 for RTCP beside RTP). Pure; for the
// peer connection's receive path.
#pragma once

#include <cstdint>
#include <span>

namespace qv::rtc::peer {

enum class PacketKind { kStun, kDtls, kRtp, kRtcp, kOther };

// 0..3 STUN, 20..63 DTLS, 128..191 RTP or RTCP (RTCP when the second byte
// is a packet type 192..223); everything else, and an empty datagram, is
// kOther.
PacketKind Demux(std::span<const uint8_t> packet);

}  // namespace qv::rtc::peer
