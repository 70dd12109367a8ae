// Writes RTCP packets. Each packet is padded to a 32-bit word inside its own
// format (SDES and BYE with nulls, feedback with zero bytes); the padding bit
// is never used, so packets concatenate into a valid compound datagram.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "rtc/rtcp/packets.h"

namespace qv::rtc::rtcp {

// Appends one packet. Fails, leaving `out` as it was, when a field does not
// fit its format: more than 31 report blocks, SDES chunks or BYE sources, a
// CNAME or reason over 255 bytes, more than 255 REMB SSRCs, a NACK or FIR
// without entries, a packet over 65535 words, an inconsistent transport
// feedback.
Result<void> AppendPacket(const Packet& packet, std::vector<uint8_t>& out);

// The packets as one compound datagram, in the given order. Reduced-size
// RTCP allows any first packet; a full compound starts with an SR or RR.
Result<std::vector<uint8_t>> WriteCompound(std::span<const Packet> packets);

// The largest bitrate REMB can carry at or below `bps` (18-bit mantissa).
uint64_t RembRepresentable(uint64_t bps);

}  // namespace qv::rtc::rtcp
