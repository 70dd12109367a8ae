// libFuzzer entry point for the transport-wide feedback parser, fed the
// content of an RTPFB FMT 15 packet (after its 4-byte header). Feedback that
// parses must write, read back through the compound reader as the same
// value, and rebuild from its arrivals to the same arrivals (up to the
// reference time's wrap).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "rtc/rtcp/reader.h"
#include "rtc/rtcp/transport_feedback.h"
#include "rtc/rtcp/writer.h"

namespace qv::rtc::rtcp {

inline int FuzzTransportFeedback(const uint8_t* data, size_t size) {
  const ParseOptions options;
  auto fb =
      ParseTransportFeedback(std::span<const uint8_t>(data, size), options.max_twcc_status_count);
  if (!fb) return 0;
  std::vector<uint8_t> bytes;
  if (!WriteTransportFeedback(*fb, bytes)) std::abort();
  const auto again = ParseCompound(bytes, options);
  if (again.error || again.packets.size() != 1) std::abort();
  const auto* reread = std::get_if<TransportFeedback>(&again.packets[0]);
  if (reread == nullptr || *reread != *fb) std::abort();

  const auto arrivals = ReceivedArrivals(*fb);
  if (!arrivals.empty()) {
    auto rebuilt = BuildTransportFeedback({.sender_ssrc = fb->sender_ssrc,
                                           .media_ssrc = fb->media_ssrc,
                                           .feedback_packet_count = fb->feedback_packet_count,
                                           .base_sequence_number = arrivals[0].sequence_number},
                                          arrivals);
    if (!rebuilt) std::abort();
    // Compared from the first arrival: the 24-bit reference time wraps, so a
    // rebuilt reference may sit a whole wrap away.
    const auto again_arrivals = ReceivedArrivals(*rebuilt);
    if (again_arrivals.size() != arrivals.size()) std::abort();
    for (size_t i = 0; i < arrivals.size(); ++i) {
      if (again_arrivals[i].sequence_number != arrivals[i].sequence_number ||
          again_arrivals[i].arrival - again_arrivals[0].arrival !=
              arrivals[i].arrival - arrivals[0].arrival) {
        std::abort();
      }
    }
  }
  return 0;
}

}  // namespace qv::rtc::rtcp

#ifndef QV_RTCP_FUZZ_NO_ENTRY_POINT
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qv::rtc::rtcp::FuzzTransportFeedback(data, size);
}
#endif
