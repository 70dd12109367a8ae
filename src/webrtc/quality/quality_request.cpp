#include "webrtc/quality/quality_request.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

#include "core/format.h"

namespace qv::webrtc {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The object with its members renamed to the names a decoder knows,
// matching them without regard to case the way the viewer's peers encode
// them; an exact name wins over a folded one, and a later member over an
// earlier one of the same kind. Anything but an object is returned as is.
json::Value Canonical(const json::Value& v, std::initializer_list<std::string_view> names) {
  if (!v.is_object()) return v;
  json::Value out = json::Value::object();
  std::set<std::string> exact;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    for (std::string_view name : names) {
      if (key == name) {
        out[std::string(name)] = it.value();
        exact.insert(std::string(name));
      } else if (EqualFold(key, name) && !exact.contains(std::string(name))) {
        out[std::string(name)] = it.value();
      }
    }
  }
  return out;
}

Error DecodeError(std::string text) { return Error::New("json: " + std::move(text)); }

std::expected<ParamConfig, Error> DecodeParam(const json::Value& raw, std::string_view name) {
  if (raw.is_null()) return ParamConfig{};
  if (!raw.is_object())
    return std::unexpected(DecodeError(Sprintf("cannot unmarshal into field config.%s", name)));
  const json::Value v = Canonical(raw, {"mode", "value", "min", "max"});
  json::ObjectReader r(v);
  ParamConfig p;
  p.mode = r.String("mode").value_or("");
  p.value = r.I64("value").value_or(0);
  p.min = r.I64("min").value_or(0);
  p.max = r.I64("max").value_or(0);
  if (!r.ok()) return std::unexpected(*r.error());
  return p;
}

std::expected<QualityAdapterConfig, Error> DecodeConfig(const json::Value& raw) {
  if (!raw.is_object()) return std::unexpected(DecodeError("cannot unmarshal into field config"));
  const json::Value v =
      Canonical(raw, {"mode", "bitrate", "fps", "scale", "smoothing_decrease", "smoothing_increase",
                      "min_change_percent", "min_change_interval"});
  json::ObjectReader r(v);
  QualityAdapterConfig c;
  c.mode = r.String("mode").value_or("");
  c.smoothing_decrease = r.Double("smoothing_decrease").value_or(0);
  c.smoothing_increase = r.Double("smoothing_increase").value_or(0);
  c.min_change_percent = r.Double("min_change_percent").value_or(0);
  c.min_change_interval_ms = r.I64("min_change_interval").value_or(0);
  if (!r.ok()) return std::unexpected(*r.error());
  const std::array<std::pair<const char*, ParamConfig*>, 3> params{
      {{"bitrate", &c.bitrate}, {"fps", &c.fps}, {"scale", &c.scale}}};
  for (auto [name, out] : params) {
    if (const json::Value* p = r.Raw(name)) {
      auto decoded = DecodeParam(*p, name);
      if (!decoded) return std::unexpected(decoded.error());
      *out = *decoded;
    }
  }
  return c;
}

