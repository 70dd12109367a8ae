#include "webrtc/monitors/cursor.h"

#include <nlohmann/json.hpp>

namespace qv::webrtc {

json::Value CursorCapabilitiesMessage(std::string_view stream_id, std::string_view mode) {
  json::Value m = json::Value::object();
  m["type"] = "cursor_capabilities";
  m["version"] = 1;
  m["stream_id"] = stream_id;
  m["mode"] = mode == "embedded" || mode == "separate" ? mode : "unavailable";
  m["coordinate_space"] = "monitor-native-hotspot";
  return m;
}

std::optional<json::Value> CursorSubscribeAnswer(const json::Value& msg) {
  if (!msg.is_object()) return std::nullopt;
  auto version = msg.find("version");
  if (version == msg.end() || !version->is_number() || version->get<double>() != 1.0) {
    return std::nullopt;
  }
  auto id = msg.find("stream_id");
  if (id == msg.end() || !id->is_string()) return std::nullopt;
  const auto& stream_id = id->get_ref<const std::string&>();
  if (stream_id.empty() || stream_id.size() > kMaxCursorStreamId) return std::nullopt;
  auto enabled = msg.find("enabled");
  if (enabled != msg.end() && enabled->is_boolean() && !enabled->get<bool>()) return std::nullopt;
  return CursorCapabilitiesMessage(stream_id, "unavailable");
}

}  // namespace qv::webrtc
