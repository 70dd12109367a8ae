// libFuzzer entry point: any input either fails to parse or survives
// Parse -> Write -> Parse unchanged. Built by the fuzz configuration only
// (the .cc suffix keeps it out of the package library).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "rtc/sdp/round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = qv::rtc::sdp::CheckRoundTrip(text); !r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    std::abort();
  }
  return 0;
}
