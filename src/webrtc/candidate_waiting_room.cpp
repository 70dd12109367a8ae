#include "webrtc/candidate_waiting_room.h"

#include <set>
#include <string>

#include "core/log.h"
#include "webrtc/diagnostics/ice_outcome.h"

namespace qv::webrtc {

bool CandidateWaitingRoom::Overtakes(const rtc::ice::CandidateInit& c,
                                     const std::optional<rtc::peer::Description>& remote,
                                     rtc::jsep::SignalingState state) {
  if (!remote) return true;
  if (!c.username_fragment.empty()) {
    return !diagnostics::AppliedRemoteUfrags(remote->sdp).contains(c.username_fragment);
  }
  return state == rtc::jsep::SignalingState::kHaveLocalOffer;
}

Result<void> CandidateWaitingRoom::Park(rtc::ice::CandidateInit c) {
  std::lock_guard lock(mu_);
  if (waiting_.size() >= kMaxQueuedRemoteCandidates) {
    return Fail(Error::New("webrtc: too many candidates before the remote description"));
  }
  waiting_.push_back(std::move(c));
  return {};
}

std::vector<rtc::ice::CandidateInit> CandidateWaitingRoom::TakeFor(
    const std::optional<rtc::peer::Description>& remote) {
  std::vector<rtc::ice::CandidateInit> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(waiting_);
  }
  const std::set<std::string> ufrags =
      remote ? diagnostics::AppliedRemoteUfrags(remote->sdp) : std::set<std::string>{};
  std::vector<rtc::ice::CandidateInit> due;
  due.reserve(taken.size());
  for (auto& c : taken) {
    if (!c.username_fragment.empty() && !ufrags.contains(c.username_fragment)) {
      log::Printf("[ICE] dropped queued candidate of ufrag %q: not the applied description's",
                  c.username_fragment);
      continue;
    }
    due.push_back(std::move(c));
  }
  return due;
}

}  // namespace qv::webrtc
