#include "services/audiohost/contracts.h"

#include <nlohmann/json.hpp>

#include "services/audiohost/gate.h"

namespace qv::audiohost {

std::string AudioStateMessage(std::string_view state, std::string_view reason) {
  json::Value m = json::Value::object();
  m["type"] = "audio_state";
  m["state"] = state;
  json::PutIfNotEmpty(m, "reason", reason);
  m["profile"] = "standard";
  m["profiles"] = json::Value::array({"standard"});
  return json::Write(m);
}

json::Value DiagnosticsJson(const AudioDiagnostics& d) {
  json::Value m = json::Value::object();
  m["state"] = d.state;
  json::PutIfNotEmpty(m, "reason", d.reason);
  json::PutIfNotEmpty(m, "profile", d.profile);
  json::PutIfNotEmpty(m, "mix_format", d.mix_format);
  json::PutI64IfNotZero(m, "sample_rate", d.sample_rate);
  json::PutI64IfNotZero(m, "channels", d.channels);
  m["frames_captured"] = d.frames_captured;
  m["frames_silent"] = d.frames_silent;
  m["packets_sent"] = d.packets_sent;
  m["bytes_sent"] = d.bytes_sent;
  json::PutU64IfNotZero(m, "encode_us_p95", d.encode_us_p95);
  json::PutI64IfNotZero(m, "reopen_count", d.reopen_count);
  json::PutU64IfNotZero(m, "last_hresult", d.last_hresult);
  json::PutI64IfNotZero(m, "worker_restarts", d.worker_restarts);
  m["audio_dropped"] = d.audio_dropped;
  json::PutU64IfNotZero(m, "write_errors", d.write_errors);
  return m;
}

std::optional<AudioControl> DecodeAudioControl(std::string_view bytes) {
  auto v = json::Parse(bytes);
  if (!v || !v->is_object()) return std::nullopt;
  AudioControl c;
  if (auto it = v->find("v"); it != v->end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    c.v = it->get<std::int64_t>();
  }
  if (auto it = v->find("enabled"); it != v->end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    c.enabled = it->get<bool>();
  }
  if (auto it = v->find("profile"); it != v->end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    c.profile = it->get<std::string>();
  }
  if (auto it = v->find("bitrate_kbps"); it != v->end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
  }
  return c;
}

void StaticGate::Set(GateState s) {
  std::function<void()> listener;
  {
    std::lock_guard lock(mu_);
    state_ = std::move(s);
    listener = listener_;
  }
  if (listener) listener();
}

GateState StaticGate::State() {
  std::lock_guard lock(mu_);
  return state_;
}

void StaticGate::OnChanged(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

}  // namespace qv::audiohost
