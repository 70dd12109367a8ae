// What one media peer keeps of pacing and feedback: the keyframe limiter,
// the RTCP sender readers, the pacer diagnostics and the TWCC diagnostics'
// loop, started together with the session and closed together before the
// stack. The stream producers reach the limiter and the readers here; the
// primary stream sets itself as the keyframe source.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "rtc/cc/estimator.h"
#include "rtc/pacing/keyframe_limiter.h"
#include "rtc/pacing/pacer_diagnostics.h"
#include "rtc/pacing/pacer_wrapper.h"
#include "rtc/pacing/rtcp_sender_reader.h"
#include "rtc/pacing/twcc_diagnostics.h"

namespace qv::rtc::pacing {

struct PacingSessionOptions {
  Clock* clock = nullptr;  // required
  std::shared_ptr<TwccDiagnostics> twcc;
  std::function<bool()> connected;
  std::function<bool()> closed;
  std::function<rtc::cc::BandwidthEstimator*()> estimator;  // the real one, or null
  // The legacy keyframe policy is in force (KeyframeLimiterOptions::legacy);
  // empty: never.
  std::function<bool()> legacy_keyframes;
  std::string peer_tag;
  // The stack's encoder target the pacer reads (RTCStack::pacer_encoder_target);
  // null: the target is not kept.
  std::shared_ptr<std::atomic<std::int64_t>> encoder_target;
  // The path's ceiling in b/s (0: none), which padding never passes; null:
  // no ceiling.
  std::shared_ptr<std::atomic<std::int64_t>> path_ceiling;
};

class PacingSession {
 public:
  explicit PacingSession(PacingSessionOptions options);
  ~PacingSession();
  PacingSession(const PacingSession&) = delete;
  PacingSession& operator=(const PacingSession&) = delete;

  // Starts the diagnostics over the stack's pacer (null: none yet, and only
  // the TWCC loop runs). Once.
  void Start(std::shared_ptr<PacerWrapper> pacer);
  // The limiter's release, the readers' shutdown, then the diagnostics
  // (waiting for their loops). Idempotent.
  void Close();

  // The primary stream: where repair keyframes go. Null detaches.
  void SetKeyframeSource(std::shared_ptr<PrimaryKeyframeSource> source);
  // The viewer's "request_keyframe": a limited keyframe of the current
  // primary encoder.
  KeyframeLimiter::Outcome RequestKeyframe();

  // The video sender that pads the estimator's probe clusters and, while
  // padding is wanted and the encoders send less than the estimate, up to
  // the estimate (see PaddingPlanner). Null detaches. The pacer is told
  // under the session's lock, so the session's lock comes before the
  // pacer's.
  void SetPaddingSource(TokenBucketPacer::PaddingSource source);
  // Whether anything needs the estimate proven beyond what the media sends:
  // the automatic quality, which steps up only on a higher estimate. Off
  // until asked: with nothing to climb, padding only loads the path, the
  // host and the viewer's receive path with packets that carry nothing.
  // Probe clusters are padded either way: a cluster the media alone cannot
  // fill (the screen's first frames, a still screen) proves nothing, and the
  // start's clusters run before anything asks for padding.
  void SetPaddingWanted(bool wanted);
  bool padding_wanted() const;

  // The primary encoder's target in bits per second (0: not known), which
  // the pacer adds to its rate.
  void SetEncoderTarget(std::int64_t bps);

  // Each receiver-report block of the primary stream (its loss in percent),
  // for quality control's floor gate; called without the session's lock.
  // Null detaches.
  using PrimaryReportObserver = std::function<void(const rtc::rtcp::ReportBlock&, double)>;
  void SetPrimaryReportObserver(PrimaryReportObserver observer);
  // The transport-wide loss of the last feedback window (percent) while it
  // is fresh.
  std::optional<double> TwccLossPct() const;

  KeyframeLimiter& limiter() { return limiter_; }
  RtcpSenderRegistry& rtcp() { return rtcp_; }
  // 0 until the first connected window.
  double LastSentKbps() const;
  // The estimator's target in bits per second (0: no estimator yet) and the
  // age of the oldest packet the pacer holds, for tests and benchmarks.
  std::int64_t EstimateBps() const;
  std::chrono::nanoseconds QueueAge() const;

 private:
  bool ForceKeyframe(KeyframeEncoder encoder, bool primary);
  void ObservePrimaryReport(const rtc::rtcp::ReportBlock& b, double loss_pct);

  const PacingSessionOptions opts_;
  KeyframeLimiter limiter_;
  RtcpSenderRegistry rtcp_;

  mutable std::mutex mu_;
  std::shared_ptr<PrimaryKeyframeSource> source_;  // guarded by mu_
  std::unique_ptr<PacerDiagnostics> diagnostics_;  // guarded by mu_
  std::shared_ptr<PacerWrapper> pacer_;            // guarded by mu_
  bool started_ = false;                           // guarded by mu_
  bool closed_ = false;                            // guarded by mu_
  PrimaryReportObserver report_observer_;          // guarded by mu_
  TokenBucketPacer::PaddingSource padding_;        // guarded by mu_
  bool padding_wanted_ = false;                    // guarded by mu_
};

}  // namespace qv::rtc::pacing
