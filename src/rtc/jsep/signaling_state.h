// The offer/answer signaling-state machine (RFC 8829 §4.1.8 and the W3C
// RTCSignalingState transitions), as a pure function of the current state
// and the description being set. The peer connection keeps the state and
// calls Apply before it touches any transport, so a refused description
// changes nothing.
//
// The W3C "implicit rollback" (a remote offer in have-local-offer, for
// perfect negotiation) is the caller's choice, not the table's: the caller
// applies kRollback and then the offer.
#pragma once

#include <string_view>

#include "core/error.h"

namespace qv::rtc::jsep {

enum class SignalingState {
  kStable,
  kHaveLocalOffer,
  kHaveRemoteOffer,
  kHaveLocalPranswer,
  kHaveRemotePranswer,
  kClosed,
};

enum class SdpType { kOffer, kPranswer, kAnswer, kRollback };

// Every refused transition wraps this (the W3C InvalidStateError).
const Error& ErrInvalidState();

// The state after setting a local (`local`) or remote description of `type`
// in state `from`; an illegal transition is an error such as
// "jsep: cannot set local answer in state stable". Rollback, local or
// remote, returns have-local-offer and have-remote-offer to stable.
Result<SignalingState> Apply(SignalingState from, bool local, SdpType type);

// The W3C texts: "stable", "have-local-offer", ..., "closed".
std::string_view ToString(SignalingState state);

// "offer", "pranswer", "answer", "rollback".
std::string_view ToString(SdpType type);
Result<SdpType> ParseSdpType(std::string_view text);

}  // namespace qv::rtc::jsep
