#include "rtc/jsep/signaling_state.h"

#include <optional>
#include <string>

#include "core/format.h"

namespace qv::rtc::jsep {

namespace {

using S = SignalingState;

// The one legal successor, or nullopt.
std::optional<S> Next(S from, bool local, SdpType type) {
  switch (type) {
    case SdpType::kOffer:
      // A new offer may replace our own pending one (or theirs), never the
      // other side's pending one: that is glare, resolved by rollback.
      if (local && (from == S::kStable || from == S::kHaveLocalOffer)) return S::kHaveLocalOffer;
      if (!local && (from == S::kStable || from == S::kHaveRemoteOffer)) return S::kHaveRemoteOffer;
      return std::nullopt;
    case SdpType::kPranswer:
      if (local && (from == S::kHaveRemoteOffer || from == S::kHaveLocalPranswer)) {
        return S::kHaveLocalPranswer;
      }
      if (!local && (from == S::kHaveLocalOffer || from == S::kHaveRemotePranswer)) {
        return S::kHaveRemotePranswer;
      }
      return std::nullopt;
    case SdpType::kAnswer:
      if (local && (from == S::kHaveRemoteOffer || from == S::kHaveLocalPranswer))
        return S::kStable;
      if (!local && (from == S::kHaveLocalOffer || from == S::kHaveRemotePranswer)) {
        return S::kStable;
      }
      return std::nullopt;
    case SdpType::kRollback:
      // Only a pending offer can be withdrawn; a provisional answer has
      // already committed the answerer's transports.
      if (from == S::kHaveLocalOffer || from == S::kHaveRemoteOffer) return S::kStable;
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

const Error& ErrInvalidState() {
  static const Error err = Error::New("jsep: invalid state");
  return err;
}

Result<SignalingState> Apply(SignalingState from, bool local, SdpType type) {
  if (auto next = Next(from, local, type)) return *next;
  return Fail(Error::Wrap(Sprintf("jsep: cannot set %s %s in state %s", local ? "local" : "remote",
                                  ToString(type), ToString(from)),
                          {ErrInvalidState()}));
}

std::string_view ToString(SignalingState state) {
  switch (state) {
    case S::kStable:
      return "stable";
    case S::kHaveLocalOffer:
      return "have-local-offer";
    case S::kHaveRemoteOffer:
      return "have-remote-offer";
    case S::kHaveLocalPranswer:
      return "have-local-pranswer";
    case S::kHaveRemotePranswer:
      return "have-remote-pranswer";
    case S::kClosed:
      return "closed";
  }
  return "closed";
}

std::string_view ToString(SdpType type) {
  switch (type) {
    case SdpType::kOffer:
      return "offer";
    case SdpType::kPranswer:
      return "pranswer";
    case SdpType::kAnswer:
      return "answer";
    case SdpType::kRollback:
      return "rollback";
  }
  return "offer";
}

Result<SdpType> ParseSdpType(std::string_view text) {
  for (SdpType t : {SdpType::kOffer, SdpType::kPranswer, SdpType::kAnswer, SdpType::kRollback}) {
    if (text == ToString(t)) return t;
  }
  std::string_view shown = text.substr(0, 32);
  return Fail(Errorf("jsep: unknown description type %q", shown));
}

}  // namespace qv::rtc::jsep
