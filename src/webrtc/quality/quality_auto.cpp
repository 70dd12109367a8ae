// The automatic loop's decisions on the controller: the manual congestion
// cap while the viewer owns a manual quality, the ladder otherwise.
#include "core/log.h"
#include "webrtc/quality/quality_controller.h"

namespace qv::webrtc {
namespace {

// Whether the encoder may take congestion bitrates live: it says so, and its
// recreate policy (when it has one) keeps a plain rate cut live.
bool LiveCapable(video::Encoder* e) {
  auto* live = dynamic_cast<video::LiveBitrateCapable*>(e);
  if (live == nullptr || !live->CongestionLiveBitrate()) return false;
  if (auto* policy = dynamic_cast<video::QualityRecreatePolicy*>(e)) {
    return !policy->RecreateForQualityChange(/*current_bitrate=*/2000000, /*current_fps=*/30,
                                             /*current_scale=*/1.0, /*new_bitrate=*/1000000,
                                             /*new_fps=*/30, /*new_scale=*/1.0);
  }
  return true;
}

}  // namespace

void QualityController::ObserveReceiverReport(std::uint32_t seq, std::uint32_t cumulative_lost,
                                              LadderTime now) {
  std::lock_guard lock(mu_);
  floor_gate_.ObserveReport(seq, cumulative_lost, now);
}

bool QualityController::auto_active() const {
  std::lock_guard lock(mu_);
  return auto_active_;
}

std::int64_t QualityController::congestion_cap_bps() const {
  std::lock_guard lock(mu_);
  return cap_.cap_bps();
}

void QualityController::StepCongestionCap(const AutoSignals& s, bool keyframe_storm) {
  const PrimaryMedia::State st = env_.media->Current();
  std::int64_t target = 0;
  CapResult r;
  std::int64_t manual = 0;
  bool suppressed = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || manual_owned_ || !st.encoder) return;
    manual = quality_.bitrate;
    suppressed = floor_gate_.suppressed();
    if (manual_mode_ && LiveCapable(st.encoder.get())) {
      CapStepInput in;
      in.now = s.now;
      in.manual_bps = manual;
      in.congested = suppressed;
      in.window_known = floor_gate_.window_known();
      in.window_loss = floor_gate_.window_loss();
      in.aggregate_loss = floor_gate_.aggregate_loss();
      in.sent_bps = static_cast<std::int64_t>(s.sent_kbps * 1000);
      in.keyframe_storm = keyframe_storm;
      r = cap_.Step(in);
    } else if (cap_.cap_bps() > 0) {
      cap_.Reset();
    }
    target = cap_.cap_bps() > 0 && cap_.cap_bps() < manual ? cap_.cap_bps() : manual;
    const std::int64_t current =
        congestion_encoder_ == st.encoder.get() && congestion_bps_ > 0 ? congestion_bps_ : manual;
    if (target == current || target <= 0) target = 0;
  }
  if (r.changed) {
    if (r.cap_bps > 0) {
      log::Printf(
          "[QUALITY] congestion cap kbps=%d manual_kbps=%d suppressed=%t storm=%t reason=%s",
          r.cap_bps / 1000, manual / 1000, suppressed, keyframe_storm, r.reason);
    } else {
      log::Printf("[QUALITY] congestion cap released manual_kbps=%d reason=%s", manual / 1000,
                  r.reason);
    }
  }
  if (target == 0) return;
  // A quality change in progress wins; the next step tries again.
  std::unique_lock apply(apply_mu_, std::try_to_lock);
  if (!apply.owns_lock()) return;
  if (auto set = env_.media->SetBitrate(st.encoder, target); !set) {
    log::Printf("[QUALITY] congestion encoder bitrate -> %d kbps rejected: %v", target / 1000,
                set.error());
    return;
  }
  {
    std::lock_guard lock(mu_);
    congestion_encoder_ = st.encoder.get();
    congestion_bps_ = target;
  }
  log::Printf("[QUALITY] congestion encoder bitrate %d kbps", target / 1000);
  env_.media->UpdatePacerTarget(target);
}

