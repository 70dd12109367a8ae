// The streams a path ceiling reaches, assembled from their owners: quality
// control owns the primary stream's rate, the monitor service every other
// stream's. Each owner implements its half; SessionCeilingTargets joins
// them (either may be missing) into the CeilingTargets a PathCeiling uses.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/error.h"
#include "webrtc/icepolicy/path_policy.h"

namespace qv::webrtc::icepolicy {

class PrimaryCeilingTarget {
 public:
  virtual ~PrimaryCeilingTarget() = default;
  virtual bool ManualQualityOwnsPrimary() = 0;
  // nullopt: no video encoder.
  virtual std::optional<StreamRate> Primary() = 0;
  virtual Result<void> ApplyPrimary(std::int64_t bps) = 0;
};

class MonitorCeilingTargets {
 public:
  virtual ~MonitorCeilingTargets() = default;
  virtual std::vector<std::pair<int, StreamRate>> Monitors() = 0;
  virtual Result<void> ApplyMonitor(int monitor_id, std::int64_t bps) = 0;
};

class SessionCeilingTargets final : public CeilingTargets {
 public:
  struct Parts {
    std::shared_ptr<PrimaryCeilingTarget> primary;    // null: no primary stream
    std::shared_ptr<MonitorCeilingTargets> monitors;  // null: no monitor streams
    // After a re-apply: the pacer's encoder target and a quality status.
    std::function<void()> reapplied;
  };
  explicit SessionCeilingTargets(Parts parts) : parts_(std::move(parts)) {}

  bool ManualQualityOwnsPrimary() override;
  std::optional<StreamRate> Primary() override;
  Result<void> ApplyPrimary(std::int64_t bps) override;
  std::vector<std::pair<int, StreamRate>> Monitors() override;
  Result<void> ApplyMonitor(int monitor_id, std::int64_t bps) override;
  void Reapplied() override;

 private:
  const Parts parts_;
};

}  // namespace qv::webrtc::icepolicy
