// Reads a compound RTCP datagram (RFC 3550 §6.1) into typed packets. Reduced-
// size RTCP (RFC 5506, as browsers send it with rtcp-rsize) is accepted: the
// datagram may start with any packet type. Pure function: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "rtc/rtcp/errors.h"
#include "rtc/rtcp/packets.h"

namespace qv::rtc::rtcp {

struct ParseOptions {
  // Generic NACK numbers kept per datagram; a flood beyond is dropped and the
  // packet that hit the limit is marked `capped`.
  size_t max_nack_sequence_numbers = 1024;
  // Transport-wide feedback statuses per datagram: a feedback that would go
  // past it is refused. A browser reports roughly 100 ms of packets per
  // feedback, far below this; a run-length chunk names 8191 packets in two
  // bytes, so without a limit per datagram a small one could claim megabytes.
  size_t max_twcc_status_count = 16384;
};

struct ParsedCompound {
  // Packets in datagram order.
  std::vector<Packet> packets;
  // Well-framed packets of a type this reader does not read (APP, XR,
  // unknown feedback messages); passed over by their length.
  size_t skipped = 0;
  // Why part of the datagram was not read; wraps ErrMalformed(). A packet
  // whose content is malformed is dropped and reading goes on with the next
  // one; a header that cannot be framed (short, version not 2, a length past
  // the end: ErrTruncated()) ends reading. Packets read before stay.
  std::optional<Error> error;
};

ParsedCompound ParseCompound(std::span<const uint8_t> datagram, const ParseOptions& options = {});

}  // namespace qv::rtc::rtcp
