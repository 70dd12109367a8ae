// "quality_status": the periodic report of the host's quality state to the
// viewer, built from the adapter's status block, the quality in force, the
// automatic loop's fields while it steers, and the arbiter's revision.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "webrtc/quality/quality_adapter.h"
#include "webrtc/quality/quality_arbiter.h"
#include "webrtc/quality/quality_media.h"

namespace qv::webrtc {

// The automatic loop's fields, present while it steers.
struct AutoStatus {
  bool fast_link = false;
  std::optional<std::chrono::milliseconds> next_up;  // until the next climb; none: not pending
  std::string reason;
  std::optional<double> rtt_ms;  // the selected pair's round-trip time
  int rung = 1;
};

struct PathPolicyStatus {
  std::int64_t ceiling_kbps = 0;
  std::string path = "unknown";  // "direct", "relay" or "unknown"
  std::int64_t version = 0;
};

struct QualityStatusInput {
  QualityStatus adapter;
  QualitySettings current;  // the peer's quality in force
  std::optional<AutoStatus> automatic;
  std::optional<PathPolicyStatus> path_policy;
  QualityMeta meta;
  std::int64_t timestamp_ms = 0;  // Unix milliseconds
};

json::Value QualityStatusToJson(const QualityStatusInput& in);

}  // namespace qv::webrtc
