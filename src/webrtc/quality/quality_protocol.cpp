#include "webrtc/quality/quality_protocol.h"

#include <nlohmann/json.hpp>

#include "core/log.h"

namespace qv::webrtc {
namespace {

std::string StringMember(const json::Value& msg, std::string_view name) {
  if (!msg.is_object()) return "";
  auto it = msg.find(std::string(name));
  return it != msg.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

void HandleQualityRequest(QualityArbiter& arbiter, QualityRequestWays& ways,
                          const json::Value& msg) {
  std::lock_guard op(arbiter.op_mu());
  auto decoded = DecodeQualityRequest(msg);
  if (!decoded) {
    const QualityAnswerKey key{StringMember(msg, "connection_epoch"),
                               StringMember(msg, "request_id"), StringMember(msg, "mode")};
    log::Printf("[QUALITY] quality_request decode failed: %v", decoded.error());
    if (UsableQualityId(key.request_id) && UsableQualityId(key.epoch)) {
      arbiter.TerminalResult(key, "rejected", "malformed quality request", std::nullopt, false);
    }
    return;
  }
  const QualityRequestV2& r = *decoded;
  if (!UsableQualityId(r.request_id) || !UsableQualityId(r.connection_epoch)) return;
  const QualityAnswerKey key = AnswerKeyOf(r);
  switch (arbiter.Admit(key, [&ways] { ways.EpochChanged(); })) {
    case QualityArbiter::Admission::kRepeated:
    case QualityArbiter::Admission::kEpochChanged:
      return;
    case QualityArbiter::Admission::kFresh:
      break;
  }
  if (r.fast) {
    ways.Fast(r);
    return;
  }
  if (auto reason = ValidateQualityRequest(r)) {
    arbiter.TerminalResult(key, "rejected", *reason, std::nullopt, false);
    return;
  }
  switch (RouteOf(r)) {
    case QualityRoute::kManual:
      ways.Manual(r);
      break;
    case QualityRoute::kExplicitAuto:
      ways.ExplicitAuto(r);
      break;
    case QualityRoute::kAutoScale:
      ways.AutoScale(r);
      break;
  }
}

}  // namespace qv::webrtc
