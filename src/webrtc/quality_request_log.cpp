#include "webrtc/quality_request_log.h"

#include <nlohmann/json.hpp>

#include "core/strings.h"

namespace qv::webrtc {

std::string BoundedQualityRequestField(const json::Value& msg, std::string_view name) {
  if (!msg.is_object()) return "";
  auto it = msg.find(std::string(name));
  if (it == msg.end() || it->is_null()) return "";
  return BoundedLogText(it->is_string() ? it->get<std::string>() : json::Write(*it), 2048);
}

}  // namespace qv::webrtc
