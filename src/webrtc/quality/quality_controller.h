// A peer's quality control: who owns the primary stream's quality (the
// viewer's manual setting or the automatic side), the apply path that turns
// an accepted target into running encoders (live re-rate or a new encoder
// under fences) and its propagation to the monitor streams with rollback,
// and the request ways that answer through the arbiter.
//
// One per peer. Thread-safe. Lock order: the arbiter's operation lock, then
// apply_mu_ (every application to the encoders), then mu_ (the peer's
// quality fields), then the arbiter's lock. mu_ is released before an
// encoder is built, a gate runs or anything is sent; the media's Install is
// called under mu_ so that the epoch test and the commit are one step.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "webrtc/quality/auto_ladder.h"
#include "webrtc/quality/auto_worker.h"
#include "webrtc/quality/congestion_cap.h"
#include "webrtc/quality/floor_gate.h"
#include "webrtc/quality/quality_adapter.h"
#include "webrtc/quality/quality_arbiter.h"
#include "webrtc/quality/quality_media.h"
#include "webrtc/quality/quality_protocol.h"

namespace qv::webrtc {

// What an automatic operation saw when it started; stale once any of it
// moved.
struct QualityApplyFence {
  std::uint64_t manual_fence = 0;
  std::uint64_t effective_revision = 0;
  std::uint64_t encoder_epoch = 0;
  const void* track = nullptr;
  const void* source = nullptr;
  std::uint64_t owner_seq = 0;
  std::string connection_epoch;
};

struct ApplyOutcome {
  video::FrameSize size;
  bool seamless = true;
  // The quality in force afterwards: a live change keeps the frame rate and
  // scale it could not change.
  QualitySettings applied;
};

// The reason of a request whose monitor propagation failed: the failed
// monitors in ascending order, and the primary's rollback error if it failed
// too.
std::string QualityMonitorFailureReason(std::vector<int> failed,
                                        const std::optional<Error>& rollback);

class QualityController final : public QualityRequestWays {
 public:
  struct Env {
    Clock* clock = nullptr;
    PrimaryMedia* media = nullptr;
    MonitorStreams* monitors = nullptr;  // null: no monitor streams
    QualityAdapter* adapter = nullptr;   // null: none yet
    QualityArbiter* arbiter = nullptr;
    // Sends a "quality_error" (code, detail) on the reliable channel.
    std::function<void(const std::string& code, const std::string& detail)> send_error;
    // The fast path's answer; empty: not built into this host.
    std::function<void(const QualityRequestV2&)> fast;
    // The primary's quality when the peer starts.
    QualitySettings initial;
    // Where automatic targets are applied; empty: a thread of the
    // controller's own.
    AutoQualityWorker::Runner run_auto;
    // One "quality_status" report: after the worker committed a target no
    // request asked for, and after a monitor's refusal rolled one back.
    std::function<void()> send_status = nullptr;
  };
  explicit QualityController(Env env);

  // The request ways (the arbiter's operation lock is held).
  void Manual(const QualityRequestV2& r) override;
  void ExplicitAuto(const QualityRequestV2& r) override;
  void AutoScale(const QualityRequestV2& r) override;
  void Fast(const QualityRequestV2& r) override;
  void EpochChanged() override;

  // The apply core: bitrate (bits per second), frame rate and scale.
  Result<ApplyOutcome> ApplyTarget(std::int64_t bps, int fps, double scale,
                                   const QualityApplyFence* fence = nullptr,
                                   const std::function<std::optional<Error>()>& gate = nullptr,
                                   bool keep_fence = false);
  QualityApplyFence CurrentFence();
  // The path ceiling moved: `bps` at the current frame rate and scale, under
  // the apply lock (ApplyTarget caps it again to the media's ceiling). Fails
  // while a manual change owns the stream or after Close.
  Result<void> ApplyPathCeiling(std::int64_t bps);

  // One decision of the automatic loop (once a second): the manual
  // congestion cap steps while the viewer owns a manual quality, the ladder
  // steps otherwise and hands its new target to the quality worker, which
  // applies it under a fence (coalesced, and spaced after rebuilds).
  // `signals` carries the network, encoder and capture inputs; the loss of
  // the floor gate's window is folded in here, and `motion` (frames seen and
  // screen changes since the last decision) feeds the ladder's motion ring.
  // Returns the ladder's decision when it stepped.
  struct Motion {
    bool ticked = false;
    bool changed = false;
  };
  std::optional<AutoDecision> StepAuto(AutoSignals signals, bool keyframe_storm,
                                       std::optional<Motion> motion = std::nullopt);
  // The automatic target waiting for the worker, if any.
  std::optional<AutoTarget> pending_auto() const { return worker_.pending(); }
  // A receiver-report block of the primary stream (extended highest
  // sequence number, cumulative lost).
  void ObserveReceiverReport(std::uint32_t seq, std::uint32_t cumulative_lost, LadderTime now);
  bool auto_active() const;
  std::int64_t congestion_cap_bps() const;

