#include "rtc/pacing/pacer_choice.h"

#include "core/format.h"
#include "core/log.h"
#include "core/strings.h"
#include "rtc/pacing/token_bucket.h"

namespace qv::rtc::pacing {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

PacerChoice DecidePacer(const EnvLookup& env, const std::function<void(std::string_view)>& log) {
  PacerChoice choice;
  const auto pacer = env(kPacerEnv);
  if (pacer && EqualFold(TrimSpace(*pacer), kLeakyBucketWord)) {
    choice.leaky_bucket = true;
    log(Sprintf("[PACER] %s=%s: using the WebRTC stack's leaky-bucket pacer", kPacerEnv,
                kLeakyBucketWord));
    return choice;
  }
  const auto prio = env(kPacerRtxPriorityEnv);
  choice.rtx_priority = !(prio && TrimSpace(*prio) == "0");
  log(
      Sprintf("[PACER] using token bucket pacer (pacingFactor=%.1f encoderPacingFactor=%.1f "
              "minPacingRate=%d rtx_priority=%t)",
              TokenBucket::kPacingFactor, TokenBucket::kEncoderPacingFactor,
              TokenBucket::kMinPacingRate, choice.rtx_priority));
  if (!choice.rtx_priority) {
    log(Sprintf("[PACER] %s=0: retransmit prioritisation disabled (send-time TWCC stamping stays)",
                kPacerRtxPriorityEnv));
  }
  return choice;
}

const PacerChoice& ProcessPacerChoice() {
  static const PacerChoice choice =
      DecidePacer(ProcessEnv(), [](std::string_view line) { log::Print(line); });
  return choice;
}

}  // namespace qv::rtc::pacing
