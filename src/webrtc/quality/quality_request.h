// The viewer's "quality_request": decoding with the wire's rules (member
// names without regard to case, null as absent, exact kinds), the checks in
// their fixed order, and which way an admitted request takes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "webrtc/quality/quality_adapter.h"

namespace qv::webrtc {

struct MonitorScale {
  std::int64_t monitor_id = 0;
  double scale = 0;
};

struct QualityRequestV2 {
  std::string request_id;
  std::string connection_epoch;
  std::string mode;
  std::optional<std::string> preset_id;
  std::int64_t bitrate = 0;  // kbps; 0: absent
  std::int64_t fps = 0;      // 0: absent
  std::optional<double> scale;
  // Absent and empty differ: an empty list clears every override.
  std::optional<std::vector<MonitorScale>> monitor_scales;
  std::optional<QualityAdapterConfig> config;
  std::optional<bool> fast;

  // "quality_request(id=%s epoch=%s mode=%s preset=%s)"
  std::string String() const;
};

// Ids the protocol accepts: 1 to 128 bytes.
bool UsableQualityId(const std::string& id);

// Decodes the message object. On failure the error carries the text of the
// first decoding problem.
std::expected<QualityRequestV2, Error> DecodeQualityRequest(const json::Value& msg);

// The configuration's first error text, checked in a fixed order (mode,
// then bitrate, fps and scale, then the limits), so that the same request
// always gets the same answer; none for a valid or absent configuration.
std::optional<std::string> ValidateQualityConfig(const std::optional<QualityAdapterConfig>& c);

// The rejection reason of a decoded request that is not a fast-path
// request, or none when it passes every check.
std::optional<std::string> ValidateQualityRequest(const QualityRequestV2& r);

enum class QualityRoute {
  kManual,        // the manual transaction
  kExplicitAuto,  // an automatic mode or configuration
  kAutoScale,     // an automatic request that only moves the scale
};
QualityRoute RouteOf(const QualityRequestV2& r);

}  // namespace qv::webrtc
