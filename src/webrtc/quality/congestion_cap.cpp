#include "webrtc/quality/congestion_cap.h"

#include <algorithm>

#include "core/format.h"

namespace qv::webrtc {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kCapFloorBps = 500000;

bool After(LadderTime a, LadderTime b) { return a != LadderTime{} && a > b; }

}  // namespace

CapResult ManualCongestionCap::Step(const CapStepInput& in) {
  in_ = &in;
  const LadderTime now = in.now;
  const std::int64_t peak = std::max(in.sent_bps, prev_sent_bps_);
  prev_sent_bps_ = in.sent_bps;
  const std::int64_t manual = in.manual_bps;

  if (manual <= 0) {
    if (cap_bps_ == 0) return {0, false, ""};
    return Release("no manual profile");
  }
  if (ceiling_bps_ > 0 && now - ceiling_at_ >= 120s) ceiling_bps_ = 0;

  if (in.congested) {
    restored_at_ = {};
    residual_samples_ = 0;
    return StepDown(in.window_known ? in.window_loss : in.aggregate_loss, peak, "congestion", 2s);
  }
  if (cap_bps_ == 0) return {0, false, ""};
  if (cap_bps_ >= manual) return Release("manual value reached");
  if (restored_at_ == LadderTime{}) restored_at_ = now;

  if (in.window_known && in.window_loss >= 2) {
    const bool raised_since_down = After(last_raise_, last_down_);
    if ((raised_since_down && in.window_loss < 1.25 * raise_loss_ + 0.5) || in.window_loss < 3) {
      residual_samples_ = 0;
    } else {
      ++residual_samples_;
    }
    if (residual_samples_ >= 3) {
      CapResult r = StepDown(in.window_loss, peak, "residual loss", 4s);
      if (r.changed) return r;
    }
    const std::chrono::nanoseconds hold = 60s * (1 << backoff_);
    if (now - last_change_ >= hold) {
      return Raise(1.15, Sprintf("probe x%.2f loss=%.1f%% hold=%s", 1.15, in.window_loss,
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(hold)));
    }
    return Unchanged();
  }

  residual_samples_ = 0;
  const bool near_ceiling =
      ceiling_bps_ > 0 && static_cast<double>(cap_bps_) >= 0.9 * static_cast<double>(ceiling_bps_);
  const std::chrono::nanoseconds base = near_ceiling ? 20s : 5s;
  const double factor = near_ceiling ? 1.05 : 1.15;
  const LadderTime reference = std::max(restored_at_, last_change_);
  const std::chrono::nanoseconds hold = base * (1 << backoff_);
  if (now - reference >= hold) {
    return Raise(factor, Sprintf("raise x%.2f hold=%s", factor, hold));
  }
  return Unchanged();
}

CapResult ManualCongestionCap::Release(const std::string& reason) {
  cap_bps_ = 0;
  episode_min_bps_ = 0;
  backoff_ = 0;
  storm_applied_ = false;
  restored_at_ = {};
  last_change_ = in_->now;
  return {0, true, reason};
}

CapResult ManualCongestionCap::Raise(double factor, const std::string& reason) {
  const auto next = static_cast<std::int64_t>(static_cast<double>(cap_bps_) * factor);
  last_raise_ = in_->now;
  backoff_counted_ = false;
  residual_samples_ = 0;
  raise_loss_ = in_->window_known ? in_->window_loss : 0;
  if (next >= in_->manual_bps) return Release("restored to manual value");
  cap_bps_ = next;
  last_change_ = in_->now;
  return {next, true, reason};
}

CapResult ManualCongestionCap::StepDown(double loss, std::int64_t peak, const std::string& reason,
                                        std::chrono::nanoseconds min_gap) {
  const LadderTime now = in_->now;
  loss = std::clamp(loss, 0.0, 100.0);
  if (peak <= 0) return Unchanged();
  const std::int64_t manual = in_->manual_bps;
  const std::int64_t ref = cap_bps_ > 0 && cap_bps_ < manual ? cap_bps_ : manual;
  // A link that is not being used enough is not to blame.
  if (0.4 * static_cast<double>(ref) > static_cast<double>(peak)) return Unchanged();

  const double delivered = (1 - loss / 100) * static_cast<double>(peak);
  std::string detail = Sprintf("%s sent_kbps=%d loss=%.1f%% delivered_kbps=%d", reason, peak / 1000,
                               loss, static_cast<std::int64_t>(delivered) / 1000);
  double candidate = 0.85 * delivered;
  bool storm = false;
  if (in_->keyframe_storm && loss >= 20 && !storm_applied_) {
    detail += " keyframe_storm";
    candidate *= 0.7;
    storm = true;
  }
  if (cap_bps_ == 0) episode_min_bps_ = static_cast<std::int64_t>(0.25 * delivered);
  const std::int64_t next =
      std::max({static_cast<std::int64_t>(candidate), episode_min_bps_, kCapFloorBps});
  if (next >= ref) return Unchanged();

  const double recorded = in_->window_known ? in_->window_loss : loss;
  if (cap_bps_ > 0) {
    if (now - last_down_ < min_gap) return Unchanged();
    // A cut of less than 8 % is not worth a change.
    if (static_cast<double>(next) > 0.92 * static_cast<double>(ref)) return Unchanged();
    // Without a raise in between, loss has to fall well below the last
    // cut's before another cut is blamed on the rate.
    if (!After(last_raise_, last_down_) && last_down_loss_ >= 3 && recorded < 20 &&
        recorded > 0.75 * last_down_loss_) {
      return Unchanged();
    }
  }
  ceiling_bps_ = cap_bps_ > 0 ? std::min<std::int64_t>(ref, static_cast<std::int64_t>(delivered))
                              : static_cast<std::int64_t>(delivered);
  ceiling_at_ = now;
  if (last_raise_ != LadderTime{} && now - last_raise_ < 20s && !backoff_counted_) {
    backoff_ = std::min(backoff_ + 1, 3);
    backoff_counted_ = true;
  }
  last_down_ = now;
  last_down_loss_ = recorded;
  if (storm) storm_applied_ = true;
  residual_samples_ = 0;
  cap_bps_ = next;
  last_change_ = now;
  return {next, true, detail};
}

}  // namespace qv::webrtc
