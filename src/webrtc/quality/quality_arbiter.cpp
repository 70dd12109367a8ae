#include "webrtc/quality/quality_arbiter.h"

#include <nlohmann/json.hpp>

namespace qv::webrtc {

json::Value EffectiveQualityToJson(const EffectiveQuality& e) {
  json::Value v = json::Value::object();
  v["bitrate"] = e.bitrate_kbps;
  v["codec"] = e.codec;
  v["fps"] = e.fps;
  v["hardware"] = e.hardware_status == "hardware";
  v["hardware_status"] = e.hardware_status;
  v["height"] = e.height;
  v["scale"] = e.scale;
  if (e.seamless) v["seamless"] = *e.seamless;
  v["width"] = e.width;
  return v;
}

QualityArbiter::QualityArbiter(std::function<void(std::string_view bytes)> emit)
    : emit_(std::move(emit)) {}

std::string QualityArbiter::KeyOf(const QualityAnswerKey& k) {
  std::string key = k.epoch;
  key.push_back('\0');
  key += k.request_id;
  return key;
}

std::string QualityArbiter::ResultBytes(const QualityAnswerKey& key, std::string_view status,
                                        std::string_view reason,
                                        const std::optional<EffectiveQuality>& eff,
                                        std::uint64_t revision) const {
  json::Value v = json::Value::object();
  v["connection_epoch"] = key.epoch;
  if (eff) v["effective"] = EffectiveQualityToJson(*eff);
  v["mode"] = key.mode;
  v["origin"] = "user";
  v["reason"] = std::string(reason);
  v["request_id"] = key.request_id;
  v["revision"] = revision;
  v["status"] = std::string(status);
  v["type"] = "quality_result";
  return json::Write(v);
}

void QualityArbiter::RecordLocked(const std::string& key, const std::string& bytes) {
  if (!ledger_.contains(key)) order_.push_back(key);
  ledger_[key] = bytes;
  while (order_.size() > kLedgerSize) {
    ledger_.erase(order_.front());
    order_.pop_front();
  }
}

QualityArbiter::Admission QualityArbiter::Admit(const QualityAnswerKey& k,
                                                const std::function<void()>& invalidate) {
  std::string bytes;
  Admission admission = Admission::kFresh;
  {
    std::lock_guard lock(mu_);
    const std::string key = KeyOf(k);
    if (auto it = ledger_.find(key); it != ledger_.end()) {
      bytes = it->second;
      admission = Admission::kRepeated;
    } else if (epoch_.empty()) {
      epoch_ = k.epoch;  // pinned for the life of the peer
    } else if (epoch_ != k.epoch) {
      bytes = ResultBytes(k, "superseded", "connection epoch changed", std::nullopt, revision_);
      RecordLocked(key, bytes);
      admission = Admission::kEpochChanged;
    }
  }
  if (admission == Admission::kEpochChanged && invalidate) invalidate();
  if (admission != Admission::kFresh && emit_) emit_(bytes);
  return admission;
}

std::uint64_t QualityArbiter::TerminalResult(const QualityAnswerKey& k, std::string_view status,
                                             std::string_view reason,
                                             const std::optional<EffectiveQuality>& effective,
                                             bool commit) {
  std::string bytes;
  std::uint64_t revision = 0;
  {
    std::lock_guard lock(mu_);
    if (commit) {
      ++revision_;
      origin_ = "user";
      reason_ = std::string(reason);
    }
    revision = revision_;
    bytes = ResultBytes(k, status, reason, effective, revision);
    if (!k.request_id.empty()) RecordLocked(KeyOf(k), bytes);
  }
  if (emit_) emit_(bytes);
  return revision;
}

void QualityArbiter::RecordCommit(const std::string& origin, const std::string& reason) {
  std::lock_guard lock(mu_);
  if (suppress_auto_ && origin == "auto_adaptation") return;
  ++revision_;
  origin_ = origin;
  reason_ = reason;
}

void QualityArbiter::SetSuppressAuto(bool on) {
  std::lock_guard lock(mu_);
  suppress_auto_ = on;
}

QualityMeta QualityArbiter::Snapshot() const {
  std::lock_guard lock(mu_);
  QualityMeta m;
  m.revision = revision_;
  m.epoch = epoch_;
  if (!origin_.empty()) {
    m.origin = origin_;
    m.reason = reason_;
  }
  return m;
}

}  // namespace qv::webrtc
