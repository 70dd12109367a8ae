#include "webrtc/monitors/producer.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <stop_token>

#include "core/done_signal.h"
#include "core/format.h"
#include "core/log.h"
#include "video/capture/capture_source.h"
#include "video/contracts/errors.h"
#include "webrtc/codec/dimensions.h"
#include "webrtc/codec/frame_fitter.h"
#include "webrtc/stream/primary_stream.h"

namespace qv::webrtc {

std::chrono::nanoseconds MonitorFramePeriod(int fps) {
  if (fps < 1) fps = 60;
  return std::chrono::nanoseconds(1'000'000'000LL / fps);
}

std::string CleanReason(std::string_view reason) {
  std::string out;
  for (char c : reason.substr(0, 64)) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    out.push_back(ok ? c : '_');
  }
  return out;
}

std::string_view WarmStageName(WarmStage stage) {
  switch (stage) {
    case WarmStage::kCaptureOk:
      return "capture_ok";
    case WarmStage::kCaptureError:
      return "capture_error";
    case WarmStage::kCaptureNil:
      return "capture_nil";
    case WarmStage::kEncodeOk:
      return "encode_ok";
    case WarmStage::kEncodeError:
      return "encode_error";
    case WarmStage::kEncodeEmpty:
      return "encode_empty";
    case WarmStage::kWriteOk:
      return "write_ok";
    case WarmStage::kWriteDenied:
      return "write_denied";
    case WarmStage::kWriteError:
      return "write_error";
    case WarmStage::kWriteDropped:
      return "write_dropped";
    case WarmStage::kNone:
      break;
  }
  return "none";
}

void WarmPipelineDiag::CaptureFailed(const Error& err) {
  ++capture_errors;
  last_stage = WarmStage::kCaptureError;
  native_stage.clear();
  hresult.clear();
  if (const auto* rec = As<video::NativeCaptureError>(err)) {
    native_stage = video::String(rec->stage);
    hresult = Sprintf("0x%08x", rec->hresult);
  }
  if (capture_fault != "error") {
    capture_fault = "error";
    LogEvent("capture_error");
  }
}

void WarmPipelineDiag::WriteDropped(std::string_view reason) {
  ++write_dropped;
  last_stage = WarmStage::kWriteDropped;
  last_drop_reason = CleanReason(reason);
  if (!write_fault) {
    write_fault = true;
    LogEvent("write_dropped");
  }
}

namespace {
std::string_view Dash(const std::string& s) { return s.empty() ? std::string_view("-") : s; }
}  // namespace

std::string WarmPipelineDiag::Line(std::string_view event) const {
  return Sprintf(
      "%s event=%s run=%d monitor=%d track=%d encoder=%d stage=%s drop=%s captureCalls=%d "
      "captureErr=%d nilFrames=%d encodeCalls=%d encodeErr=%d emptyData=%d writeAttempts=%d "
      "writeOK=%d writeDenied=%d writeErr=%d writeDropped=%d lifecycle=%s incarnation=%d "
      "reason=%s nativeStage=%s hresult=%s",
      "WARM_PIPELINE", event, run_id, monitor_id, track_id, encoder_id, WarmStageName(last_stage),
      Dash(last_drop_reason), capture_calls, capture_errors, capture_nil, encode_calls,
      encode_errors, encode_empty, write_attempts, write_success, write_denied, write_errors,
      write_dropped, "unavailable", 0, "-", Dash(native_stage), Dash(hresult));
}

void WarmPipelineDiag::LogEvent(std::string_view event) const { log::Print(Line(event)); }

Result<bool> WriteMonitorSamplePair(const MonitorWriteEnv& env, MonitorRunOwner& owner,
                                    const std::shared_ptr<MonitorRun>& run, TrackClock& track_clock,
                                    std::span<const std::uint8_t> data) {
  std::lock_guard io(track_clock.io_mu());
  auto lease = owner.Admit(run, track_clock.inner().get(), env.peer_closed,
                           WritePolicyAllows(env.write_policy_active));
  if (!lease) {
    std::uint64_t current = 0;
    if (run) {
      env.counters.admission_denied.fetch_add(1);
      if (run->observation) run->observation->NoteDenied();
      if (auto c = owner.Snapshot()) current = c->run_id;
    }
    env.counters.stale_monitor_writes.fetch_add(1);
    log::Printf("[MONITORS] Discarding stale run sample monitor=%d run=%d current=%d",
                run ? run->monitor_id : 0, run ? run->run_id : 0, current);
    return Fail(video::ErrWriteAdmissionDenied());
  }
  ProducerObservation* const observation = run->observation.get();
  bool written = false;
  bool failed = false;
  const std::uint64_t seq = observation != nullptr ? observation->BeginWrite(env.sequence) : 0;
  struct EndWrite {
    ProducerObservation* o;
    std::uint64_t seq;
    bool& written;
    bool& failed;
    ~EndWrite() {
      if (o != nullptr) o->EndWrite(seq, written, failed);
    }
  } end{observation, seq, written, failed};
  auto& track = *track_clock.inner();
  const TrackClock::Binding before = track_clock.binding();
  if (!before.bound) return false;  // nobody receives it; the clock waits for the first bind
  const Clock::MonoTime now = env.clock.Monotonic();
  if (auto ok = track.WriteSample({{}, track_clock.PeekAdvance(now)}); !ok) {
    failed = true;
    return Fail(ok.error());
  }
  track_clock.CommitAdvance(now);
  if (data.empty()) return false;
  if (auto ok = track.WriteSample({data, std::chrono::nanoseconds{0}}); !ok) {
    failed = true;
    return Fail(ok.error());
  }
  written = true;
  const TrackClock::Binding after = track_clock.binding();
  return after.bound && after.epoch == before.epoch;
}

namespace {

// What one capture gave: BGRA with a revision when the source can, else RGBA.
struct Captured {
  bool empty = true;
  std::uint64_t revision = 0;  // 0: unknown (every frame counts as changed)
  video::BGRAFrame bgra;
  video::RGBAImage rgba;
  int width = 0, height = 0;
};

Result<Captured> CaptureOnce(video::CaptureSource& source) {
  Captured c;
  if (auto* v = dynamic_cast<video::VersionedBGRACaptureSource*>(&source)) {
    auto f = v->CaptureBGRARevision();
    if (!f) return Fail(f.error());
    if (f->frame.Empty()) return c;
    c.empty = false;
    c.revision = f->revision;
    c.bgra = f->frame;
    c.width = f->frame.width;
    c.height = f->frame.height;
    return c;
  }
  auto img = source.Capture();
  if (!img) return Fail(img.error());
  if (img->Empty()) return c;
  c.empty = false;
  c.width = img->width;
  c.height = img->height;
  c.rgba = std::move(*img);
  return c;
}

// Wakes the producer when the capture stores a new frame or a sender binds
// the track. The wait itself is on the run's stop signal, so a notice ends
// it through a stop source made for that one wait.
class FrameWake {
 public:
  struct Notices {
    bool frame = false;
    bool bind = false;
  };
  void Notify() { Note(&Notices::frame); }
  void NotifyBind() { Note(&Notices::bind); }
  // Waits up to `d` for the run's stop or a notice; true when stopped.
  bool Wait(Clock& clock, DoneSignal& stop, std::chrono::nanoseconds d) {
    std::stop_token token;
    {
      std::lock_guard lock(mu_);
      if (pending_.frame || pending_.bind) return stop.IsClosed();
      waiter_.emplace();
      token = waiter_->get_token();
    }
    const bool stopped =
        d > std::chrono::nanoseconds::zero() ? stop.WaitFor(clock, d, token) : stop.IsClosed();
    std::lock_guard lock(mu_);
    waiter_.reset();
    return stopped;
  }
  Notices Take() {
    std::lock_guard lock(mu_);
    return std::exchange(pending_, Notices{});
  }

