// Trickled remote candidates that overtook the description they belong to:
// the first offer, an ICE restart's offer (its new ufrag is not the applied
// description's), or the answer to the host's outstanding offer (a candidate
// without a ufrag then belongs to that answer). Applied at once, they would
// join the old ICE generation and be lost with it, so they wait here, within
// a bound, until the next description is applied.
//
// Thread-safe; its lock is a leaf.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error.h"
#include "rtc/ice/candidate.h"
#include "rtc/jsep/signaling_state.h"
#include "rtc/peer/peer_surface.h"

namespace qv::webrtc {

inline constexpr std::size_t kMaxQueuedRemoteCandidates = 64;

class CandidateWaitingRoom {
 public:
  // Whether `c` belongs to a description not applied yet, given the applied
  // remote description (none yet) and the signaling state.
  static bool Overtakes(const rtc::ice::CandidateInit& c,
                        const std::optional<rtc::peer::Description>& remote,
                        rtc::jsep::SignalingState state);

  // Keeps `c` until the next description; refused past the bound.
  Result<void> Park(rtc::ice::CandidateInit c);

  // Empties the room: the candidates of the applied description `remote`, in
  // the order they came. Those of an ICE generation it ended are dropped and
  // logged.
  std::vector<rtc::ice::CandidateInit> TakeFor(const std::optional<rtc::peer::Description>& remote);

 private:
  std::mutex mu_;
  std::vector<rtc::ice::CandidateInit> waiting_;  // guarded by mu_
};

}  // namespace qv::webrtc