std::optional<AutoDecision> QualityController::StepAuto(AutoSignals s, bool keyframe_storm,
                                                        std::optional<Motion> motion) {
  // The adapter logs each new estimate, so only a changed one reaches it.
  if (env_.adapter != nullptr && s.gcc_bps > 0 &&
      s.gcc_bps != env_.adapter->EstimatedBandwidthBps()) {
    env_.adapter->OnBandwidthEstimate(s.gcc_bps);
  }
  StepCongestionCap(s, keyframe_storm);
  AutoDecision d;
  bool started = false;
  int old_slot = 0;
  QualitySettings current;
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::nullopt;
    const bool manual =
        manual_mode_ || manual_owned_ ||
        (env_.adapter != nullptr && env_.adapter->GetConfig().mode == kQualityModeManual);
    if (manual) {
      auto_active_ = false;
      return std::nullopt;
    }
    if (!auto_active_) {
      auto_active_ = true;
      started = true;
      ladder_.Reset(s.now);
    }
    if (motion) ladder_.RecordMotion(motion->ticked, motion->changed);
    if (floor_gate_.window_known()) {
      s.loss_pct = s.loss_known ? std::max(s.loss_pct, floor_gate_.window_loss())
                                : floor_gate_.window_loss();
      s.loss_known = true;
    }
    s.current_scale = quality_.scale;
    if (env_.adapter != nullptr) s.pinned_scale = env_.adapter->PinnedScale();
    old_slot = ladder_.slot();
    d = ladder_.Step(s);
    current = quality_;
    current.bitrate = path_requested_bps_;
  }
  const bool differs = current.bitrate != d.kbps * 1000 || current.fps != d.fps ||
                       std::abs(current.scale - d.scale) > 1e-9;
  if (!(d.changed || (started && differs))) return d;
  if (!started && d.slot == old_slot) {
    log::Printf("[AUTO2] cpu-cap rung=R%d fps=%d reason=%s", d.slot, d.fps, d.reason);
  } else if (d.slot != old_slot) {
    log::Printf(
        "[AUTO2] rung R%d->R%d reason=%s rtt_p50=%.0f loss=%.1f gcc=%d sent=%.0f rtt_known=%v",
        old_slot, d.slot, d.reason, s.rtt_ms, s.loss_pct, s.gcc_bps / 1000, s.sent_kbps,
        s.rtt_known);
  } else {
    log::Printf("[AUTO2] auto enter rung=R%d fps=%d kbps=%d reason=%s", d.slot, d.fps, d.kbps,
                d.reason);
  }
  worker_.Offer({.bps = d.kbps * 1000,
                 .fps = d.fps,
                 .scale = d.scale,
                 .down = current.bitrate > d.kbps * 1000});
  return d;
}

bool QualityController::AutoCurrentLocked(std::uint64_t owner_seq) const {
  return !closed_ && !manual_owned_ && !manual_mode_ && owner_seq_ == owner_seq;
}

void QualityController::ApplyAuto(const AutoTarget& t) {
  // Held to the end, so that no manual change or congestion step lands
  // between the commit and its confirmation.
  std::lock_guard apply(apply_mu_);
  const QualityApplyFence fence = CurrentFence();
  QualitySettings previous;
  std::map<int, double> overrides;
  bool current = false;
  {
    std::lock_guard lock(mu_);
    current = AutoCurrentLocked(fence.owner_seq);
    previous = quality_;
    overrides = monitor_overrides_;
  }
  const std::string superseded = "superseded by manual quality change";
  if (!current) {
    log::Printf("[AUTO2] target dropped: %s", superseded);
    if (t.request) RejectAuto(*t.request, superseded);
    return;
  }
  auto applied = ApplyTarget(t.bps, t.fps, t.scale, &fence);
  if (!applied) {
    log::Printf("[AUTO2] target dropped: %v", applied.error());
    {
      std::lock_guard lock(mu_);
      current = AutoCurrentLocked(fence.owner_seq);
    }
    if (t.request) RejectAuto(*t.request, current ? applied.error().Text() : superseded);
    return;
  }
  const PropagationResult p =
      Propagate(t.bps, applied->applied.fps, overrides, applied->applied.scale);
  if (!p.failed.empty()) {
    const std::optional<Error> rollback = RollbackPrimary(previous);
    FinalizeFailure(previous, p, rollback, "hostmsg.quality.applyFailed", true);
    {
      std::lock_guard lock(mu_);
      current = AutoCurrentLocked(fence.owner_seq);
    }
    log::Printf("[AUTO2] target rolled back: %s", QualityMonitorFailureReason(p.failed, rollback));
    if (t.request) {
      RejectAuto(*t.request,
                 current ? QualityMonitorFailureReason(p.failed, rollback) : superseded);
    }
    if (current && env_.send_status) env_.send_status();
    return;
  }
  {
    std::lock_guard lock(mu_);
    path_requested_bps_ = t.bps;
    current = AutoCurrentLocked(fence.owner_seq);
  }
  if (!current) {
    if (t.request) RejectAuto(*t.request, superseded);
    return;
  }
  if (env_.adapter != nullptr) {
    env_.adapter->ConfirmAppliedQuality(applied->applied.bitrate, applied->applied.fps,
                                        applied->applied.scale);
  }
  if (t.request) {
    CompleteAutoApplied(*t.request);
  } else {
    if (env_.arbiter != nullptr) {
      env_.arbiter->RecordCommit("auto_adaptation", "bandwidth adaptation committed");
    }
    if (env_.send_status) env_.send_status();
  }
}

}  // namespace qv::webrtc
