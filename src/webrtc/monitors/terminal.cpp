// Terminal encoder failures of monitor runs. An HEVC or AV1 failure retires
// the encoder and asks the signaling side for a new media generation. An
// H.264 failure is recovered here: once the failed run's producer has ended,
// the failed encoder is closed and a new encoder for the same track is
// published as a new run of the stream, unless the stream changed in the
// meantime.
#include "core/format.h"
#include "core/log.h"
#include "video/encoderipc/close_result.h"
#include "video/factory/recovery_disposal.h"
#include "video/policy/terminal_error.h"
#include "webrtc/codec/dimensions.h"
#include "webrtc/monitors/monitor_service.h"
#include "webrtc/stream/generation.h"
#include "webrtc/stream/retired_encoder.h"

namespace qv::webrtc {
namespace {

int ChildPid(const Error& err) {
  if (auto t = video::AsH264TerminalError(err)) return t->OwnedPID();
  if (auto t = video::AsH265TerminalError(err)) return t->OwnedPID();
  if (auto t = video::AsAV1TerminalError(err)) return t->OwnedPID();
  return 0;
}

}  // namespace

bool MonitorService::HandleMonitorTerminal(const std::shared_ptr<MonitorStream>& s,
                                           const std::shared_ptr<MonitorRun>& run,
                                           const Error& err) {
  const std::string label = Sprintf("[MONITORS] encode monitor %d", run->monitor_id);
  const bool hevc = Is(err, video::ErrTerminalHEVC());
  const bool av1 = Is(err, video::ErrTerminalAV1());
  if (hevc || av1) {
    const std::string_view kind = hevc ? "HEVC" : "AV1";
    if (run->stop->IsClosed()) return true;  // ending anyway
    if (!registry_.Retire(run->encoder)) return true;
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
  if (run->stop->IsClosed()) return true;
  if (!registry_.MarkRetired(run->encoder)) return true;
  log::Printf("%s terminal encoder failure observed: %v (childPid=%d)", label, err, ChildPid(err));
  Spawn([this, s, run, label, cause = err.Text()] {
    SuperviseMonitorTerminal(s, run, label, cause);
  });
  return true;
}

bool MonitorService::TerminalRunCurrentLocked(const MonitorStream& s,
                                              const std::shared_ptr<MonitorRun>& run) const {
  if (closed_ || closed_atomic_.load()) return false;
  return s.active && s.encoder == run->encoder && s.track == run->track &&
         SameQuality(s.quality, run->quality) && s.owner.Idle(run);
}

void MonitorService::SuperviseMonitorTerminal(const std::shared_ptr<MonitorStream>& s,
                                              const std::shared_ptr<MonitorRun>& run,
                                              const std::string& label, const std::string& cause) {
  const auto t0 = clock_.Monotonic();
  const auto t0_wall = clock_.Now();
  const auto wall = [&](Clock::MonoTime t) { return t0_wall + (t - t0); };
  const auto abort_at = t0 + kTerminalAbortBudget;
  const auto cleanup_at = t0 + kTerminalCleanupBudget;
  if (!run->done->WaitFor(clock_, abort_at - clock_.Monotonic())) {
    log::Printf("%s terminal recovery: producer did not finish in time; no successor (cause=%q)",
                label, cause);
    return;
  }
  // Retired and its producer ended: no call on the encoder runs.
  const RetiredClose closed = CloseRetiredEncoder(*run->encoder, wall(abort_at));
  if (!closed.closed) {
    const encoderipc::CloseResult& r = closed.abort;
    log::Printf(
        "%s terminal recovery: old retirement not positively settled (exited=%t "
        "unreaped=%t drain=%q cause=%q); no successor",
        label, r.exited, r.unreaped, r.drain_error, cause);
    return;
  }
  {
    const bool registered = set_.Get(run->monitor_id) == s;
    std::lock_guard lock(mu_);
    std::lock_guard slock(s->mu);
    if (!registered || !TerminalRunCurrentLocked(*s, run)) {
      log::Printf("%s terminal recovery: failed run is no longer current; no successor", label);
      return;
    }
  }
  const auto size = EncodeDimensions(run->native_width, run->native_height, run->quality.scale);
  video::EncoderConfig config = MonitorEncoderConfig(size, run->quality.bitrate, run->quality.fps);
  config.startup_deadline = wall(t0 + kTerminalReadyBudget);
  config.recovery_deadline = wall(cleanup_at);
  auto prepared =
      env_.create_encoder
          ? env_.create_encoder(run->track.get(),
                                Sprintf("monitor_terminal_recovery_%d", run->monitor_id), config)
          : Result<std::shared_ptr<video::Encoder>>(Fail(Error::New("no encoder factory")));
  if (!prepared || !*prepared) {
    log::Printf("%s terminal recovery: software prepare failed: %v", label,
                prepared ? Error::New("no encoder") : prepared.error());
    return;
  }
  std::shared_ptr<video::Encoder> next = std::move(*prepared);
  const auto dispose = [&] { (void)video::DisposeRecoveryCandidate(next.get(), wall(cleanup_at)); };
  if (clock_.Monotonic() >= cleanup_at) {
    dispose();
    log::Printf("%s terminal recovery: cleanup budget exhausted before publish", label);
    return;
  }
  bool installed = false;
  {
    const bool registered = set_.Get(run->monitor_id) == s;
    std::lock_guard lock(mu_);
    std::lock_guard slock(s->mu);
    if (registered && TerminalRunCurrentLocked(*s, run)) {
      s->encoder = next;
      s->encoder_id = NextMediaSequence();
      installed = true;
    }
  }
  if (!installed) {
    dispose();
    log::Printf("%s terminal recovery: publish rejected: failed run identity changed", label);
    return;
  }
  // The successor's first frame must be a keyframe: asked before it starts.
  registry_.Use(next.get(), [&] { next->ForceKeyframe(); });
  if (!LaunchStream(s, run)) {
    {
      std::lock_guard slock(s->mu);
      if (s->encoder == next) s->encoder = run->encoder;
    }
    registry_.Retire(next);
    log::Printf("%s terminal recovery: publish rejected: warm run identity changed during publish",
                label);
    return;
  }
  log::Printf("%s terminal recovery: software producer published on the same track", label);
}

}  // namespace qv::webrtc
