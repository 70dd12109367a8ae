#include "services/input/input_messages.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace qv::input {
namespace {

std::optional<json::Value> ParseObject(std::string_view payload) {
  auto v = json::Value::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::int64_t> IntegerField(const json::Value& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      const auto u = it->get<std::uint64_t>();
      return static_cast<std::int64_t>(
          std::min<std::uint64_t>(u, std::numeric_limits<std::int64_t>::max()));
    }
    return it->get<std::int64_t>();
  }
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    constexpr double kMax = 9.2e18;
    return static_cast<std::int64_t>(std::clamp(std::trunc(d), -kMax, kMax));
  }
  return std::nullopt;
}

std::optional<std::string> TextField(const json::Value& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

int RelativeDelta(const json::Value& obj, std::string_view key) {
  constexpr std::int64_t kMax = 8192;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      return static_cast<int>(std::min<std::uint64_t>(it->get<std::uint64_t>(), kMax));
    }
    return static_cast<int>(std::clamp<std::int64_t>(it->get<std::int64_t>(), -kMax, kMax));
  }
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (!std::isfinite(d)) return 0;
    if (d > kMax) return kMax;
    if (d < -kMax) return -kMax;
    return static_cast<int>(std::round(d));  // half away from zero
  }
  return 0;
}

std::optional<std::int64_t> SequenceField(const json::Value& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u <= 0xFFFFFFFFu) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (it->is_number_integer()) return std::nullopt;  // negative
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (d >= 0 && d <= 4294967295.0 && std::trunc(d) == d) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

int ToInt(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

std::optional<FastMessage> ParseFastMessage(std::string_view payload) {
  auto obj = ParseObject(payload);
  if (!obj) return std::nullopt;
  auto t = TextField(*obj, "t");
  if (!t) return std::nullopt;
  FastMessage m;
  m.t = *t;
  m.x = IntegerField(*obj, "x");
  m.y = IntegerField(*obj, "y");
  m.dx = IntegerField(*obj, "dx");
  m.dy = IntegerField(*obj, "dy");
  m.m = IntegerField(*obj, "m");
  m.f = TextField(*obj, "f");
  m.s = SequenceField(*obj, "s");
  m.desktop_incarnation = TextField(*obj, "desktop_incarnation");
  return m;
}

std::optional<ReliableMessage> ParseReliableMessage(std::string_view payload) {
  auto obj = ParseObject(payload);
  if (!obj) return std::nullopt;
  return DecodeReliableMessage(*obj);
}

std::optional<ReliableMessage> DecodeReliableMessage(const json::Value& obj_value) {
  const json::Value* obj = &obj_value;
  if (!obj->is_object()) return std::nullopt;
  auto type = TextField(*obj, "type");
  if (!type) return std::nullopt;
  ReliableMessage m;
  m.type = *type;
  m.key = TextField(*obj, "key").value_or("");
  m.code = TextField(*obj, "code").value_or("");
  m.modifiers = IntegerField(*obj, "modifiers").value_or(0);
  m.button = IntegerField(*obj, "button").value_or(0);
  m.x = IntegerField(*obj, "x");
  m.y = IntegerField(*obj, "y");
  m.monitor_id = IntegerField(*obj, "monitor_id");
  m.s = SequenceField(*obj, "s");
  m.focus_request_id = TextField(*obj, "focus_request_id");
  m.desktop_incarnation = TextField(*obj, "desktop_incarnation");
  m.job_id = TextField(*obj, "job_id");
  m.text = TextField(*obj, "text").value_or("");
  m.rate = TextField(*obj, "rate").value_or("");
  m.rel_dx = RelativeDelta(*obj, "dx");
  m.rel_dy = RelativeDelta(*obj, "dy");
  return m;
}

}  // namespace qv::input
