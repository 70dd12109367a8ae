// The path ceiling's way into quality control: the primary stream's rate as
// the ceiling sees it, and its re-apply under the apply lock.
#include "webrtc/quality/ceiling_target.h"

namespace qv::webrtc {

Result<void> QualityController::ApplyPathCeiling(std::int64_t bps) {
  std::lock_guard apply(apply_mu_);
  QualitySettings current;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Error::New("peer closed"));
    if (manual_owned_) return Fail(Error::New("manual quality owns the primary stream"));
    current = quality_;
  }
  auto applied = ApplyTarget(bps, current.fps, current.scale);
  if (!applied) return Fail(applied.error());
  return {};
}

bool QualityCeilingTarget::ManualQualityOwnsPrimary() { return quality_.manual_owned(); }

std::optional<icepolicy::StreamRate> QualityCeilingTarget::Primary() {
  const PrimaryMedia::State st = media_.Current();
  if (st.closed || !st.encoder) return std::nullopt;
  return icepolicy::StreamRate{.bps = quality_.quality().bitrate,
                               .requested_bps = quality_.path_requested_bps()};
}

Result<void> QualityCeilingTarget::ApplyPrimary(std::int64_t bps) {
  return quality_.ApplyPathCeiling(bps);
}

}  // namespace qv::webrtc
