// libFuzzer entry point for the SDP gate of a host-authentication peer: a
// script of remote descriptions, the key proof arriving between them, and a
// stack that may refuse. Whatever the descriptions hold, the gate admits at
// most one description before the proof, and that one an offer with a
// single application section; the fingerprint it pins is 32 bytes, is the
// fingerprint of every description it admits, and never changes; each
// refusal of its own is a GateError, and a stack refusal comes back as it
// was and pins nothing.
//
// Input format: a byte whose bit 0 gives the gate its fallback allowance,
// then steps: a flags byte (bits 0-1 the type, bit 2 the proof arrives
// first, bit 3 the stack refuses) and the SDP, a 2-byte big-endian length
// and that many bytes (capped, a short last one takes what is left).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "rtc/sdp/sdp.h"
#include "webrtc/hostauth/sdp_gate.h"
#include "webrtc/sdp_fingerprint.h"

namespace qv::webrtc::hostauth::fuzz {

inline constexpr size_t kMaxSdp = 16 * 1024;

// Runs one script; returns how many descriptions the gate admitted.
inline int RunGateScript(std::span<const uint8_t> input) {
  if (input.empty()) return 0;
  static constexpr std::string_view kTypes[] = {"offer", "answer", "pranswer", "rollback"};
  SdpGate gate((input[0] & 1) != 0);
  size_t at = 1;
  bool verified = false;
  int admitted = 0;
  int steps = 0;
  while (at < input.size() && steps++ < 32) {
    const uint8_t flags = input[at++];
    size_t len = 0;
    if (at + 2 <= input.size()) len = static_cast<size_t>(input[at]) << 8 | input[at + 1];
    at = std::min(at + 2, input.size());
    len = std::min({len, kMaxSdp, input.size() - at});
    const std::string_view sdp(reinterpret_cast<const char*>(input.data() + at), len);
    at += len;

    if (flags & 4) {
      gate.MarkVerified();
      verified = true;
    }
    const std::string_view type = kTypes[flags & 3];
    const bool stack_refuses = (flags & 8) != 0;
    const std::string pinned = gate.ClientFingerprint();
    bool applied = false;
    auto result = gate.Apply(type, sdp, [&]() -> Result<void> {
      if (applied) std::abort();  // once per description
      applied = true;
      if (stack_refuses) return Fail(Error::New("stack refused"));
      return {};
    });
    if (!result) {
      // A refusal pins nothing; only the stack's own comes back without a
      // reason.
      if (gate.ClientFingerprint() != pinned) std::abort();
      if ((AsGateError(result.error()) == nullptr) != (applied && stack_refuses)) std::abort();
      continue;
    }
    if (!applied || stack_refuses) std::abort();
    ++admitted;
    auto fp = SDPFingerprintSHA256(sdp);
    if (!fp || fp->size() != 32 || gate.ClientFingerprint() != *fp) std::abort();
    if (!pinned.empty() && pinned != *fp) std::abort();
    if (!verified) {
      if (admitted > 1 || type != "offer") std::abort();
      auto parsed = rtc::sdp::Parse(sdp);
      if (!parsed) std::abort();
      const auto applications =
          std::count_if(parsed->media.begin(), parsed->media.end(),
                        [](const auto& m) { return m.media == "application"; });
      if (applications != 1) std::abort();
    }
  }
  return admitted;
}

}  // namespace qv::webrtc::hostauth::fuzz

#ifndef QV_FUZZ_NO_ENTRY_POINT
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::webrtc::hostauth::fuzz::RunGateScript(std::span<const uint8_t>(data, size));
  return 0;
}
#endif
