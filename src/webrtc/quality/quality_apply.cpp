// The apply path: the core that changes the primary encoder live or by a new
// encoder under fences, the manual apply and the automatic scale change
// around it, and the propagation to the monitor streams with rollback.
#include <algorithm>
#include <cmath>

#include "core/format.h"
#include "core/log.h"
#include "webrtc/quality/quality_controller.h"

namespace qv::webrtc {
namespace {

Error Err(std::string text) { return Error::New(std::move(text)); }

bool SameScale(double a, double b) { return std::abs(a - b) <= 1e-9; }

std::string IdList(const std::vector<int>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += " ";
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

}  // namespace

std::string QualityMonitorFailureReason(std::vector<int> failed,
                                        const std::optional<Error>& rollback) {
  std::sort(failed.begin(), failed.end());
  std::string text = "secondary monitor quality failed: " + IdList(failed);
  if (rollback) text += "; primary rollback failed: " + rollback->Text();
  return text;
}

QualityController::QualityController(Env env)
    : env_(std::move(env)),
      clock_(env_.clock != nullptr ? *env_.clock : RealClock()),
      quality_(env_.initial),
      path_requested_bps_(env_.initial.bitrate),
      worker_({.clock = &clock_,
               .last_rebuild = [this]() -> std::optional<Clock::MonoTime> {
                 std::lock_guard lock(mu_);
                 if (last_recreate_ == Clock::MonoTime{}) return std::nullopt;
                 return last_recreate_;
               },
               .execute = [this](const AutoTarget& t) { ApplyAuto(t); },
               .run = env_.run_auto}) {}

bool QualityController::FenceHoldsLocked(const QualityApplyFence& f,
                                         const PrimaryMedia::State& st) const {
  if (closed_ || st.closed || manual_owned_ || manual_mode_) return false;
  if (f.owner_seq != 0 && f.owner_seq != owner_seq_) return false;
  if (f.manual_fence != manual_fence_ || f.effective_revision != effective_revision_ ||
      f.encoder_epoch != st.encoder_epoch || f.track != st.track || f.source != st.source) {
    return false;
  }
  if (!f.connection_epoch.empty() && env_.arbiter != nullptr) {
    const std::string pinned = env_.arbiter->Snapshot().epoch;
    if (!pinned.empty() && pinned != f.connection_epoch) return false;
  }
  return true;
}

QualityApplyFence QualityController::CurrentFence() {
  const PrimaryMedia::State st = env_.media->Current();
  std::lock_guard lock(mu_);
  QualityApplyFence f;
  f.manual_fence = manual_fence_;
  f.effective_revision = effective_revision_;
  f.encoder_epoch = st.encoder_epoch;
  f.track = st.track;
  f.source = st.source;
  f.owner_seq = owner_seq_;
  if (env_.arbiter != nullptr) f.connection_epoch = env_.arbiter->Snapshot().epoch;
  return f;
}

Result<ApplyOutcome> QualityController::ApplyTarget(
    std::int64_t bps, int fps, double scale, const QualityApplyFence* fence,
    const std::function<std::optional<Error>()>& gate, bool keep_fence) {
  const PrimaryMedia::State st = env_.media->Current();
  const std::int64_t ceiling = env_.media->PathCeiling();
  if (ceiling > 0 && ceiling < bps) bps = ceiling;
  const video::FrameSize size = env_.media->EncodeSize(scale);
  std::unique_lock lock(mu_);
  if (closed_ || st.closed || !st.encoder) return std::unexpected(Err("encoder not available"));
  if (fence != nullptr && !FenceHoldsLocked(*fence, st)) {
    return std::unexpected(Err("quality target superseded by media change"));
  }
  const QualitySettings current = quality_;
  if (bps == current.bitrate && fps == current.fps && SameScale(scale, current.scale)) {
    return ApplyOutcome{size, true, current};
  }
  bool recreate = fps != current.fps || !SameScale(scale, current.scale);
  if (auto* policy = dynamic_cast<video::QualityRecreatePolicy*>(st.encoder.get())) {
    recreate = policy->RecreateForQualityChange(/*current_bitrate=*/current.bitrate,
                                                /*current_fps=*/current.fps,
                                                /*current_scale=*/current.scale,
                                                /*new_bitrate=*/bps, /*new_fps=*/fps,
                                                /*new_scale=*/scale);
  }
  const Error superseded = Err("quality target superseded by newer ownership");
  // The peer may have closed, the codec or monitor changed the encoder, or a
  // newer owner moved the fence while the lock was released.
  auto still_current = [&](const PrimaryMedia::State& now) {
    return !closed_ && !now.closed && now.track == st.track &&
           now.encoder_epoch == st.encoder_epoch &&
           (fence == nullptr || FenceHoldsLocked(*fence, now));
  };

  if (recreate) {
    if (st.track == nullptr) return std::unexpected(Err("no negotiated video track"));
    lock.unlock();
    auto built = env_.media->CreateEncoder(size, fps, bps);
    if (!built) return std::unexpected(built.error());
    std::shared_ptr<video::Encoder> encoder = std::move(*built);
    auto discard = [&](Error err) -> Result<ApplyOutcome> {
      encoder->Close();
      return std::unexpected(std::move(err));
    };
    PrimaryMedia::State now = env_.media->Current();
    lock.lock();
    if (!still_current(now)) {
      lock.unlock();
      return discard(superseded);
    }
    if (gate) {
      lock.unlock();
      if (auto err = gate()) return discard(*err);
      now = env_.media->Current();
      lock.lock();
      if (!still_current(now)) {
        lock.unlock();
        return discard(superseded);
      }
    }
    const QualitySettings target{bps, fps, scale};
    if (!env_.media->Install(encoder, st.encoder_epoch, target)) {
      lock.unlock();
      return discard(superseded);
    }
    quality_ = target;
    if (!keep_fence) ++manual_fence_;
    ++effective_revision_;
    last_recreate_ = clock_.Monotonic();
    lock.unlock();
    log::Printf("[QUALITY] encoder recreated for %d kbps %d fps scale %.2f", bps / 1000, fps,
                scale);
    env_.media->UpdatePacerTarget(bps);
    return ApplyOutcome{size, false, target};
  }

  if (gate) {
    lock.unlock();
    if (auto err = gate()) return std::unexpected(*err);
    const PrimaryMedia::State now = env_.media->Current();
    lock.lock();
    if (closed_ || now.closed || (fence != nullptr && !FenceHoldsLocked(*fence, now))) {
      return std::unexpected(superseded);
    }
  }
  // Under a manual congestion cap the encoder runs at the cap; the quality
  // in force still records the manual value.
  std::int64_t set = bps;
  if ((manual_mode_ || manual_owned_) && cap_.cap_bps() > 0 && cap_.cap_bps() < bps) {
    set = cap_.cap_bps();
  }
  const std::uint64_t epoch = st.encoder_epoch;
  lock.unlock();
  if (auto r = env_.media->SetBitrate(st.encoder, set); !r) return std::unexpected(r.error());
  lock.lock();
  if (env_.media->Current().encoder_epoch != epoch) {
    // The encoder was replaced while it took the rate; the new one was built
    // for whatever its installer chose, so nothing here is in force.
    return std::unexpected(superseded);
  }
  quality_.bitrate = bps;
  if (!keep_fence) ++manual_fence_;
  ++effective_revision_;
  const QualitySettings applied = quality_;
  lock.unlock();
  env_.media->LiveApplied(applied);
  env_.media->UpdatePacerTarget(set);
  return ApplyOutcome{env_.media->EncodeSize(applied.scale), true, applied};
}

std::map<int, double> QualityController::TableOf(const std::vector<MonitorScale>& entries) {
  std::map<int, double> t;
  for (const MonitorScale& m : entries) t[static_cast<int>(m.monitor_id)] = m.scale;
  return t;
}

double QualityController::TargetScale(const QualityRequestV2& r, double current) const {
  double scale = r.scale.value_or(current);
  if (r.monitor_scales) {
    for (const MonitorScale& m : *r.monitor_scales) {
      if (m.monitor_id == active_monitor_) scale = m.scale;
    }
  }
  return scale;
}

QualityController::PropagationResult QualityController::Propagate(
    std::int64_t bps, int fps, const std::map<int, double>& table, double scale) {
  PropagationResult result;
  if (env_.monitors == nullptr) return result;
  std::vector<std::pair<int, QualitySettings>> changed;
  for (int id : env_.monitors->Ids()) {
    const QualitySettings previous = env_.monitors->Quality(id);
    auto it = table.find(id);
    const double s = it != table.end() && it->second > 0 ? it->second : scale;
    if (auto r = env_.monitors->Apply(id, {bps, fps, s}); !r) {
      log::Printf("[MONITORS] Global quality failed for monitor %d: %v", id, r.error());
      result.failed.push_back(id);
      for (const auto& [done, prev] : changed) {
        if (auto back = env_.monitors->Apply(done, prev); !back) {
          log::Printf("[MONITORS] Global quality rollback failed for monitor %d: %v", done,
                      back.error());
          result.rollback_failed.push_back(done);
        }
      }
      return result;
    }
    changed.emplace_back(id, previous);
  }
  return result;
}

std::optional<Error> QualityController::RollbackPrimary(const QualitySettings& previous) {
  if (previous.bitrate <= 0) return Err("previous primary profile unavailable");
  auto r = ApplyTarget(previous.bitrate, previous.fps, previous.scale);
  if (!r) return r.error();
  return std::nullopt;
}

void QualityController::FinalizeFailure(const QualitySettings& previous, const PropagationResult& p,
                                        const std::optional<Error>& rollback,
                                        const std::string& code, bool send) {
  if (previous.bitrate > 0 && env_.adapter != nullptr) {
    env_.adapter->SetManualQuality(previous.bitrate, previous.fps, previous.scale);
  }
  const QualitySettings now = quality();
  std::string detail;
  if (!p.failed.empty()) {
    detail = "monitors: " + IdList(p.failed);
    if (rollback) {
      detail += Sprintf("; primary rollback failed: %v; primary actual: %d kbps/%d fps/%.2f",
                        *rollback, now.bitrate / 1000, now.fps, now.scale);
    }
    if (!p.rollback_failed.empty()) {
      detail += "; secondary rollback failed: " + IdList(p.rollback_failed);
    }
  }
  if (send && env_.send_error) env_.send_error(code, detail);
}

Result<ApplyOutcome> QualityController::ApplyV2Manual(const QualityRequestV2& r) {
  std::int64_t bps = 0;
  int fps = 0;
  double scale = 0;
  QualitySettings previous;
  std::map<int, double> overrides;
  {
    std::lock_guard lock(mu_);
    previous = quality_;
    bps = r.bitrate > 0 ? r.bitrate * 1000 : path_requested_bps_;
    fps = r.fps > 0 ? static_cast<int>(r.fps) : quality_.fps;
    scale = TargetScale(r, quality_.scale);
    overrides = monitor_overrides_;
  }
  auto outcome = ApplyTarget(bps, fps, scale);
  if (!outcome) return outcome;
  const std::map<int, double> table = r.monitor_scales ? TableOf(*r.monitor_scales) : overrides;
  const PropagationResult p = Propagate(bps, fps, table, scale);
  if (!p.failed.empty()) {
    const std::optional<Error> rollback = RollbackPrimary(previous);
    FinalizeFailure(previous, p, rollback, "", false);
    return std::unexpected(Err(QualityMonitorFailureReason(p.failed, rollback)));
  }
  {
    std::lock_guard lock(mu_);
    if (r.monitor_scales) {
      monitor_overrides_.clear();
      for (const MonitorScale& m : *r.monitor_scales) {
        if (m.scale > 0) monitor_overrides_[static_cast<int>(m.monitor_id)] = m.scale;
      }
    }
    path_requested_bps_ = bps;
  }
  if (env_.adapter != nullptr) {
    // What is in force, not what was asked: a live change may keep the frame
    // rate and scale.
    env_.adapter->SetManualQuality(outcome->applied.bitrate, outcome->applied.fps,
                                   outcome->applied.scale);
    env_.adapter->SetMode(kQualityModeManual);
    if (r.scale || (r.monitor_scales && !r.monitor_scales->empty())) {
      env_.adapter->PinScale(outcome->applied.scale);
    }
  }
  return outcome;
}

void QualityController::AutoScale(const QualityRequestV2& r) {
  std::lock_guard apply(apply_mu_);
  const QualityAnswerKey key = AnswerKeyOf(r);
  const PrimaryMedia::State st = env_.media->Current();
  QualitySettings previous;
  std::int64_t bps = 0;
  double scale = 0;
  std::map<int, double> overrides;
  {
    std::lock_guard lock(mu_);
    if (closed_ || st.closed || manual_owned_ || manual_mode_ || !st.encoder) {
      env_.arbiter->TerminalResult(key, "rejected",
                                   "automatic scale superseded by manual quality change",
                                   std::nullopt, false);
      return;
    }
    previous = quality_;
    bps = path_requested_bps_;
    scale = TargetScale(r, quality_.scale);
    overrides = monitor_overrides_;
  }
  auto outcome = ApplyTarget(bps, previous.fps, scale);
  if (!outcome) {
    env_.arbiter->TerminalResult(key, "rejected", outcome.error().Text(), std::nullopt, false);
    return;
  }
  const std::map<int, double> table = r.monitor_scales ? TableOf(*r.monitor_scales) : overrides;
  const PropagationResult p = Propagate(bps, previous.fps, table, scale);
  if (!p.failed.empty()) {
    const std::optional<Error> rollback = RollbackPrimary(previous);
    FinalizeFailure(previous, p, rollback, "hostmsg.quality.scaleFailed", true);
    std::string text = "secondary monitor scale failed: " + IdList(p.failed);
    if (rollback) text += "; primary rollback failed: " + rollback->Text();
    env_.arbiter->TerminalResult(key, "rejected", text, std::nullopt, false);
    return;
  }
  EffectiveQuality eff;
  {
    std::lock_guard lock(mu_);
    if (r.monitor_scales) {
      monitor_overrides_.clear();
      for (const MonitorScale& m : *r.monitor_scales) {
        if (m.scale > 0) monitor_overrides_[static_cast<int>(m.monitor_id)] = m.scale;
      }
    }
    eff = EffectiveLocked(env_.media->Current(), outcome->seamless);
  }
  if (env_.adapter != nullptr) {
    env_.adapter->PinScale(outcome->applied.scale);
    env_.adapter->ConfirmAppliedQuality(outcome->applied.bitrate, outcome->applied.fps,
                                        outcome->applied.scale);
  }
  AnswerApplied(key, "automatic scale applied", eff);
}

}  // namespace qv::webrtc
