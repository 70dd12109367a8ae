// The SDP gate of a host-authentication peer: before the operator's key
// proof it admits exactly one first offer, with a single application
// section and nothing else, and it pins the viewer's DTLS fingerprint for
// the whole life of the connection (the media peer attached later applies
// its re-offers through the same gate). Any refusal is a GateError whose
// reason ends the grant.
//
// Thread-safe: the lock is held across a check and its apply, so two
// descriptions can never both pass as the first offer.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::webrtc::hostauth {

// A refusal of the gate or of the host-authentication peer. Reasons:
// "auth_offer", "key_dtls", "key_relay".
struct GateError {
  std::string reason;
  std::string detail;
};

// "webrtc: hostauth gate: <reason> (<detail>)", carrying the GateError.
Error MakeGateError(std::string reason, std::string detail);
// The refusal an error carries, or null for any other error.
const GateError* AsGateError(const Error& err);

class SdpGate {
 public:
  // `fallback`: the first offer may also carry inactive audio and video
  // sections (no caller sets it).
  explicit SdpGate(bool fallback = false) : fallback_(fallback) {}

  // Applies a remote description (`type` "offer", "answer", ...) with
  // `apply` once the gate admits it. A stack error from `apply` comes back
  // unchanged and records nothing.
  Result<void> Apply(std::string_view type, std::string_view sdp,
                     const std::function<Result<void>()>& apply);
  // The key proof is verified: later descriptions need only keep the
  // fingerprint.
  void MarkVerified();
  // The pinned 32-byte fingerprint; empty before the first offer.
  std::string ClientFingerprint() const;

 private:
  Result<void> CheckFirstOfferLocked(std::string_view sdp) const;

  const bool fallback_;
  mutable std::mutex mu_;
  std::string fp_client_;     // guarded by mu_
  std::int64_t applied_ = 0;  // guarded by mu_
  bool verified_ = false;     // guarded by mu_
};

}  // namespace qv::webrtc::hostauth
