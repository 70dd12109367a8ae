#include "webrtc/icepolicy/ceiling_targets.h"

namespace qv::webrtc::icepolicy {

bool SessionCeilingTargets::ManualQualityOwnsPrimary() {
  return parts_.primary && parts_.primary->ManualQualityOwnsPrimary();
}

std::optional<StreamRate> SessionCeilingTargets::Primary() {
  if (!parts_.primary) return std::nullopt;
  return parts_.primary->Primary();
}

Result<void> SessionCeilingTargets::ApplyPrimary(std::int64_t bps) {
  if (!parts_.primary) return Fail(Error::New("no primary stream"));
  return parts_.primary->ApplyPrimary(bps);
}

std::vector<std::pair<int, StreamRate>> SessionCeilingTargets::Monitors() {
  if (!parts_.monitors) return {};
  return parts_.monitors->Monitors();
}

Result<void> SessionCeilingTargets::ApplyMonitor(int monitor_id, std::int64_t bps) {
  if (!parts_.monitors) return Fail(Error::New("no stream"));
  return parts_.monitors->ApplyMonitor(monitor_id, bps);
}

void SessionCeilingTargets::Reapplied() {
  if (parts_.reapplied) parts_.reapplied();
}

}  // namespace qv::webrtc::icepolicy
