#include "webrtc/monitors/replies.h"

#include <nlohmann/json.hpp>

namespace qv::webrtc {

json::Value MonitorEnabledMessage(int id, int native_width, int native_height) {
  json::Value m = json::Value::object();
  m["height"] = native_height;
  m["monitor_id"] = id;
  m["type"] = "monitor_enabled";
  m["width"] = native_width;
  return m;
}

json::Value MonitorDisabledMessage(int id) {
  json::Value m = json::Value::object();
  m["monitor_id"] = id;
  m["type"] = "monitor_disabled";
  return m;
}

json::Value MonitorSelectedMessage(int id, int width, int height, SelectedSize kind) {
  json::Value m = json::Value::object();
  m["height"] = height;
  m["monitor_id"] = id;
  if (kind == SelectedSize::kNative) {
    m["native_height"] = height;
    m["native_width"] = width;
  } else {
    m["stream_height"] = height;
    m["stream_width"] = width;
  }
  m["type"] = "monitor_selected";
  m["width"] = width;
  return m;
}

json::Value MonitorSelectFailedMessage(int id, std::string_view code,
                                       const std::map<std::string, std::string>& params,
                                       std::string_view detail) {
  json::Value err = json::Value::object();
  err["code"] = code;
  if (!params.empty()) {
    json::Value p = json::Value::object();
    for (const auto& [k, v] : params) p[k] = v;
    err["params"] = std::move(p);
  }
  json::PutIfNotEmpty(err, "detail", detail);
  json::Value m = json::Value::object();
  m["error"] = std::move(err);
  m["monitor_id"] = id;
  m["type"] = "monitor_select_failed";
  return m;
}

json::Value MonitorQualityAppliedMessage(const QualityApplied& q) {
  json::Value m = json::Value::object();
  m["bitrate"] = q.bitrate_bps / 1000;
  m["codec"] = q.encoder.codec;
  json::PutIfNotEmpty(m, "connection_epoch", q.connection_epoch);
  m["fps"] = q.fps;
  m["hardware"] = q.encoder.hardware_status == "hardware";
  m["hardware_status"] = q.encoder.hardware_status;
  m["height"] = q.height;
  json::PutIfNotEmpty(m, "implementation", q.encoder.implementation);
  m["monitor_id"] = q.monitor_id;
  json::PutIfNotEmpty(m, "request_id", q.request_id);
  json::PutU64IfNotZero(m, "revision", q.revision);
  m["scale"] = q.scale;
  m["type"] = "monitor_quality_applied";
  m["width"] = q.width;
  return m;
}

json::Value MonitorFocusAckMessage(int id, std::string_view request_id,
                                   std::string_view incarnation, bool success,
                                   std::string_view code, std::string_view detail) {
  json::Value m = json::Value::object();
  m["desktop_incarnation"] = incarnation;
  if (!code.empty()) {
    json::Value err = json::Value::object();
    err["code"] = code;
    json::PutIfNotEmpty(err, "detail", detail);
    m["error"] = std::move(err);
  }
  m["monitor_id"] = id;
  m["request_id"] = request_id;
  m["success"] = success;
  m["type"] = "monitor_focus_ack";
  return m;
}

}  // namespace qv::webrtc
