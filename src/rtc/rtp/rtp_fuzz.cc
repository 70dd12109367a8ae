// libFuzzer entry point for what arrives in an SRTP-unprotected RTP packet:
// the header, CSRCs, RFC 8285 extensions and padding. A packet that parses
// must serialize, parse again to the same packet, and not grow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rtc/rtp/extension_map.h"
#include "rtc/rtp/rtp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::rtc::rtp;
  const std::span<const uint8_t> input(data, size);
  auto view = ParseRtp(input);
  if (!view) return 0;
  if (view->payload.data() < data || view->payload.data() + view->payload.size() > data + size) {
    std::abort();
  }
  RtpPacket packet;
  packet.header = view->header;
  packet.payload.assign(view->payload.begin(), view->payload.end());
  packet.padding_size = view->padding_size;
  if (packet.Size() > size) std::abort();
  auto bytes = SerializeRtp(packet);
  if (!bytes || bytes->size() != packet.Size()) std::abort();
  auto again = ParseRtpPacket(*bytes);
  if (!again || !(*again == packet)) std::abort();

  // The typed readers on whatever ids the packet used.
  static const ExtensionMap map = [] {
    ExtensionMap m;
    (void)m.Register(1, kSdesMidUri);
    (void)m.Register(3, kTransportWideCcUri);
    (void)m.Register(2, kAbsSendTimeUri);
    return m;
  }();
  (void)GetTransportSequenceNumber(packet.header, map);
  (void)GetMid(packet.header, map);
  (void)GetAbsSendTime(packet.header, map);
  return 0;
}
