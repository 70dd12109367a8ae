#include "webrtc/hostauth/sdp_gate.h"

#include "rtc/sdp/sdp.h"
#include "webrtc/sdp_fingerprint.h"

namespace qv::webrtc::hostauth {
namespace {

constexpr std::string_view kDirections[] = {"inactive", "sendrecv", "sendonly", "recvonly"};

// The section's one direction attribute, or "" when there is none or more
// than one.
std::string_view Direction(const rtc::sdp::MediaDescription& m) {
  std::string_view found;
  int count = 0;
  for (const auto& a : m.attributes) {
    for (auto d : kDirections) {
      if (a.key == d) {
        found = d;
        ++count;
      }
    }
  }
  return count == 1 ? found : std::string_view{};
}

}  // namespace

Error MakeGateError(std::string reason, std::string detail) {
  std::string text = "webrtc: hostauth gate: " + reason + " (" + detail + ")";
  return Error::WithValue(std::move(text), GateError{std::move(reason), std::move(detail)});
}

const GateError* AsGateError(const Error& err) { return As<GateError>(err); }

Result<void> SdpGate::CheckFirstOfferLocked(std::string_view sdp) const {
  auto parsed = rtc::sdp::Parse(sdp);
  if (!parsed) return Fail(MakeGateError("auth_offer", "offer unreadable"));
  int applications = 0;
  for (const auto& m : parsed->media) {
    if (m.media == "application") {
      ++applications;
    } else if (m.media == "audio" || m.media == "video") {
      if (fallback_ && Direction(m) == "inactive") continue;
      return Fail(MakeGateError("auth_offer", "media m-line in offer 1"));
    } else {
      return Fail(MakeGateError("auth_offer", "unknown m-line"));
    }
  }
  if (applications != 1) {
    return Fail(MakeGateError("auth_offer", "offer 1 needs one application section"));
  }
  return {};
}

Result<void> SdpGate::Apply(std::string_view type, std::string_view sdp,
                            const std::function<Result<void>()>& apply) {
  std::lock_guard lock(mu_);
  auto fp = SDPFingerprintSHA256(sdp);
  if (!fp) return Fail(MakeGateError("key_dtls", fp.error().Text()));
  if (!fp_client_.empty() && fp_client_ != *fp) {
    return Fail(MakeGateError("key_dtls", "fingerprint changed on renegotiation"));
  }
  if (!verified_) {
    if (applied_ > 0) return Fail(MakeGateError("auth_offer", "re-offer before ok"));
    if (type != "offer") return Fail(MakeGateError("auth_offer", "not an offer"));
    if (auto ok = CheckFirstOfferLocked(sdp); !ok) return ok;
  }
  if (auto ok = apply(); !ok) return ok;
  if (fp_client_.empty()) fp_client_ = *fp;
  ++applied_;
  return {};
}

void SdpGate::MarkVerified() {
  std::lock_guard lock(mu_);
  verified_ = true;
}

std::string SdpGate::ClientFingerprint() const {
  std::lock_guard lock(mu_);
  return fp_client_;
}

}  // namespace qv::webrtc::hostauth
