// Whether AV1 may be offered. No AV1 encoder exists on this platform, so
// codec negotiation, which asks the gate only when an encoder exists, never
// reaches it here; the gate is kept so its answer and log read the same
// everywhere.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "core/folders.h"

namespace qv::video {

// Always false on this platform.
bool AV1EncoderAvailable();

// Why the gate answered as it did.
enum class AV1GateReason {
  kDisabledByEnv,   // QUORVANE_DISABLE_AV1_IPC is exactly "1"
  kProductDefault,  // the build's default is on
  kEnabledByEnv,    // default off, QUORVANE_ENABLE_AV1 is exactly "1"
  kDisabled,        // default off and not asked for
};

struct AV1GateAnswer {
  bool enabled = false;
  AV1GateReason reason = AV1GateReason::kDisabled;
};

// The decision for an environment and a build default; no log.
AV1GateAnswer DecideAV1Gate(const EnvLookup& env, bool build_default_on);

// The "[ENC-DIAG] av1 ipc ..." line for a reason.
std::string_view AV1GateLogLine(AV1GateReason reason);

// The gate with its once-only log: reads the environment on every call and
// logs the reason of the first answer only. Thread-safe.
class AV1Gate {
 public:
  AV1Gate(EnvLookup env, bool build_default_on);
  bool Enabled();

 private:
  const EnvLookup env_;
  const bool build_default_on_;
  std::atomic<bool> logged_{false};
};

// The process's gate over the real environment, with the build's default
// (on in this configuration).
bool AV1ProductEnabled();

}  // namespace qv::video
