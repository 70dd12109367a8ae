// libFuzzer entry point for the DCEP parser: whatever a remote puts on PPID
// 50 reaches ParseDcep. A message that parses must serialise back to the
// same bytes, except for the reliability parameter of a reliable channel,
// which RFC 8832 tells the receiver to ignore.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "rtc/sctp/dcep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  auto parsed = qv::rtc::sctp::ParseDcep(input);
  if (!parsed) return 0;
  if (const auto* open = std::get_if<qv::rtc::sctp::DcepOpen>(&*parsed)) {
    auto again = qv::rtc::sctp::SerializeDcepOpen(*open);
    if (!again || again->size() != size) std::abort();
    auto reparsed = qv::rtc::sctp::ParseDcep(*again);
    if (!reparsed || std::get<qv::rtc::sctp::DcepOpen>(*reparsed) != *open) std::abort();
  } else if (size != 1) {
    std::abort();
  }
  return 0;
}
