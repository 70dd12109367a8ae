// Which pacer the peers of this process use, read from the environment once:
// QUORVANE_PACER naming the stack's leaky bucket ("leakybucket") selects it;
// anything else selects the token bucket, whose retransmission priority
// QUORVANE_PACER_RTX_PRIORITY=0 turns off.
#pragma once

#include <functional>
#include <string_view>

#include "core/folders.h"

namespace qv::rtc::pacing {

inline constexpr std::string_view kPacerEnv = "QUORVANE_PACER";
inline constexpr std::string_view kPacerRtxPriorityEnv = "QUORVANE_PACER_RTX_PRIORITY";
// The one word of QUORVANE_PACER (trimmed, any case) that selects the stack's
// own pacer.
inline constexpr std::string_view kLeakyBucketWord = "leakybucket";

struct PacerChoice {
  bool leaky_bucket = false;
  bool rtx_priority = true;
};

// Decides from `env` and writes the announcing lines to `log`.
PacerChoice DecidePacer(const EnvLookup& env, const std::function<void(std::string_view)>& log);

// The process's choice: decided from the process environment on the first
// call (which logs it) and fixed for the life of the process.
const PacerChoice& ProcessPacerChoice();

}  // namespace qv::rtc::pacing
