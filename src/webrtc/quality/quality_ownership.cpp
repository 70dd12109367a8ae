// Who owns the primary's quality: the manual transaction that takes it from
// the automatic side for one request, and the explicit automatic change that
// hands it back.
#include "core/log.h"
#include "webrtc/quality/quality_controller.h"

namespace qv::webrtc {

void QualityController::Reject(const QualityRequestV2& r, const std::string& reason) {
  env_.arbiter->TerminalResult(AnswerKeyOf(r), "rejected", reason, std::nullopt, false);
}

void QualityController::AnswerApplied(const QualityAnswerKey& key, std::string_view reason,
                                      const EffectiveQuality& eff) {
  const std::uint64_t revision = env_.arbiter->TerminalResult(key, "applied", reason, eff, true);
  if (env_.monitors != nullptr) env_.monitors->ConfirmApplied(key.request_id, key.epoch, revision);
}

void QualityController::RejectAuto(const AutoRequest& r, const std::string& reason) {
  env_.arbiter->TerminalResult(r.key, "rejected", reason, std::nullopt, false);
  worker_.Release(r.key);
}

void QualityController::CompleteAutoApplied(const AutoRequest& r) {
  const PrimaryMedia::State st = env_.media->Current();
  EffectiveQuality eff;
  bool still_auto = false;
  {
    std::lock_guard lock(mu_);
    still_auto = !manual_owned_ && !manual_mode_;
    eff = EffectiveLocked(st, true);
  }
  if (!still_auto) {
    RejectAuto(r, "superseded by manual quality change");
    return;
  }
  AnswerApplied(r.key, "automatic quality request applied", eff);
  worker_.Release(r.key);
}

EffectiveQuality QualityController::EffectiveLocked(const PrimaryMedia::State& st,
                                                    std::optional<bool> seamless) {
  EffectiveQuality e;
  e.bitrate_kbps = quality_.bitrate / 1000;
  e.codec = st.encoder ? st.encoder->GetCodec() : "";
  e.fps = quality_.fps;
  e.hardware_status = st.encoder ? st.hardware_status : "unknown";
  const video::FrameSize size = env_.media->EncodeSize(quality_.scale);
  e.width = size.width;
  e.height = size.height;
  e.scale = quality_.scale;
  e.seamless = seamless;
  return e;
}

EffectiveQuality QualityController::Effective(std::optional<bool> seamless) {
  const PrimaryMedia::State st = env_.media->Current();
  std::lock_guard lock(mu_);
  return EffectiveLocked(st, seamless);
}

QualityController::Reservation QualityController::BeginManual() {
  // A manual request supersedes an automatic target still waiting, so it
  // cannot land after a later return to automatic quality.
  Reservation r;
  r.dropped = worker_.DropPending();
  std::lock_guard lock(mu_);
  r.was_manual = manual_mode_;
  if (!manual_mode_) {
    floor_gate_.Reset();
    cap_.Reset();
  }
  manual_owned_ = true;
  manual_mode_ = true;
  r.fence = ++manual_fence_;
  r.owner_seq = ++owner_seq_;
  return r;
}

bool QualityController::ReservationCurrent(const Reservation& r) const {
  std::lock_guard lock(mu_);
  return !closed_ && manual_owned_ && owner_seq_ == r.owner_seq && manual_fence_ == r.fence;
}

void QualityController::EndManual(bool was_manual, bool committed) {
  std::int64_t bps = 0;
  {
    std::lock_guard lock(mu_);
    manual_owned_ = false;
    if (committed) return;
    manual_mode_ = was_manual;
    bps = quality_.bitrate;
  }
  env_.media->UpdatePacerTarget(bps);
}

void QualityController::Manual(const QualityRequestV2& r) {
  Reservation res = BeginManual();
  if (res.dropped) RejectAuto(*res.dropped, "superseded by manual quality request");
  std::unique_lock apply(apply_mu_);
  {
    // Every commit that moves the fence holds the apply lock: one that was
    // in progress when this request began (an automatic target past its
    // gate, a path ceiling) has ended now, and this request applies on top
    // of it rather than failing on it.
    std::lock_guard lock(mu_);
    res.fence = manual_fence_;
  }
  if (!ReservationCurrent(res)) {
    apply.unlock();
    EndManual(res.was_manual, false);
    Reject(r, "superseded by newer quality ownership");
    return;
  }
  auto outcome = ApplyV2Manual(r);
  apply.unlock();
  if (!outcome) {
    EndManual(res.was_manual, false);
    Reject(r, outcome.error().Text());
    return;
  }
  const EffectiveQuality eff = Effective(outcome->seamless);
  EndManual(res.was_manual, true);
  AnswerApplied(AnswerKeyOf(r), "manual quality request applied", eff);
}

void QualityController::ExplicitAuto(const QualityRequestV2& r) {
  const QualityAnswerKey key = AnswerKeyOf(r);
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      Reject(r, "connection closed");
      return;
    }
    if (env_.adapter == nullptr) {
      Reject(r, "quality adapter unavailable");
      return;
    }
  }
  // A copy of a request still waiting for the worker gets no answer of its
  // own: the worker's answer is recorded under the same key.
  if (!worker_.Claim(key)) return;
  bool was_manual = false;
  std::int64_t bps = 0;
  std::uint64_t owner_seq = 0;
  {
    std::lock_guard lock(mu_);
    was_manual = manual_mode_;
    manual_mode_ = false;
    cap_.Reset();
    auto_since_ = clock_.Monotonic();
    if (was_manual) {
      ++manual_fence_;
      ++owner_seq_;
    }
    bps = quality_.bitrate;
    owner_seq = owner_seq_;
  }
  if (was_manual) env_.media->UpdatePacerTarget(bps);
  const std::string reason =
      r.config ? "automatic quality configuration applied" : "automatic mode enabled";
  // The adapter's own commits during the change are this request's, not a
  // separate automatic revision.
  env_.arbiter->SetSuppressAuto(true);
  worker_.BeginAdmission({key, reason});
  if (r.config) {
    QualityAdapterConfig c = *r.config;
    c.mode = r.mode;
    env_.adapter->SetConfig(std::move(c));
  } else {
    env_.adapter->SetMode(r.mode);
  }
  env_.arbiter->SetSuppressAuto(false);
  bool invalidated = false;
  {
    std::lock_guard lock(mu_);
    invalidated = !AutoCurrentLocked(owner_seq);
  }
  const AutoQualityWorker::AdmissionEnd end = worker_.EndAdmission(invalidated);
  if (end.displaced) RejectAuto(*end.displaced, "superseded by newer automatic quality request");
  if (end.invalidated) {
    Reject(r, "superseded by manual quality change");
    return;
  }
  // A target was waiting or came while the configuration was stored: the
  // request answers when the worker applies it.
  if (end.scheduled) return;

  // Nothing to apply: the answer is the quality in force.
  std::lock_guard apply(apply_mu_);
  QualitySettings current;
  std::map<int, double> overrides;
  {
    std::lock_guard lock(mu_);
    if (!AutoCurrentLocked(owner_seq)) {
      Reject(r, "superseded by manual quality change");
      return;
    }
    current = quality_;
    current.bitrate = path_requested_bps_;
    overrides = monitor_overrides_;
  }
  const PropagationResult p = Propagate(current.bitrate, current.fps, overrides, current.scale);
  if (!p.failed.empty()) {
    const std::optional<Error> rollback = RollbackPrimary(quality());
    FinalizeFailure(current, p, rollback, "hostmsg.quality.applyFailed", true);
    Reject(r, QualityMonitorFailureReason(p.failed, rollback));
    return;
  }
  EffectiveQuality eff;
  QualitySettings now;
  {
    const PrimaryMedia::State st = env_.media->Current();
    std::lock_guard lock(mu_);
    if (!AutoCurrentLocked(owner_seq)) {
      Reject(r, "superseded by manual quality change");
      return;
    }
    eff = EffectiveLocked(st, true);
    now = quality_;
  }
  env_.adapter->ConfirmAppliedQuality(now.bitrate, now.fps, now.scale);
  AnswerApplied(key, reason, eff);
}

