#include "rtc/pacing/padding_planner.h"

#include <algorithm>
#include <cmath>

namespace qv::rtc::pacing {
namespace {

double BytesAt(std::int64_t bps, std::chrono::nanoseconds d) {
  return static_cast<double>(bps) / 8 * std::chrono::duration<double>(d).count();
}

}  // namespace

std::int64_t PaddingPlanner::Target(std::int64_t estimate_bps, std::int64_t encoder_bps,
                                    std::int64_t ceiling_bps) {
  if (encoder_bps <= 0 || estimate_bps <= 0) return 0;
  const double by_encoder = kEncoderFactor * static_cast<double>(encoder_bps);
  double target = std::min(
      {static_cast<double>(estimate_bps), by_encoder, static_cast<double>(kMaxPaddingBps)});
  if (ceiling_bps > 0) target = std::min(target, static_cast<double>(ceiling_bps));
  return static_cast<std::int64_t>(target);
}

std::int64_t PaddingPlanner::Due(Clock::MonoTime now, std::int64_t target_bps, bool idle) {
  const auto elapsed = std::max(now - last_, Clock::MonoTime::duration::zero());
  last_ = std::max(last_, now);
  if (target_bps <= 0) {
    // Nothing to keep up with: forget both credit and debt, so that a target
    // coming back starts afresh.
    level_ = 0;
    return 0;
  }
  // Down at once, up no faster than the ramp.
  if (rate_bps_ <= 0 || static_cast<double>(target_bps) < rate_bps_) {
    rate_bps_ = static_cast<double>(target_bps);
  } else {
    const double grown =
        rate_bps_ * std::pow(kRampPerSecond, std::chrono::duration<double>(elapsed).count());
    rate_bps_ = std::min(static_cast<double>(target_bps), grown);
  }
  const auto rate = static_cast<std::int64_t>(rate_bps_);
  level_ += BytesAt(rate, elapsed);
  level_ = std::clamp(level_, -BytesAt(rate, kMaxDebt), BytesAt(rate, kMaxCredit));
  if (!idle || level_ < static_cast<double>(kMinRequestBytes)) return 0;
  return static_cast<std::int64_t>(level_);
}

}  // namespace qv::rtc::pacing