std::expected<std::vector<MonitorScale>, Error> DecodeMonitorScales(const json::Value& raw) {
  if (!raw.is_array())
    return std::unexpected(DecodeError("cannot unmarshal into field monitor_scales"));
  std::vector<MonitorScale> out;
  for (const json::Value& e : raw) {
    if (e.is_null()) {
      out.push_back({});
      continue;
    }
    if (!e.is_object())
      return std::unexpected(DecodeError("cannot unmarshal into field monitor_scales"));
    const json::Value v = Canonical(e, {"monitor_id", "scale"});
    json::ObjectReader r(v);
    MonitorScale m;
    m.monitor_id = r.I64("monitor_id").value_or(0);
    m.scale = r.Double("scale").value_or(0);
    if (!r.ok()) return std::unexpected(*r.error());
    out.push_back(m);
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool KnownMode(const std::string& m) {
  return m == kQualityModeManual || m == kQualityModeAutoSettings || m == kQualityModeFullAuto;
}

}  // namespace

std::string QualityRequestV2::String() const {
  return Sprintf("quality_request(id=%s epoch=%s mode=%s preset=%s)", request_id, connection_epoch,
                 mode, std::string(Trim(preset_id.value_or(""))));
}

bool UsableQualityId(const std::string& id) { return !id.empty() && id.size() <= 128; }

std::expected<QualityRequestV2, Error> DecodeQualityRequest(const json::Value& msg) {
  if (!msg.is_object()) return std::unexpected(DecodeError("cannot unmarshal quality_request"));
  const json::Value v =
      Canonical(msg, {"type", "request_id", "connection_epoch", "mode", "preset_id", "bitrate",
                      "fps", "scale", "monitor_scales", "config", "fast"});
  json::ObjectReader r(v);
  QualityRequestV2 q;
  q.request_id = r.String("request_id").value_or("");
  q.connection_epoch = r.String("connection_epoch").value_or("");
  q.mode = r.String("mode").value_or("");
  q.preset_id = r.String("preset_id");
  q.bitrate = r.I64("bitrate").value_or(0);
  q.fps = r.I64("fps").value_or(0);
  q.scale = r.Double("scale");
  q.fast = r.Bool("fast");
  r.String("type");
  if (!r.ok()) return std::unexpected(*r.error());
  if (const json::Value* m = r.Raw("monitor_scales")) {
    auto decoded = DecodeMonitorScales(*m);
    if (!decoded) return std::unexpected(decoded.error());
    q.monitor_scales = std::move(*decoded);
  }
  if (const json::Value* c = r.Raw("config")) {
    auto decoded = DecodeConfig(*c);
    if (!decoded) return std::unexpected(decoded.error());
    q.config = std::move(*decoded);
  }
  return q;
}

std::optional<std::string> ValidateQualityConfig(const std::optional<QualityAdapterConfig>& c) {
  if (!c) return std::nullopt;
  if (!KnownMode(c->mode)) return Sprintf("invalid quality mode %q", c->mode);
  const std::array<std::pair<const char*, const ParamConfig*>, 3> params{
      {{"bitrate", &c->bitrate}, {"fps", &c->fps}, {"scale", &c->scale}}};
  for (auto [name, p] : params) {
    if (p->mode != "auto" && p->mode != "fixed" && p->mode != "range") {
      return Sprintf("invalid %s mode %q", name, p->mode);
    }
    if (p->value < 0 || p->min < 0 || p->max < 0) return Sprintf("negative %s bound", name);
    if (p->max < p->min) return Sprintf("%s min exceeds max", name);
  }
  if (c->bitrate.min < 100 || c->bitrate.max > 100000 || c->bitrate.value > 100000) {
    return "bitrate config outside supported limits";
  }
  if (c->fps.min < 1 || c->fps.max > 120 || c->fps.value > 120) {
    return "fps config outside supported limits";
  }
  if (c->scale.min < 10 || c->scale.max > 100 || c->scale.value > 100) {
    return "scale config outside supported limits";
  }
  if (c->smoothing_decrease < 0 || c->smoothing_decrease > 1 || c->smoothing_increase < 0 ||
      c->smoothing_increase > 1) {
    return "smoothing alpha outside [0,1]";
  }
  if (c->min_change_percent < 0 || c->min_change_interval_ms < 0) {
    return "negative smoothing configuration";
  }
  return std::nullopt;
}

std::optional<std::string> ValidateQualityRequest(const QualityRequestV2& r) {
  if (!KnownMode(r.mode)) return "invalid mode";
  if (auto err = ValidateQualityConfig(r.config)) return err;
  if (r.bitrate != 0 && (r.bitrate < 100 || r.bitrate > 100000)) {
    return "bitrate outside supported limits";
  }
  if (r.fps != 0 && (r.fps < 1 || r.fps > 60)) return "unsupported fps";
  if (r.scale && (*r.scale < 0.3 || *r.scale > 1.0)) return "scale outside supported limits";
  if (r.monitor_scales) {
    std::set<std::int64_t> seen;
    for (const MonitorScale& m : *r.monitor_scales) {
      if (m.monitor_id < 0 || m.scale < 0.3 || m.scale > 1.0) {
        return "monitor scale outside supported limits";
      }
      if (!seen.insert(m.monitor_id).second) return "duplicate monitor scale";
    }
  }
  return std::nullopt;
}

QualityRoute RouteOf(const QualityRequestV2& r) {
  if (r.mode == kQualityModeManual) return QualityRoute::kManual;
  const bool scales = r.scale.has_value() || (r.monitor_scales && !r.monitor_scales->empty());
  if (r.config || !scales) return QualityRoute::kExplicitAuto;
  return QualityRoute::kAutoScale;
}

}  // namespace qv::webrtc
