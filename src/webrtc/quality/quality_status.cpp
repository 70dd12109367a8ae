#include "webrtc/quality/quality_status.h"

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string_view>

namespace qv::webrtc {
namespace {

constexpr std::array<std::string_view, 11> kAutoReasons{"cpu",    "lan",     "rtt",     "loss",
                                                        "floor",  "queue",   "limits",  "static",
                                                        "warmup", "backoff", "capacity"};

json::Value AutoToJson(const AutoStatus& a) {
  json::Value v = json::Value::object();
  v["lan"] = a.fast_link;
  if (a.next_up && a.next_up->count() > 0) v["next_up_ms"] = a.next_up->count();
  bool known = false;
  for (std::string_view r : kAutoReasons) known = known || r == a.reason;
  v["reason"] = known ? a.reason : "capacity";
  if (a.rtt_ms && *a.rtt_ms != 0) v["rtt_ms"] = static_cast<std::int64_t>(std::round(*a.rtt_ms));
  v["rung"] = "R" + std::to_string(a.rung >= 0 && a.rung <= 5 ? a.rung : 0);
  return v;
}

}  // namespace

json::Value QualityStatusToJson(const QualityStatusInput& in) {
  json::Value v = json::Value::object();
  if (in.automatic) v["auto"] = AutoToJson(*in.automatic);
  v["config"] = QualityConfigToJson(in.adapter.config);
  v["connection_epoch"] = in.meta.epoch;
  json::Value current = json::Value::object();
  current["bitrate"] = in.current.bitrate / 1000;
  current["fps"] = in.current.fps;
  current["scale"] = in.current.scale;
  v["current"] = std::move(current);
  v["estimated_bandwidth"] = in.adapter.estimated_bandwidth / 1000;
  json::Value gcc = json::Value::object();
  gcc["delay_variation"] = 0.0;
  gcc["loss_rate"] = 0.0;
  gcc["state"] = in.adapter.gcc_state;
  v["gcc_stats"] = std::move(gcc);
  v["manual_fps_max"] = 60;
  v["manual_fps_min"] = 1;
  v["max_bitrate_kbps"] = 100000;
  v["min_scale"] = 0.33;
  v["mode"] = in.adapter.mode;
  v["origin"] = in.meta.origin;
  if (in.path_policy) {
    json::Value p = json::Value::object();
    p["ceiling_kbps"] = in.path_policy->ceiling_kbps;
    p["path"] = in.path_policy->path;
    p["version"] = in.path_policy->version;
    v["path_policy"] = std::move(p);
  }
  v["quality_protocol_version"] = 2;
  v["reason"] = in.meta.reason;
  v["revision"] = in.meta.revision;
  v["timestamp"] = in.timestamp_ms;
  v["type"] = "quality_status";
  if (in.adapter.warning) v["warning"] = HostMessageToJson(*in.adapter.warning);
  return v;
}

}  // namespace qv::webrtc
