// libFuzzer entry point for the readers of what the signaling surface
// carries and of what the post-quantum transcript takes from it: the
// description and candidate JSON, the SHA-256 fingerprint of an SDP, both
// fingerprints of the applied descriptions, and the codec lines the offer
// log repeats. A description that decodes must survive encoding again
// unchanged; a fingerprint that reads is 32 bytes, and the same one whether
// it comes from the text or from the applied descriptions.
//
// Input format: a selector byte, then the text; for the applied
// descriptions, the remote offer and the local answer separated by a NUL
// (which no readable SDP holds).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rtc/peer/fake_peer.h"
#include "webrtc/peer_connection.h"
#include "webrtc/sdp_fingerprint.h"

namespace qv::webrtc::fuzz {

enum Reader : uint8_t { kDescription, kCandidate, kFingerprint, kApplied, kReaderCount };

inline void CheckFingerprint(std::string_view sdp) {
  auto fp = SDPFingerprintSHA256(sdp);
  if (fp && fp->size() != 32) std::abort();
  if (fp && !StrictSDPLineEndings(sdp)) std::abort();
}

// Returns whether the reader the input selects accepted the text.
inline bool ReadSessionInput(std::string_view input) {
  if (input.empty()) return false;
  const auto reader = static_cast<Reader>(static_cast<uint8_t>(input[0]) % kReaderCount);
  const std::string_view text = input.substr(1);
  switch (reader) {
    case kDescription: {
      auto d = DecodeDescription(text);
      if (!d) return false;
      auto again = DecodeDescription(EncodeDescription(*d));
      if (!again || again->type != d->type || again->sdp != d->sdp) std::abort();
      CheckFingerprint(d->sdp);
      for (std::string_view line : CodecLinesOfInterest(d->sdp)) {
        if (line.find("\r\n") != std::string_view::npos) std::abort();
      }
      (void)SDPSupportsCodec(d->sdp, "H265");
      return true;
    }
    case kCandidate:
      return DecodeCandidate(text).has_value();
    case kFingerprint:
      CheckFingerprint(text);
      return SDPFingerprintSHA256(text).has_value();
    case kApplied: {
      const size_t nul = text.find('\0');
      const std::string remote(text.substr(0, nul));
      const std::string local(nul == std::string_view::npos ? "" : text.substr(nul + 1));
      rtc::peer::FakePeer pc;
      if (!pc.SetRemoteDescription({rtc::jsep::SdpType::kOffer, remote}) ||
          !pc.SetLocalDescription({rtc::jsep::SdpType::kAnswer, local}))
        std::abort();
      auto both = DescriptionFingerprints(&pc);
      (void)RemoteMaxMessageSize(&pc);
      if (!both) return false;
      if (both->first != SDPFingerprintSHA256(remote).value_or("") ||
          both->second != SDPFingerprintSHA256(local).value_or(""))
        std::abort();
      return true;
    }
    case kReaderCount:
      break;
  }
  return false;
}

}  // namespace qv::webrtc::fuzz

#ifndef QV_FUZZ_NO_ENTRY_POINT
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::webrtc::fuzz::ReadSessionInput(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
#endif
