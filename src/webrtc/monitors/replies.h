// The replies of the monitor protocol on "control_reliable". Keys in the
// order the viewer's decoder expects (sorted, as the service always wrote
// them).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/json.h"
#include "webrtc/control_dispatch.h"

namespace qv::webrtc {

json::Value MonitorEnabledMessage(int id, int native_width, int native_height);
json::Value MonitorDisabledMessage(int id);

// "monitor_selected" is sent by a selection with the monitor's native size
// and by a geometry rebuild of the primary with the encoded stream size.
// "width" and "height" keep what each sender always put there; beside them
// "native_width"/"native_height" or "stream_width"/"stream_height" say which
// size it is.
enum class SelectedSize { kNative, kStream };
json::Value MonitorSelectedMessage(int id, int width, int height, SelectedSize kind);

// {"error": {"code", "params"?, "detail"?}, "monitor_id", "type"}.
json::Value MonitorSelectFailedMessage(int id, std::string_view code,
                                       const std::map<std::string, std::string>& params,
                                       std::string_view detail);

struct QualityApplied {
  int monitor_id = 0;
  std::int64_t bitrate_bps = 0;
  int fps = 0;
  double scale = 1.0;
  int width = 0;  // the encoded size; 0 without a stream
  int height = 0;
  EncoderDescription encoder;  // empty without a stream
  std::string request_id;
  std::string connection_epoch;
  std::uint64_t revision = 0;
};
json::Value MonitorQualityAppliedMessage(const QualityApplied& q);

// {"desktop_incarnation", "error"?, "monitor_id", "request_id", "success",
// "type": "monitor_focus_ack"}; `detail` only with an error code.
json::Value MonitorFocusAckMessage(int id, std::string_view request_id,
                                   std::string_view incarnation, bool success,
                                   std::string_view code, std::string_view detail);

}  // namespace qv::webrtc
