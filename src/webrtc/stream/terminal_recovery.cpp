// Terminal encoder failures of the primary stream. An HEVC or AV1 failure
// retires the encoder and asks the signaling side for a new media
// generation. An H.264 failure is recovered here: once the failed producer
// has ended, the failed encoder is closed and a new encoder for the same
// track is published as a new generation, unless the stream changed in the
// meantime.
#include "core/format.h"
#include "core/log.h"
#include "video/contracts/errors.h"
#include "video/encoderipc/close_result.h"
#include "video/factory/recovery_disposal.h"
#include "video/policy/terminal_error.h"
#include "webrtc/stream/generation.h"
#include "webrtc/stream/primary_stream.h"
#include "webrtc/stream/retired_encoder.h"

namespace qv::webrtc {
namespace {

std::string Rfc3339(Clock::WallTime t) { return FormatRFC3339Nano(t); }

int ChildPid(const Error& err) {
  if (auto t = video::AsH264TerminalError(err)) return t->OwnedPID();
  if (auto t = video::AsH265TerminalError(err)) return t->OwnedPID();
  if (auto t = video::AsAV1TerminalError(err)) return t->OwnedPID();
  return 0;
}

bool Hardware(const video::Encoder& encoder) {
  auto* r = dynamic_cast<const video::EncoderBackendReporter*>(&encoder);
  if (!r) return false;
  auto info = r->EncoderBackend();
  return info.hardware && !info.name.empty();
}

}  // namespace

bool PrimaryStream::HandleTerminal(const std::shared_ptr<Generation>& g, const Error& err,
                                   std::string_view label) {
  const bool hevc = Is(err, video::ErrTerminalHEVC());
  const bool av1 = Is(err, video::ErrTerminalAV1());
  if (hevc || av1) {
    const std::string_view kind = hevc ? "HEVC" : "AV1";
    if (g->stopped.load()) return true;  // ending anyway
    if (!registry_.Retire(g->encoder)) return true;
    NoteRetired(g->encoder.get());
    log::Printf(
        "%s terminal %s encoder failure: %v (childPid=%d); requesting a new media generation",
        label, kind, err, ChildPid(err));
    if (env_.on_fatal_error) {
      env_.on_fatal_error(Errorf(Sprintf("terminal %s encoder failure: %%w", kind), err));
    } else {
      log::Printf("%s terminal %s encoder failure: no media-generation requester", label, kind);
    }
    return true;
  }
  if (!Is(err, video::ErrTerminalH264())) return false;
  if (g->stopped.load()) return true;
  if (!registry_.MarkRetired(g->encoder)) return true;
  NoteRetired(g->encoder.get());
  auto run = std::make_shared<TerminalRun>();
  run->label = std::string(label);
  run->generation = g;
  run->encoder = g->encoder;
  run->t0 = clock_.Monotonic();
  run->t0_wall = clock_.Now();
  run->cause = err.Text();
  {
    std::lock_guard lock(mu_);
    run->track = track_;
    run->source = source_;
    run->monitor_id = monitor_id_;
    run->quality = quality_;
    run->quality_revision = counters_.effective_quality_revision.load();
    video::FrameSize size = source_ ? source_->GetResolution() : video::FrameSize{};
    if (auto* dims = dynamic_cast<const video::DimensionReporter*>(g->encoder.get())) {
      size = dims->ConfiguredDimensions();
    }
    run->width = size.width;
    run->height = size.height;
  }
  log::Printf("%s terminal encoder failure observed at %s: %v (childPid=%d, hardware=%t)", label,
              Rfc3339(run->t0_wall), err, ChildPid(err), Hardware(*g->encoder));
  Spawn([this, run] { SuperviseTerminalRun(run); });
  return true;
}

bool PrimaryStream::TerminalRunCurrentLocked(const TerminalRun& run) const {
  if (closed_ || closed_atomic_.load() || !run.encoder || !run.track) return false;
  if (counters_.effective_quality_revision.load() != run.quality_revision) return false;
  return stream_ == run.generation && encoder_ == run.encoder && track_ == run.track &&
         source_ == run.source && monitor_id_ == run.monitor_id &&
         SameQuality(quality_, run.quality) && authority_.QuietFor(run.generation->id);
}

void PrimaryStream::SuperviseTerminalRun(std::shared_ptr<TerminalRun> run) {
  const auto abort_at = run->t0 + kTerminalAbortBudget;
  const auto cleanup_at = run->t0 + kTerminalCleanupBudget;
  const auto wall = [&](Clock::MonoTime t) { return run->t0_wall + (t - run->t0); };
  const std::string& label = run->label;

  if (!run->generation->done->WaitFor(clock_, abort_at - clock_.Monotonic())) {
    log::Printf(
        "%s terminal recovery: producer/write did not finish before %s; no successor "
        "(cause=%q)",
        label, Rfc3339(wall(abort_at)), run->cause);
    return;
  }
  // The encoder is retired and its producer has ended, so no call on it
  // runs.
  const RetiredClose closed = CloseRetiredEncoder(*run->encoder, wall(abort_at));
  if (!closed.closed) {
    const encoderipc::CloseResult& r = closed.abort;
    log::Printf(
        "%s terminal recovery: old retirement not positively settled (exited=%t unreaped=%t "
        "timedOut=%t deadlineExpired=%t drain=%q cause=%q); no successor",
        label, r.exited, r.unreaped, r.timed_out, r.deadline_expired, r.drain_error, run->cause);
    return;
  }

  if (clock_.Monotonic() >= cleanup_at) {
    log::Printf("%s terminal recovery: cleanup budget exhausted before preparation", label);
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (!TerminalRunCurrentLocked(*run)) {
      log::Printf("%s terminal recovery: failed run is no longer current; no successor", label);
      return;
    }
  }
  Result<std::shared_ptr<video::Encoder>> prepared =
      Fail(Error::New("no encoder factory for recovery"));
  if (env_.recovery_encoder) {
    video::EncoderConfig config;
    config.width = run->width;
    config.height = run->height;
    config.bitrate = run->quality.bitrate;
    config.fps = run->quality.fps < 1 ? 60 : run->quality.fps;
    config.startup_deadline = wall(run->t0 + kTerminalReadyBudget);
    config.recovery_deadline = wall(cleanup_at);
    prepared = env_.recovery_encoder(run->track, config);
  }
  if (!prepared || !*prepared) {
    const Error err = prepared ? Error::New("no encoder") : prepared.error();
    log::Printf("%s terminal recovery: software prepare failed: %v", label, err);
    // The answer allows this codec only: another needs a new negotiation,
    // which the signaling side starts for a new media generation.
    if (env_.on_fatal_error) env_.on_fatal_error(Errorf("terminal H.264 encoder failure: %w", err));
    return;
  }
  std::shared_ptr<video::Encoder> next = std::move(*prepared);
  const auto dispose = [&] {
    const auto r = video::DisposeRecoveryCandidate(next.get(), wall(cleanup_at));
    (void)r;
  };
  if (clock_.Monotonic() >= cleanup_at) {
    dispose();
    log::Printf("%s terminal recovery: cleanup budget exhausted before publish", label);
    return;
  }
  std::shared_ptr<Generation> g;
  {
    std::lock_guard lock(mu_);
    if (!TerminalRunCurrentLocked(*run)) {
      g = nullptr;
    } else {
      encoder_ = next;
      g = ScheduleStreamLocked(next);
      log::Printf(
          "[VIDEO] Producer swap path=terminal-recovery old_gen=%d old_encoder=%d new_gen=%d "
          "new_encoder=%d track=%d",
          run->generation->id, run->generation->encoder_id, g->id, g->encoder_id, g->track_id);
      StopGeneration(*run->generation);
    }
  }
  if (!g) {
    dispose();
    log::Printf("%s terminal recovery: publish rejected: %v", label,
                Error::New("failed run identity changed before publish"));
    return;
  }
  // The successor's first frame must be a keyframe: asked before it starts.
  InternalForceKeyframe(next);
  Launch(g);
  log::Printf(
      "%s terminal recovery: software producer published on the same track "
      "(genReady=%s firstFrameTarget=%s)",
      label, Rfc3339(wall(run->t0 + kTerminalReadyBudget)),
      Rfc3339(wall(run->t0 + std::chrono::seconds(13))));
}

}  // namespace qv::webrtc
