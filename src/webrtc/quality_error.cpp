#include "webrtc/quality_error.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"

namespace qv::webrtc {

void SendQualityError(ControlChannel& ch, std::string_view code,
                      const std::map<std::string, std::string>& params, std::string_view detail) {
  json::Value error = json::Value::object();
  error["code"] = code;
  if (!params.empty()) {
    json::Value p = json::Value::object();
    for (const auto& [k, v] : params) p[k] = v;
    error["params"] = std::move(p);
  }
  if (!detail.empty()) error["detail"] = detail;
  json::Value msg = json::Value::object();
  msg["error"] = std::move(error);
  msg["type"] = "quality_error";
  if (auto ok = ch.Send(json::Write(msg)); !ok) {
    log::Printf("[QUALITY] Failed to send quality_error: %v", ok.error());
    return;
  }
  log::Printf("[QUALITY] Sent quality_error: %s", code);
}

}  // namespace qv::webrtc
