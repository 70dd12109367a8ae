// libFuzzer entry point for what a viewer hands the audio path: the first
// byte picks the target, the rest is the input. 0: an offer's SDP through
// the audio-section scan, 1: an "audio_control" message through its decoder.
// Nothing may crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/audiohost/contracts.h"
#include "services/audiohost/offer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    const auto scan = qv::audiohost::ScanOfferAudio(in);
    if (scan.usable && !scan.present) __builtin_trap();
  } else {
    (void)qv::audiohost::DecodeAudioControl(in);
  }
  return 0;
}
