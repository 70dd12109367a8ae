// libFuzzer entry point: what a remote peer controls before any check has
// succeeded. The first byte picks the reader: even, a trickled candidate line;
// odd, a datagram the consent reader looks at. The rest is the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "rtc/ice/candidate.h"
#include "rtc/ice/consent.h"

namespace qv::rtc::ice::fuzz {

inline int RunOne(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    auto line = ParseCandidateLine(text);
    // What the reader lets through must hold up to what libnice assumes.
    if (line && (line->component == 0 || line->address.empty() || line->priority == 0 ||
                 (line->port == 0 && line->transport == "udp"))) {
      std::abort();
    }
  } else {
    auto id = BindingResponseId(rest);
    if (id && rest.size() < 20) std::abort();
  }
  return 0;
}

}  // namespace qv::rtc::ice::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qv::rtc::ice::fuzz::RunOne(data, size);
}
