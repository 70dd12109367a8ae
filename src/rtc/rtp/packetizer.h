// Payload packetizers turn one encoded frame into RTP payloads; the matching
// depacketizers put one frame back together and refuse frames with missing
// pieces. The caller fills the RTP header (WrapPayloads does it for one
// stream). A packetizer belongs to one stream and is called from one thread;
// depacketizers keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "rtc/rtp/rtp_packet.h"

namespace qv::rtc::rtp {

struct Payload {
  std::vector<uint8_t> data;
  bool marker = false;  // set on the last payload of a frame only
  bool operator==(const Payload&) const = default;
};

class Packetizer {
 public:
  virtual ~Packetizer() = default;
  // Every payload is at most `max_payload_size` bytes. Refuses an empty frame
  // and a size too small for the format's smallest fragment.
  virtual Result<std::vector<Payload>> Packetize(std::span<const uint8_t> frame,
                                                 std::size_t max_payload_size) = 0;
};

class Depacketizer {
 public:
  virtual ~Depacketizer() = default;
  // The payloads of one frame in sequence order back into the frame; an error
  // when a piece is missing or a payload is malformed.
  virtual Result<std::vector<uint8_t>> Depacketize(
      std::span<const std::span<const uint8_t>> payloads) const = 0;
};

// The RTP stream a packetizer's output goes to.
struct RtpStreamParams {
  uint32_t ssrc = 0;
  uint8_t payload_type = 0;
};

// Stamps one frame's payloads with the stream's SSRC and payload type, the
// frame's timestamp and consecutive sequence numbers from `next_sequence`,
// which is left one past the last (wrapping at 65536).
std::vector<RtpPacket> WrapPayloads(std::vector<Payload> payloads, const RtpStreamParams& stream,
                                    uint32_t timestamp, uint16_t& next_sequence);

// The packets of one frame, in order, through `depacketizer`. Refuses a gap
// in the sequence numbers, packets of different timestamps or SSRCs, and a
// marker missing from the last packet or present on an earlier one.
Result<std::vector<uint8_t>> DepacketizeFrame(std::span<const RtpPacket> packets,
                                              const Depacketizer& depacketizer);

// Splits H.264/H.265 Annex B byte streams (3- and 4-byte start codes) into NAL
// units, without start codes or trailing zero bytes; empty NAL units are
// dropped. Refuses input that does not begin with a start code (leading zero
// bytes allowed).
Result<std::vector<std::span<const uint8_t>>> SplitAnnexB(std::span<const uint8_t> stream);

}  // namespace qv::rtc::rtp