  // The peer closed: every reservation and automatic operation is stale.
  void Close();
  void SetActiveMonitor(int id);

  QualitySettings quality() const;
  bool manual_mode() const;
  bool manual_owned() const;
  std::uint64_t effective_revision() const;
  std::int64_t path_requested_bps() const;
  std::map<int, double> monitor_scale_overrides() const;
  EffectiveQuality Effective(std::optional<bool> seamless);

 private:
  struct Reservation {
    bool was_manual = false;
    std::uint64_t owner_seq = 0;
    std::uint64_t fence = 0;
    // The automatic request whose waiting target the manual one dropped.
    std::optional<AutoRequest> dropped;
  };
  struct PropagationResult {
    std::vector<int> failed;
    std::vector<int> rollback_failed;
  };

  bool FenceHoldsLocked(const QualityApplyFence& f, const PrimaryMedia::State& st) const;
  Result<ApplyOutcome> ApplyV2Manual(const QualityRequestV2& r);
  PropagationResult Propagate(std::int64_t bps, int fps, const std::map<int, double>& table,
                              double scale);
  std::optional<Error> RollbackPrimary(const QualitySettings& previous);
  void FinalizeFailure(const QualitySettings& previous, const PropagationResult& p,
                       const std::optional<Error>& rollback, const std::string& code, bool send);
  static std::map<int, double> TableOf(const std::vector<MonitorScale>& entries);
  double TargetScale(const QualityRequestV2& r, double current) const;
  Reservation BeginManual();
  bool ReservationCurrent(const Reservation& r) const;
  void EndManual(bool was_manual, bool committed);
  void Reject(const QualityRequestV2& r, const std::string& reason);
  // The committed "applied" answer, then every stream's confirmation.
  void AnswerApplied(const QualityAnswerKey& key, std::string_view reason,
                     const EffectiveQuality& eff);
  // Answers for requests that waited for an automatic result; each releases
  // the request's claim on the worker.
  void RejectAuto(const AutoRequest& r, const std::string& reason);
  void CompleteAutoApplied(const AutoRequest& r);
  // No manual change, epoch change or close took ownership since the
  // operation began under `owner_seq`.
  bool AutoCurrentLocked(std::uint64_t owner_seq) const;
  EffectiveQuality EffectiveLocked(const PrimaryMedia::State& st, std::optional<bool> seamless);

  Env env_;
  Clock& clock_;
  std::mutex apply_mu_;
  mutable std::mutex mu_;
  bool closed_ = false;                        // guarded by mu_
  QualitySettings quality_;                    // guarded by mu_
  bool manual_mode_ = true;                    // guarded by mu_
  bool manual_owned_ = false;                  // guarded by mu_
  std::uint64_t manual_fence_ = 0;             // guarded by mu_
  std::uint64_t owner_seq_ = 0;                // guarded by mu_
  std::uint64_t effective_revision_ = 0;       // guarded by mu_
  std::int64_t path_requested_bps_ = 1500000;  // guarded by mu_
  std::map<int, double> monitor_overrides_;    // guarded by mu_
  int active_monitor_ = 0;                     // guarded by mu_
  Clock::MonoTime last_recreate_;              // guarded by mu_
  Clock::MonoTime auto_since_;                 // guarded by mu_
  void StepCongestionCap(const AutoSignals& s, bool keyframe_storm);
  // The worker's work: one automatic target under a fence.
  void ApplyAuto(const AutoTarget& t);

  ManualCongestionCap cap_;     // guarded by mu_
  ManualFloorGate floor_gate_;  // guarded by mu_
  AutoLadder ladder_;           // guarded by mu_
  bool auto_active_ = false;    // guarded by mu_
  // What the congestion cap last set live, on which encoder.
  const video::Encoder* congestion_encoder_ = nullptr;  // guarded by mu_
  std::int64_t congestion_bps_ = 0;                     // guarded by mu_
  // Last: it calls back into the controller until it is closed.
  AutoQualityWorker worker_;
};

}  // namespace qv::webrtc
