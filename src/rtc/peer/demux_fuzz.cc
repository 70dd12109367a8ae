// libFuzzer entry point for the first-byte demultiplexing of datagrams on
// the bundled transport, and for the reader each kind is handed to. The
// kind must follow the RFC 7983 table (written out here on its own) and
// agree with the STUN and DTLS checks of the lower layers; whatever lands in
// a kind's reader must be handled there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rtc/dtls/records.h"
#include "rtc/ice/consent.h"
#include "rtc/peer/demux.h"
#include "rtc/rtcp/reader.h"
#include "rtc/rtp/rtp_packet.h"

namespace qv::rtc::peer::fuzz {

inline PacketKind Expected(std::span<const uint8_t> p) {
  if (p.empty()) return PacketKind::kOther;
  if (p[0] < 4) return PacketKind::kStun;
  if (p[0] >= 20 && p[0] < 64) return PacketKind::kDtls;
  if (p[0] >= 128 && p[0] < 192) {
    return p.size() > 1 && p[1] >= 192 && p[1] < 224 ? PacketKind::kRtcp : PacketKind::kRtp;
  }
  return PacketKind::kOther;
}

inline int FuzzDemux(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> packet(data, size);
  const PacketKind kind = Demux(packet);
  if (kind != Expected(packet)) std::abort();
  if (dtls::LooksLikeDtls(packet) != (kind == PacketKind::kDtls)) std::abort();
  if (ice::LooksLikeStun(packet) && kind != PacketKind::kStun) std::abort();
  switch (kind) {
    case PacketKind::kStun:
      if (ice::BindingResponseId(packet) && !ice::LooksLikeStun(packet)) std::abort();
      break;
    case PacketKind::kRtp: {
      auto rtp = rtp::ParseRtpPacket(packet);
      if (rtp && rtp->payload.size() > size) std::abort();
      break;
    }
    case PacketKind::kRtcp:
      (void)rtcp::ParseCompound(packet);
      break;
    case PacketKind::kDtls:
    case PacketKind::kOther:
      break;
  }
  return 0;
}

}  // namespace qv::rtc::peer::fuzz

#ifndef QV_FUZZ_NO_ENTRY_POINT
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qv::rtc::peer::fuzz::FuzzDemux(data, size);
}
#endif