 private:
  void Note(bool Notices::*which) {
    std::lock_guard lock(mu_);
    pending_.*which = true;
    if (waiter_) waiter_->request_stop();
  }

  std::mutex mu_;
  Notices pending_;                         // guarded by mu_
  std::optional<std::stop_source> waiter_;  // guarded by mu_
};

}  // namespace

Clock::MonoTime NextIdleLook(const IdleEncodeState& idle, Clock::MonoTime now,
                             std::chrono::nanoseconds period) {
  if (!idle.seen_bind || !idle.last_publish_at) return now + period;
  if (idle.refinement_until && now < *idle.refinement_until) return now + period;
  return std::max(now + period, *idle.last_publish_at + kWarmIdleHeartbeat);
}

bool WarmHeartbeatNotDue(const IdleEncodeState& idle, std::uint64_t revision, Clock::MonoTime now,
                         bool bound, std::uint64_t bind_epoch) {
  if (revision == 0 || !bound || !idle.seen_bind || bind_epoch != idle.last_bind_epoch) {
    return false;
  }
  if (revision != idle.last_published_revision || !idle.last_publish_at) return false;
  if (idle.refinement_until && now < *idle.refinement_until) return false;
  return now - *idle.last_publish_at < kWarmIdleHeartbeat;
}

void RunMonitorProducer(const MonitorProducerEnv& env, MonitorRunOwner& owner,
                        const std::shared_ptr<MonitorRun>& run) {
  if (!run || !run->Valid()) return;
  struct Exit {
    const MonitorProducerEnv& env;
    const std::shared_ptr<MonitorRun>& run;
    ~Exit() {
      if (run->observation) run->observation->SetPhase(ProducerPhase::kClosed);
      if (env.producer_state) env.producer_state(*run, "closed");
      run->done->Close();
    }
  } exit{env, run};
  if (owner.Snapshot() != run) return;
  if (!run->encoder || !run->source || !run->track) return;

  WarmPipelineDiag diag;
  std::atomic<std::uint64_t> own_sequence{0};
  std::atomic<std::uint64_t>& sequence =
      env.write_sequence != nullptr ? *env.write_sequence : own_sequence;
  MonitorWriteCounters own_counters;
  MonitorWriteCounters& write_counters =
      env.write_counters != nullptr ? *env.write_counters : own_counters;
  diag.run_id = run->run_id;
  diag.monitor_id = run->monitor_id;
  diag.track_id = run->track_id;
  diag.encoder_id = run->encoder_id;
  if (run->observation) run->observation->SetPhase(ProducerPhase::kPublishing);
  if (env.producer_state) env.producer_state(*run, "running");
  ProducerCounts own_producers;
  ProducerCounts& producers = env.producers != nullptr ? *env.producers : own_producers;
  const std::int64_t active = producers.Started(run->track_id);
  const video::FrameSize target = EncoderFrameDimensions(run->encoder.get(), run->native_width,
                                                         run->native_height, run->quality.scale);
  const int fps = run->quality.fps < 1 ? 60 : run->quality.fps;
  log::Printf(
      "[MONITORS] Starting stream for monitor %d (%s %dx%d @ %dfps) run=%d track=%d encoder=%d "
      "activeForTrack=%d",
      run->monitor_id, run->encoder->GetCodec(), target.width, target.height, fps, run->run_id,
      run->track_id, run->encoder_id, active);

  Clock& clock = env.clock;
  const auto period = MonitorFramePeriod(fps);
  FrameFitter fitter(NewFastScaler());
  auto track_clock = env.clocks.For(run->track);
  auto* bgra_encoder = dynamic_cast<video::BGRAEncoder*>(run->encoder.get());
  IdleEncodeState idle;
  std::int64_t size_mismatches = 0;
  bool mismatch_logged = false;
  // A source that tells of each new frame lets an unchanged monitor sleep
  // between heartbeats instead of reading its capture every tick: a new
  // frame wakes the producer (still at most once a frame period).
  video::FrameNotifyingCaptureSource* notifying = nullptr;
  if (dynamic_cast<video::VersionedBGRACaptureSource*>(run->source.get()) != nullptr) {
    notifying = dynamic_cast<video::FrameNotifyingCaptureSource*>(run->source.get());
  }
  const auto wake = std::make_shared<FrameWake>();
  if (notifying) notifying->SetFrameListener([wake] { wake->Notify(); });
  struct Unlisten {
    video::FrameNotifyingCaptureSource* source;
    ~Unlisten() {
      if (source) source->SetFrameListener(nullptr);
    }
  } unlisten{notifying};
  // Nothing is encoded while no sender has the track; a sender that binds
  // it wakes the producer, which serves it a keyframe at once.
  const auto bind_listening =
      track_clock->ListenForBinds(run->run_id, [wake] { wake->NotifyBind(); });

  Clock::MonoTime next_summary = clock.Monotonic() + kWarmSummaryPeriod;
  Clock::MonoTime next_tick = clock.Monotonic() + period;
  std::optional<Clock::MonoTime> last_look;
  bool change = false;  // a frame notice not yet looked at
  bool bind = false;    // a bind not yet served
  std::string end_reason = "exit";

  while (true) {
    if (notifying && last_look) next_tick = NextIdleLook(idle, *last_look, period);
    const auto now0 = clock.Monotonic();
    auto due = std::min(next_tick, next_summary);
    if (change) due = std::min(due, last_look ? *last_look + period : now0);
    if (bind) due = now0;
    const auto wait = std::max(due - now0, Clock::MonoTime::duration::zero());
    const bool stopped = wake->Wait(clock, *run->stop, wait);
    if (stopped) {
      log::Printf(
          "[MONITORS] Stream stopped for monitor %d run=%d track=%d encoder=%d sizeMismatch=%d",
          run->monitor_id, run->run_id, run->track_id, run->encoder_id, size_mismatches);
      break;
    }
    const FrameWake::Notices notices = wake->Take();
    change = change || notices.frame;
    bind = bind || notices.bind;
    const auto now = clock.Monotonic();
    if (now >= next_summary) {
      diag.LogEvent("summary");
      next_summary = now + kWarmSummaryPeriod;
    }
    const bool tick = now >= next_tick;
    if (!tick && !bind && !(change && (!last_look || now - *last_look >= period))) continue;
    change = false;
    bind = false;
    last_look = now;
    if (!notifying && tick) {
      next_tick += period;
      if (next_tick < now) next_tick = now;  // late: no burst of catch-up frames
    }
    ++diag.capture_calls;
    auto cap = CaptureOnce(*run->source);
    if (!cap) {
      diag.CaptureFailed(cap.error());
      continue;
    }
    if (cap->empty) {
      ++diag.capture_nil;
      diag.last_stage = WarmStage::kCaptureNil;
      if (diag.capture_fault != "nil") {
        diag.capture_fault = "nil";
        diag.LogEvent("capture_nil");
      }
      continue;
    }
    diag.last_stage = WarmStage::kCaptureOk;
    if (!diag.capture_fault.empty()) {
      diag.capture_fault.clear();
      diag.LogEvent("capture_recovered");
    }
    const auto binding = track_clock->binding();
    // An encode nobody receives would spend the keyframe the next sender
    // needs.
    if (!binding.bound) {
      run->unbound_encode_skips.fetch_add(1);
      continue;
    }
    // Every new sender binding of the track starts with a keyframe.
    if (!idle.seen_bind || idle.last_bind_epoch != binding.epoch) {
      env.registry.Use(run->encoder.get(), [&] { run->encoder->ForceKeyframe(); });
    }
    if (cap->revision != 0 &&
        (idle.ShouldSkip(cap->revision, now, 0, 0, binding.bound, binding.epoch) ||
         WarmHeartbeatNotDue(idle, cap->revision, now, binding.bound, binding.epoch))) {
      continue;
    }
    ++diag.encode_calls;
    Result<video::EncodedFrame> encoded = video::EncodedFrame{};
    if (cap->revision != 0 && bgra_encoder) {
      auto fitted =
          fitter.FitBGRA(cap->bgra.data, cap->width, cap->height, target.width, target.height);
      encoded = env.registry.Encode(run->encoder.get(), [&] {
        return bgra_encoder->EncodeBGRA(fitted.data, fitted.width, fitted.height);
      });
    } else {
      if (cap->rgba.Empty()) {
        // A BGRA source feeding an encoder without BGRA input.
        cap->rgba.width = cap->width;
        cap->rgba.height = cap->height;
        cap->rgba.pix.resize(cap->bgra.data.size());
        for (std::size_t i = 0; i + 3 < cap->bgra.data.size(); i += 4) {
          cap->rgba.pix[i] = cap->bgra.data[i + 2];
          cap->rgba.pix[i + 1] = cap->bgra.data[i + 1];
          cap->rgba.pix[i + 2] = cap->bgra.data[i];
          cap->rgba.pix[i + 3] = cap->bgra.data[i + 3];
        }
      }
      const video::RGBAImage& fitted = fitter.FitRGBA(cap->rgba, target.width, target.height);
      encoded =
          env.registry.Encode(run->encoder.get(), [&] { return run->encoder->Encode(fitted); });
    }
    if (!encoded) {
      ++diag.encode_errors;
      diag.last_stage = WarmStage::kEncodeError;
      if (!diag.encode_fault) {
        diag.encode_fault = true;
        diag.LogEvent("encode_error");
      }
      if (Is(encoded.error(), video::ErrImageSizeMismatch())) {
        if (!std::exchange(mismatch_logged, true)) {
          log::Printf(
              "[MONITORS] encode size mismatch for monitor %d: encoder=%dx%d frame=%dx%d (logged "
              "once; further mismatches counted for this run)",
              run->monitor_id, target.width, target.height, cap->width, cap->height);
        }
        ++size_mismatches;
        continue;
      }
      if (Is(encoded.error(), video::ErrEncoderRetired())) {
        end_reason = "exit";
        break;
      }
      if (env.terminal && env.terminal(run, encoded.error())) break;
      log::Printf("[MONITORS] Encode error for monitor %d: %v", run->monitor_id, encoded.error());
      continue;
    }
    if (encoded->data.empty()) {
      ++diag.encode_empty;
      diag.last_stage = WarmStage::kEncodeEmpty;
      continue;
    }
    diag.last_stage = WarmStage::kEncodeOk;
    if (diag.encode_fault) {
      diag.encode_fault = false;
      diag.LogEvent("encode_recovered");
    }
    ++diag.write_attempts;
    auto written =
        WriteMonitorSamplePair(MonitorWriteEnv{.clock = clock,
                                               .peer_closed = env.peer_closed.load(),
                                               .write_policy_active = env.write_policy_active,
                                               .counters = write_counters,
                                               .sequence = sequence},
                               owner, run, *track_clock, encoded->data);
    if (!written) {
      if (Is(written.error(), video::ErrWriteAdmissionDenied())) {
        ++diag.write_denied;
        diag.last_stage = WarmStage::kWriteDenied;
        diag.last_drop_reason = "admission_denied";
        if (!diag.write_fault) {
          diag.write_fault = true;
          diag.LogEvent("write_denied");
        }
        break;
      }
      ++diag.write_errors;
      diag.last_stage = WarmStage::kWriteError;
      diag.last_drop_reason = "write_error";
      if (!diag.write_fault) {
        diag.write_fault = true;
        diag.LogEvent("write_error");
      }
      log::Printf("[MONITORS] WriteSample failed for monitor %d: %v (track codec: %s, encoder: %s)",
                  run->monitor_id, written.error(), run->track->codec().mime_type,
                  run->encoder->GetCodec());
      break;
    }
    if (*written) {
      ++diag.write_success;
      diag.last_stage = WarmStage::kWriteOk;
      if (diag.write_fault) {
        diag.write_fault = false;
        diag.LogEvent("write_recovered");
      }
      if (cap->revision != 0) {
        idle.Commit(cap->revision, now, 0, 0, binding.epoch);
      } else {
        // Every frame of such a source counts as changed; only the binding
        // it went out on is kept, for the next one's keyframe.
        idle.last_bind_epoch = binding.epoch;
        idle.seen_bind = true;
      }
    } else {
      diag.WriteDropped("not_committed");
    }
  }
  diag.LogEvent(end_reason);
  const std::int64_t remaining = producers.Finished(run->track_id);
  log::Printf(
      "[MONITORS] Producer exit monitor=%d run=%d track=%d encoder=%d activeForTrack=%d "
      "remaining=%d",
      run->monitor_id, run->run_id, run->track_id, run->encoder_id, active, remaining);
}

}  // namespace qv::webrtc
