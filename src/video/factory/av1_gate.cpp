#include "video/factory/av1_gate.h"

#include <optional>
#include <utility>

#include "core/log.h"

namespace qv::video {
namespace {

constexpr bool kAV1DefaultOn = true;

bool IsExactlyOne(const EnvLookup& env, std::string_view name) {
  const std::optional<std::string> value = env(name);
  return value.has_value() && *value == "1";
}

}  // namespace

bool AV1EncoderAvailable() { return false; }

AV1GateAnswer DecideAV1Gate(const EnvLookup& env, bool build_default_on) {
  if (IsExactlyOne(env, "QUORVANE_DISABLE_AV1_IPC")) {
    return {false, AV1GateReason::kDisabledByEnv};
  }
  if (build_default_on) return {true, AV1GateReason::kProductDefault};
  if (IsExactlyOne(env, "QUORVANE_ENABLE_AV1")) return {true, AV1GateReason::kEnabledByEnv};
  return {false, AV1GateReason::kDisabled};
}

std::string_view AV1GateLogLine(AV1GateReason reason) {
  switch (reason) {
    case AV1GateReason::kDisabledByEnv:
      return "[ENC-DIAG] av1 ipc disabled by QUORVANE_DISABLE_AV1_IPC";
    case AV1GateReason::kProductDefault:
      return "[ENC-DIAG] av1 ipc enabled (production default)";
    case AV1GateReason::kEnabledByEnv:
      return "[ENC-DIAG] av1 ipc enabled (QUORVANE_ENABLE_AV1=1)";
    case AV1GateReason::kDisabled:
      break;
  }
  return "[ENC-DIAG] av1 ipc disabled (set QUORVANE_ENABLE_AV1=1 to enable)";
}

AV1Gate::AV1Gate(EnvLookup env, bool build_default_on)
    : env_(std::move(env)), build_default_on_(build_default_on) {}

bool AV1Gate::Enabled() {
  const AV1GateAnswer answer = DecideAV1Gate(env_, build_default_on_);
  if (!logged_.exchange(true, std::memory_order_acq_rel)) {
    log::Print(AV1GateLogLine(answer.reason));
  }
  return answer.enabled;
}

bool AV1ProductEnabled() {
  static AV1Gate gate(ProcessEnv(), kAV1DefaultOn);
  return gate.Enabled();
}

}  // namespace qv::video
