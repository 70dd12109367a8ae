// The primary stream's half of the path ceiling's targets: its rate as
// quality control holds it (the applied bitrate and the one last asked for
// before any ceiling) and the re-apply through quality control's apply core,
// so that a ceiling never races a manual or automatic change.
#pragma once

#include <optional>

#include "webrtc/icepolicy/ceiling_targets.h"
#include "webrtc/quality/quality_controller.h"
#include "webrtc/quality/quality_media.h"

namespace qv::webrtc {

class QualityCeilingTarget final : public icepolicy::PrimaryCeilingTarget {
 public:
  // Both outlive this object.
  QualityCeilingTarget(QualityController& quality, PrimaryMedia& media)
      : quality_(quality), media_(media) {}

  bool ManualQualityOwnsPrimary() override;
  std::optional<icepolicy::StreamRate> Primary() override;
  Result<void> ApplyPrimary(std::int64_t bps) override;

 private:
  QualityController& quality_;
  PrimaryMedia& media_;
};

}  // namespace qv::webrtc
