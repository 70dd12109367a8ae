// The monitor streams' half of the path ceiling's targets: every active
// stream's applied bitrate and the one its owner asked for, and a re-rate
// that keeps the stream's frame rate, scale and request.
#pragma once

#include <utility>
#include <vector>

#include "webrtc/icepolicy/ceiling_targets.h"
#include "webrtc/monitors/monitor_service.h"

namespace qv::webrtc {

class MonitorCeilingTarget final : public icepolicy::MonitorCeilingTargets {
 public:
  // `service` outlives this object.
  explicit MonitorCeilingTarget(MonitorService& service) : service_(service) {}

  std::vector<std::pair<int, icepolicy::StreamRate>> Monitors() override;
  Result<void> ApplyMonitor(int monitor_id, std::int64_t bps) override;

 private:
  MonitorService& service_;
};

}  // namespace qv::webrtc