void QualityController::Fast(const QualityRequestV2& r) {
  const bool other_change = (r.preset_id && !r.preset_id->empty()) || r.bitrate != 0 ||
                            r.fps != 0 || (r.scale && *r.scale != 0) ||
                            (r.monitor_scales && !r.monitor_scales->empty()) || r.config;
  if (other_change) {
    Reject(r, "fast must be the only change of a quality request");
    return;
  }
  if (env_.fast) {
    env_.fast(r);
    return;
  }
  Reject(r, "encoder not available");
}

void QualityController::EpochChanged() {
  // The owner moves first: an operation still short of its commit then finds
  // its fence stale, and one the worker takes from now on starts stale.
  {
    std::lock_guard lock(mu_);
    ++owner_seq_;
  }
  const std::optional<AutoRequest> dropped = worker_.DropPending();
  // A change already past its checks holds the apply lock until it landed:
  // waiting for it keeps it ahead of the "superseded" answer. That is at
  // most one encoder build, as a manual request waits.
  { std::lock_guard apply(apply_mu_); }
  if (dropped) RejectAuto(*dropped, "connection epoch changed");
}

void QualityController::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    ++owner_seq_;
  }
  // After closed_: a target being applied finds its fence stale.
  worker_.Close();
}

void QualityController::SetActiveMonitor(int id) {
  std::lock_guard lock(mu_);
  active_monitor_ = id;
}

QualitySettings QualityController::quality() const {
  std::lock_guard lock(mu_);
  return quality_;
}
bool QualityController::manual_mode() const {
  std::lock_guard lock(mu_);
  return manual_mode_;
}
bool QualityController::manual_owned() const {
  std::lock_guard lock(mu_);
  return manual_owned_;
}
std::uint64_t QualityController::effective_revision() const {
  std::lock_guard lock(mu_);
  return effective_revision_;
}
std::int64_t QualityController::path_requested_bps() const {
  std::lock_guard lock(mu_);
  return path_requested_bps_;
}
std::map<int, double> QualityController::monitor_scale_overrides() const {
  std::lock_guard lock(mu_);
  return monitor_overrides_;
}

}  // namespace qv::webrtc
