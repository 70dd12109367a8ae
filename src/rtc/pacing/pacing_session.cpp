#include "rtc/pacing/pacing_session.h"

namespace qv::rtc::pacing {

PacingSession::PacingSession(PacingSessionOptions options)
    : opts_(std::move(options)),
      limiter_({.clock = opts_.clock, .legacy = opts_.legacy_keyframes, .log = {}}),
      rtcp_({.clock = opts_.clock,
             .limiter = &limiter_,
             .twcc = opts_.twcc,
             .force_keyframe = [this](KeyframeEncoder e,
                                      bool primary) { return ForceKeyframe(e, primary); },
             .closed = opts_.closed,
             .on_primary_report = [this](const rtc::rtcp::ReportBlock& b,
                                         double loss_pct) { ObservePrimaryReport(b, loss_pct); },
             .peer_tag = opts_.peer_tag,
             .log = {}}) {
  limiter_.SetClosedTest(opts_.closed);
}

PacingSession::~PacingSession() { Close(); }

void PacingSession::SetPrimaryReportObserver(PrimaryReportObserver observer) {
  std::lock_guard lock(mu_);
  report_observer_ = std::move(observer);
}

void PacingSession::ObservePrimaryReport(const rtc::rtcp::ReportBlock& b, double loss_pct) {
  PrimaryReportObserver observer;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    observer = report_observer_;
  }
  if (observer) observer(b, loss_pct);
}

std::optional<double> PacingSession::TwccLossPct() const {
  return opts_.twcc ? opts_.twcc->LastLoss() : std::nullopt;
}

void PacingSession::Start(std::shared_ptr<PacerWrapper> pacer) {
  {
    std::lock_guard lock(mu_);
    if (started_ || closed_) return;
    started_ = true;
    pacer_ = pacer;
    if (pacer) pacer->SetEstimatePaddingWanted(padding_wanted_);
    if (pacer && padding_) pacer->SetPaddingSource(padding_);
    if (pacer && opts_.path_ceiling) pacer->SetPaddingCeiling(opts_.path_ceiling);
    if (pacer) {
      diagnostics_ = PacerDiagnostics::Start({.wrapper = std::move(pacer),
                                              .connected = opts_.connected,
                                              .closed = opts_.closed,
                                              .estimator = opts_.estimator,
                                              .pushback = {},
                                              .interval = std::chrono::seconds(2),
                                              .log = {}});
    }
  }
  if (opts_.twcc) {
    opts_.twcc->SetStartConditions(opts_.connected, opts_.closed, opts_.estimator);
    opts_.twcc->Start();
  }
}

void PacingSession::Close() {
  std::unique_ptr<PacerDiagnostics> diagnostics;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    diagnostics = std::move(diagnostics_);
    // The stack's pacer may outlive the session by a little: it asks no
    // sender of ours for padding from now on.
    if (pacer_ && padding_) pacer_->SetPaddingSource(nullptr);
    padding_ = nullptr;
    pacer_.reset();
    source_.reset();
    report_observer_ = nullptr;
  }
  limiter_.Release();
  rtcp_.ShutdownAll();
  if (diagnostics) diagnostics->Close();
  if (opts_.twcc) opts_.twcc->Close();
}

void PacingSession::SetKeyframeSource(std::shared_ptr<PrimaryKeyframeSource> source) {
  std::lock_guard lock(mu_);
  if (!closed_) source_ = std::move(source);
}

bool PacingSession::ForceKeyframe(KeyframeEncoder encoder, bool primary) {
  std::shared_ptr<PrimaryKeyframeSource> source;
  {
    std::lock_guard lock(mu_);
    source = source_;
  }
  return source && source->ForceKeyframeForRepair(encoder, primary);
}

KeyframeLimiter::Outcome PacingSession::RequestKeyframe() {
  std::shared_ptr<PrimaryKeyframeSource> source;
  {
    std::lock_guard lock(mu_);
    source = source_;
  }
  if (!source) return {};
  const auto encoder = source->PrimaryEncoder();
  if (!encoder) return {};
  // A coalesced request is served later by the limiter's timer: it looks the
  // source up again then, since the stream may have detached meanwhile.
  return limiter_.Request(
      encoder, true, [this](KeyframeEncoder e, bool primary) { return ForceKeyframe(e, primary); });
}

void PacingSession::SetPaddingSource(TokenBucketPacer::PaddingSource source) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  padding_ = std::move(source);
  if (pacer_) pacer_->SetPaddingSource(padding_);
}

void PacingSession::SetPaddingWanted(bool wanted) {
  std::lock_guard lock(mu_);
  if (closed_ || padding_wanted_ == wanted) return;
  padding_wanted_ = wanted;
  if (pacer_) pacer_->SetEstimatePaddingWanted(wanted);
}

bool PacingSession::padding_wanted() const {
  std::lock_guard lock(mu_);
  return padding_wanted_;
}

void PacingSession::SetEncoderTarget(std::int64_t bps) {
  if (opts_.encoder_target) opts_.encoder_target->store(bps);
}

double PacingSession::LastSentKbps() const {
  std::lock_guard lock(mu_);
  return diagnostics_ ? diagnostics_->LastSentKbps() : 0;
}

std::int64_t PacingSession::EstimateBps() const {
  auto* est = opts_.estimator ? opts_.estimator() : nullptr;
  return est ? est->TargetBitrate() : 0;
}

std::chrono::nanoseconds PacingSession::QueueAge() const {
  std::shared_ptr<PacerWrapper> pacer;
  {
    std::lock_guard lock(mu_);
    pacer = pacer_;
  }
  return pacer ? pacer->QueueAge() : std::chrono::nanoseconds{0};
}

}  // namespace qv::rtc::pacing
