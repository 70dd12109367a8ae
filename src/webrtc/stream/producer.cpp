// The producer task of one generation: wait for the predecessor, capture,
// skip unchanged frames, fit, encode and write, until stopped, replaced or
// the media is shut.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "core/format.h"
#include "core/log.h"
#include "video/contracts/errors.h"
#include "video/contracts/keyframe_policy.h"
#include "video/factory/rates.h"
#include "video/policy/terminal_error.h"
#include "webrtc/codec/dimensions.h"
#include "webrtc/codec/frame_fitter.h"
#include "webrtc/stream/generation.h"
#include "webrtc/stream/primary_stream.h"
#include "webrtc/stream/stream_pacing.h"

namespace qv::webrtc {
namespace {

using namespace std::chrono_literals;

constexpr auto kStatsEvery = 5s;
constexpr auto kDiagEvery = 2s;
constexpr std::size_t kMaxEncodeDurations = 4096;
constexpr std::chrono::milliseconds kChangePoll{8};
constexpr std::chrono::seconds kHEVCErrorLineEvery{5};

double PercentileMs(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto idx = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
  return values[std::min(idx, values.size() - 1)];
}

// BGRA to RGBA into a buffer the caller reuses.
void BGRAToRGBA(std::span<const std::uint8_t> src, int width, int height, video::RGBAImage& out) {
  const std::size_t n =
      std::size_t{4} * static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  out.width = width;
  out.height = height;
  out.pix.resize(n);
  std::uint8_t* dst = out.pix.data();
  const std::uint8_t* s = src.data();
  for (std::size_t i = 0; i < n; i += 4) {
    dst[i] = s[i + 2];
    dst[i + 1] = s[i + 1];
    dst[i + 2] = s[i];
    dst[i + 3] = s[i + 3];
  }
}

std::int64_t UnixMicros(Clock& clock) {
  return std::chrono::duration_cast<std::chrono::microseconds>(clock.Now().time_since_epoch())
      .count();
}

// The slot of an encode at `now` that was due a frame period after the slot
// `last`. Slots stay on that grid while encodes are less than a period late,
// so a wake that comes a little late (timer slack, a busy core, the change
// poll's granularity) neither pushes every later frame back nor makes the
// next on-time tick look too early. After a longer pause, or for an encode
// before its due time (a change between ticks), the grid starts at `now`.
Clock::MonoTime EncodeSlot(std::optional<Clock::MonoTime> last, Clock::MonoTime now,
                           std::chrono::nanoseconds period) {
  if (!last) return now;
  const Clock::MonoTime due = *last + period;
  return now >= due && now - due < period ? due : now;
}

// The same content, already committed, with nothing since that asks for a
// new encode of it (a forced refresh, a quality change, a new binding).
bool IsRefinement(const IdleEncodeState& idle, std::uint64_t revision, std::uint64_t refresh,
                  std::uint64_t quality_revision, std::uint64_t bind_epoch) {
  return revision != 0 && revision == idle.last_published_revision && idle.seen_bind &&
         refresh == idle.last_refresh && quality_revision == idle.last_quality_revision &&
         bind_epoch == idle.last_bind_epoch;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

bool IsHEVCLabel(std::string_view codec) {
  return EqualFold(codec, "H265") || EqualFold(codec, "HEVC");
}

}  // namespace

void PrimaryStream::RunGeneration(const std::shared_ptr<Generation>& g) {
  struct Done {
    Generation& g;
    ~Done() {
      g.observation->SetPhase(ProducerPhase::kClosed);
      g.media.SetProducerState(g.registry_id, "closed");
      g.done->Close();
    }
  } done{*g};
  g->media.SetProducerState(g->registry_id, "running");
  // Producers of one peer run one after another: the predecessor's done
  // closes only after its last write returned.
  if (g->previous_done) g->previous_done->Wait();
  if (g->stopped.load()) return;

  std::shared_ptr<video::CaptureSource> source;
  std::shared_ptr<rtc::peer::StaticSampleTrack> track;
  video::FrameSize native;
  StreamQuality quality;
  std::shared_ptr<PushbackGate> pushback_gate;
  {
    std::lock_guard lock(mu_);
    if (closed_ || stream_ != g || !track_ || !source_ || !g->encoder) return;
    source = source_;
    track = track_;
    native = source_->GetResolution();
    quality = quality_;
    pushback_gate = pushback_;
  }
  // Declared after the gate it points to, so it releases first.
  PushbackState pushback(pushback_gate.get());
  const std::shared_ptr<video::Encoder> encoder = g->encoder;
  const std::string codec = encoder->GetCodec();
  const int fps = quality.fps < 1 ? 60 : quality.fps;
  const double scale = (quality.scale <= 0 || quality.scale > 1) ? 1.0 : quality.scale;
  const video::FrameSize target =
      EncoderFrameDimensions(encoder.get(), native.width, native.height, scale);
  auto* bgra_source = dynamic_cast<video::BGRACaptureSource*>(source.get());
  auto* versioned_source = dynamic_cast<video::VersionedBGRACaptureSource*>(source.get());
  auto* bgra_encoder = dynamic_cast<video::BGRAEncoder*>(encoder.get());
  auto* versioned_encoder = dynamic_cast<video::VersionedBGRAEncoder*>(encoder.get());
  const auto* refinement_reporter =
      versioned_encoder ? dynamic_cast<const video::RefinementReporter*>(encoder.get()) : nullptr;
  const bool bgra_usable = bgra_source && bgra_encoder && scale >= 1;
  // An encoder without BGRA input still skips unchanged frames: the
  // revisioned capture is converted to RGBA only when a frame is encoded.
  const bool revisioned = versioned_source && scale >= 1;
  // A source that tells of each new frame wakes the producer for it, so a
  // change is encoded when the capture stores it rather than at a poll.
  auto* notifying =
      revisioned ? dynamic_cast<video::FrameNotifyingCaptureSource*>(source.get()) : nullptr;
  if (notifying) {
    notifying->SetFrameListener([w = std::weak_ptr<Generation>(g)] {
      if (auto gen = w.lock()) gen->NoteFrame();
    });
  }
  struct Unlisten {
    video::FrameNotifyingCaptureSource* source;
    ~Unlisten() {
      if (source) source->SetFrameListener(nullptr);
    }
  } unlisten{notifying};

  g->observation->SetPhase(ProducerPhase::kPublishing);
  const std::int64_t active = producers_->Started(g->track_id);
  struct Finished {
    PrimaryStream& s;
    Generation& g;
    std::int64_t active;
    ~Finished() {
      const auto remaining = s.producers_->Finished(g.track_id);
      log::Printf("[VIDEO] Producer exit gen=%d track=%d encoder=%d activeForTrack=%d remaining=%d",
                  g.id, g.track_id, g.encoder_id, active, remaining);
    }
  } finished{*this, *g, active};
  log::Printf(
      bgra_usable ? "Starting %s video stream (%dx%d @ %dfps, scale=%.2f) [BGRA optimized] gen=%d "
                    "track=%d encoder=%d activeForTrack=%d..."
                  : "Starting %s video stream (%dx%d @ %dfps, scale=%.2f) gen=%d track=%d "
                    "encoder=%d activeForTrack=%d...",
      codec, target.width, target.height, fps, scale, g->id, g->track_id, g->encoder_id, active);

  // The pacer's rate covers what this encoder was configured to send.
  pacing_->SetEncoderTarget(
      EqualFold(codec, "VP8")
          ? std::int64_t{1000} *
                video::VP8RateKbps(quality.bitrate, target.width, target.height, fps)
          : video::EffectiveBitrate(quality.bitrate, target.width, target.height, fps));
  rtc::pacing::KeyframeNote note{.generation = static_cast<std::int64_t>(g->id),
                                 .encoder_id = static_cast<std::int64_t>(g->encoder_id),
                                 .track_id = static_cast<std::int64_t>(g->track_id),
                                 .monitor_id = 0,
                                 .bytes = 0,
                                 .codec = ""};
  {
    std::lock_guard lock(mu_);
    note.monitor_id = monitor_id_;
  }

  // Keyframes far more often than the encoder was configured for, with
  // nobody asking, are reported.
  rtc::pacing::KeyframeCadenceMonitor cadence(video::KeyframeIntervalFrames(fps));
  std::string encoder_name = codec;
  if (const auto* backend = dynamic_cast<const video::EncoderBackendReporter*>(encoder.get())) {
    if (auto info = backend->EncoderBackend(); !info.name.empty()) encoder_name = info.name;
  }

  FrameFitter fit(NewFastScaler());
  const std::shared_ptr<TrackClock> tclock = clocks_.For(track);
  // A sender that binds the track (the first, or a new one after a
  // selection renamed it) gets its keyframe at once, not at the next tick.
  const auto bind_listening = tclock->ListenForBinds(g->id, [w = std::weak_ptr<Generation>(g)] {
    if (auto gen = w.lock()) gen->NoteBind();
  });
  const std::string mime = track->codec().mime_type;
  note.codec = mime;
  IdleEncodeState idle;
  video::RGBAImage rgba;  // reused by the revisioned RGBA path

  struct {
    std::int64_t frames = 0, keyframes = 0, capture_err = 0, nil_frames = 0, encode_err = 0,
                 size_mismatch = 0, empty_data = 0, write_err = 0;
  } n;
  std::vector<double> window;
  std::int64_t window_keyframes = 0, kf_last = 0, kf_max = 0;
  bool mismatch_logged = false;
  std::optional<Clock::MonoTime> last_keyframe_line;
  std::optional<Clock::MonoTime> last_hevc_error_line;

  const auto period = std::chrono::nanoseconds(1'000'000'000 / fps);
  // Without notice of new frames the revisioned path looks at the screen
  // more often than it encodes, so a change after a still spell is encoded
  // soon after the capture sees it; encodes stay a frame period apart.
  //
  // With notice the ticks run at the frame rate and carry the refinement
  // and heartbeat encodes of an unchanged screen, while a new frame is
  // encoded as soon as it is stored: it waits only for a frame period
  // since the last encode of new content, not for the next tick, and
  // re-phases the ticks so no refinement encode follows it within a period.
  // Motion is thus still held to the frame rate.
  const auto poll =
      revisioned && !notifying ? std::min<std::chrono::nanoseconds>(period, kChangePoll) : period;
  // Slots (see EncodeSlot) of the last encode and of the last encode of new
  // content.
  std::optional<Clock::MonoTime> last_encode;
  Clock::MonoTime next_reopen{};
  bool reopen_armed = false;
  std::chrono::nanoseconds reopen_wait = kReopenFirstWait;
  std::optional<Clock::MonoTime> last_change_encode;
  // A revision names content only within one capture source, and the
  // encoder may have been fed by another source in an earlier generation
  // (a reopened capture starts counting again): the first encode of a
  // generation tells no revision, so the encoder converts and forgets the
  // one it held.
  bool revision_trusted = false;
  bool change_pending = false;
  bool bind_pending = false;
  auto next_frame = clock_.Monotonic();
  auto next_stats = next_frame + kStatsEvery;
  auto next_diag = next_frame + kDiagEvery;

  while (true) {
    if (closed_atomic_.load()) {
      log::Printf("[VIDEO] Stream exiting gen=%d track=%d encoder=%d frames=%d", g->id, g->track_id,
                  g->encoder_id, n.frames);
      return;
    }
    {
      std::unique_lock lock(g->mu);
      auto wake = std::min({next_frame, next_stats, next_diag});
      // A pending change is due a frame period after the last one sent.
      if (change_pending) {
        wake = last_change_encode ? std::min(wake, *last_change_encode + period)
                                  : Clock::MonoTime::min();
      }
      const auto now = clock_.Monotonic();
      if (wake > now) {
        WaitFor(clock_, lock, g->cv, {}, wake - now,
                [&] { return g->stopped.load() || g->frame_ready || g->bind_ready; });
      }
      if (std::exchange(g->frame_ready, false)) change_pending = true;
      if (std::exchange(g->bind_ready, false)) bind_pending = true;
    }
    if (g->stopped.load()) {
      log::Printf(
          "[VIDEO] Stream stopped gen=%d track=%d encoder=%d frames=%d, captureErr=%d, "
          "nilFrames=%d, encodeErr=%d, sizeMismatch=%d, emptyData=%d, skipped=%d",
          g->id, g->track_id, g->encoder_id, n.frames, n.capture_err, n.nil_frames, n.encode_err,
          n.size_mismatch, n.empty_data, 0);
      return;
    }
    auto now = clock_.Monotonic();
    if (now >= next_stats) {
      next_stats = now + kStatsEvery;
      log::Printf(
          "[VIDEO] Stats gen=%d track=%d encoder=%d frames=%d, keyframes=%d, captureErr=%d, "
          "nilFrames=%d, encodeErr=%d, sizeMismatch=%d, emptyData=%d, skipped=%d, "
          "clientBuf=%dms, activeForTrack=%d, retiredEncoders=%d, staleWriteCandidates=%d, "
          "captureUnusableSinceMs=%d",
          g->id, g->track_id, g->encoder_id, n.frames, n.keyframes, n.capture_err, n.nil_frames,
          n.encode_err, n.size_mismatch, n.empty_data, 0,
          env_.client_buffer_ms ? env_.client_buffer_ms() : 0u, ProducerCount(g->track_id),
          registry_.RetiredCount(), write_counters_.stale_write_candidates.load(), 0);
      continue;
    }
    if (now >= next_diag) {
      next_diag = now + kDiagEvery;
      if (!window.empty()) {
        const double p95 = PercentileMs(window, 0.95);
        counters_.encode_p95_x100.store(static_cast<std::int64_t>(p95 * 100));
        log::Printf(
            "[ENC-DIAG] encode codec=%s gen=%d encoder=%d frames=%d p50_ms=%.2f p95_ms=%.2f "
            "keyframes=%d kf_bytes_last=%d kf_bytes_max=%d idle_skips=%d idle_heartbeats=%d",
            codec, g->id, g->encoder_id, window.size(), PercentileMs(window, 0.5), p95,
            window_keyframes, kf_last, kf_max, counters_.idle_encode_skips.load(),
            counters_.idle_heartbeat_encodes.load());
      }
      window.clear();
      window_keyframes = kf_last = kf_max = 0;
      continue;
    }
    const bool tick = now >= next_frame;
    const bool change =
        change_pending && (!last_change_encode || now - *last_change_encode >= period);
    const bool rebind = std::exchange(bind_pending, false);
    if (!tick && !change && !rebind) continue;
    if (tick) {
      // Ticks that came while a frame was handled are dropped: a slow
      // encoder lowers the frame rate instead of building a backlog.
      next_frame += poll;
      if (next_frame <= now) next_frame = now + poll;
    }
    change_pending = false;
    if (!change && !rebind && last_encode && now - *last_encode < period) continue;

    // ---- One frame.
    if (closed_atomic_.load()) continue;
    const auto ch = env_.control_reliable ? env_.control_reliable() : nullptr;
    std::span<const std::uint8_t> bytes;
    int width = 0, height = 0;
    std::uint64_t revision = 0;
    std::int64_t grabbed_us = 0, stored_us = 0;
    video::RGBAImage image;
    Result<void> captured;
    if (revisioned) {
      auto got = versioned_source->CaptureBGRARevision();
      if (!got) {
        captured = Fail(got.error());
      } else {
        bytes = got->frame.data;
        width = got->frame.width;
        height = got->frame.height;
        revision = got->revision;
        grabbed_us = got->grabbed_at_us;
        stored_us = got->stored_at_us;
      }
    } else if (bgra_usable) {
      auto got = bgra_source->CaptureBGRA();
      if (!got) {
        captured = Fail(got.error());
      } else {
        bytes = got->data;
        width = got->width;
        height = got->height;
      }
    } else {
      auto got = source->Capture();
      if (!got) {
        captured = Fail(got.error());
      } else {
        image = std::move(*got);
      }
    }
    if (!captured) {
      reporter_->ReportCaptureError(captured.error(), ch.get());
      reporter_->SyncCaptureSignal(*source, ch, &captured.error());
      ++n.capture_err;
      // A capture that stopped for good (its X server went away) is opened
      // again on a doubling wait; once open, a new generation takes over.
      if (Is(captured.error(), video::ErrCaptureStopped()) && env_.reopen_source) {
        if (!reopen_armed) {
          reopen_armed = true;
          next_reopen = now + reopen_wait;
        } else if (now >= next_reopen) {
          if (ReopenSource(g, source)) return;
          reopen_wait = std::min<std::chrono::nanoseconds>(2 * reopen_wait, kReopenMaxWait);
          next_reopen = clock_.Monotonic() + reopen_wait;
        }
      }
      continue;
    }
    reopen_armed = false;
    reopen_wait = kReopenFirstWait;
    if ((revisioned || bgra_usable) ? bytes.empty() : image.Empty()) {
      ++n.nil_frames;
      continue;
    }
    if (reporter_->SyncCaptureSignal(*source, ch, nullptr)) {
      SafeForceKeyframe(encoder);
      idle = {};
    }

    std::uint64_t refresh = 0, quality_revision = 0;
    TrackClock::Binding binding;
    const std::int64_t read_us = env_.stage_stamps ? UnixMicros(clock_) : 0;
    // A wake for a frame whose content was already sent (the tick took it)
    // encodes nothing: refinement belongs to the ticks.
    if (change && !tick && !rebind && revision != 0 && revision == idle.last_published_revision) {
      continue;
    }
    const bool new_content = revision != 0 && revision != idle.last_published_revision;
    if (revision != 0) {
      counters_.capture_revision.store(revision);
      counters_.revisioned_captures.fetch_add(1);
    }

    // Nobody receives a frame while no sender has the track, and its encode
    // would spend the keyframe the next sender needs: the bind wakes the
    // producer instead.
    binding = tclock->binding();
    if (!binding.bound) {
      counters_.unbound_encode_skips.fetch_add(1);
      continue;
    }
    // Every new sender binding of the track starts with a keyframe.
    if (!idle.seen_bind || idle.last_bind_epoch != binding.epoch) InternalForceKeyframe(encoder);
    if (revisioned) {
      refresh = counters_.encode_refresh_epoch.load();
      quality_revision = counters_.effective_quality_revision.load();
      if (idle.ShouldSkip(revision, now, refresh, quality_revision, binding.bound, binding.epoch)) {
        counters_.idle_encode_skips.fetch_add(1);
        continue;
      }
      const bool heartbeat = revision != 0 && revision == idle.last_published_revision &&
                             idle.last_publish_at && now - *idle.last_publish_at >= kIdleHeartbeat;
      if (heartbeat) counters_.idle_heartbeat_encodes.fetch_add(1);
      // A refinement the encoder has nothing left for would come out all
      // skipped: the viewer would decode, compose and present a whole frame
      // that shows nothing new, on the processor that should be showing the
      // next change. Heartbeats, refreshes, quality changes and new bindings
      // are encoded as before.
      if (refinement_reporter && revision_trusted && !heartbeat &&
          IsRefinement(idle, revision, refresh, quality_revision, binding.epoch)) {
        bool pending = true;
        registry_.Use(encoder.get(),
                      [&] { pending = refinement_reporter->RefinementPending(revision); });
        if (!pending) {
          counters_.settled_refinement_skips.fetch_add(1);
          continue;
        }
      }
    }

    // While the pacer's queue is old a frame would only wait behind it: skip
    // it before the fit and the encode (a later frame carries the content).
    // Not a new encoder's first frame: it is a keyframe whenever it comes,
    // so holding it saves nothing and keeps the viewer on the old encoder's
    // broken frames (a rung change under congestion starts one while the
    // pacer still holds the old encoder's frames).
    if (n.frames > 0 && pushback.ShouldSkip()) {
      counters_.pushback_skips.fetch_add(1);
      continue;
    }

    // Fit and encode.
    last_encode = EncodeSlot(last_encode, now, period);
    if (new_content && notifying) {
      last_change_encode = EncodeSlot(last_change_encode, now, period);
      next_frame = now + period;
    }
    Result<video::EncodedFrame> encoded = Fail(video::ErrEncoderRetired());
    int fitted_w = 0, fitted_h = 0;
    const auto enc_start = clock_.Monotonic();
    if (revisioned || bgra_usable) {
      const FittedBGRA fitted = fit.FitBGRA(bytes, width, height, target.width, target.height);
      if (bgra_encoder) {
        fitted_w = fitted.width;
        fitted_h = fitted.height;
        encoded = registry_.Encode(encoder.get(), [&]() -> Result<video::EncodedFrame> {
          if (revisioned && versioned_encoder) {
            return versioned_encoder->EncodeBGRARevision(fitted.data, fitted.width, fitted.height,
                                                         revision_trusted ? revision : 0);
          }
          return bgra_encoder->EncodeBGRA(fitted.data, fitted.width, fitted.height);
        });
      } else {
        fitted_w = fitted.width;
        fitted_h = fitted.height;
        BGRAToRGBA(fitted.data, fitted.width, fitted.height, rgba);
        encoded = registry_.Encode(encoder.get(), [&] { return encoder->Encode(rgba); });
      }
    } else {
      const video::RGBAImage& fitted = fit.FitRGBA(image, target.width, target.height);
      fitted_w = fitted.width;
      fitted_h = fitted.height;
      encoded = registry_.Encode(encoder.get(), [&] { return encoder->Encode(fitted); });
    }
    revision_trusted = true;
    const double encode_ms =
        std::chrono::duration<double, std::milli>(clock_.Monotonic() - enc_start).count();
    const std::int64_t encoded_us = env_.stage_stamps ? UnixMicros(clock_) : 0;

    if (!encoded) {
      ++n.encode_err;
      const Error& err = encoded.error();
      if (Is(err, video::ErrImageSizeMismatch())) {
        if (!mismatch_logged) {
          log::Printf(
              "%s encode size mismatch: encoder=%dx%d frame=%dx%d (logged once; further "
              "mismatches counted for this stream)",
              codec, target.width, target.height, fitted_w, fitted_h);
          mismatch_logged = true;
        }
        ++n.size_mismatch;
        continue;
      }
      if (HandleTerminal(g, err, codec + " encode")) return;
      if (IsHEVCLabel(codec) || EqualFold(codec, "AV1")) {
        // A failing hardware encoder can fail on every frame: one line per
        // 5 s for this label.
        if (!last_hevc_error_line || now - *last_hevc_error_line >= kHEVCErrorLineEvery) {
          last_hevc_error_line = now;
          log::Printf("%s: %v", codec + " encode", err);
        }
      } else {
        log::Printf("%s encode error: %v", codec, err);
      }
      continue;
    }
    video::EncodedFrame& frame = *encoded;
    if (frame.data.empty()) {
      ++n.empty_data;
      continue;
    }
    if (window.size() < kMaxEncodeDurations) window.push_back(encode_ms);
    // A heartbeat of the frame held since before a failure proves nothing:
    // only new content shows the capture working again.
    if (!revisioned || new_content) reporter_->MarkCaptureHealthy();
    ++n.frames;
    const auto size = static_cast<std::int64_t>(frame.data.size());
    if (frame.keyframe) {
      counters_.last_keyframe_write_ms.store(
          std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
              .count());
      kf_max = std::max(kf_max, size);
      const std::int64_t k = n.keyframes + 1;
      if (k % 10 == 1 || !last_keyframe_line || now - *last_keyframe_line > 30s) {
        log::Printf("[KEYFRAME] Detected keyframe #%d (frame=%d, dataSize=%d)", k, n.frames, size);
        last_keyframe_line = now;
      }
      SendKeyframeNotice();
      note.bytes = size;
      const auto seen = cadence.ObserveKeyframe(
          n.frames, static_cast<std::uint64_t>(counters_.keyframe_requests.load()), now);
      if (seen.report) {
        log::Printf(
            "[ENC-DIAG] unexpected keyframe cadence codec=%s encoder=%q gen=%d interval_frames=%d "
            "requested_frames=%d consecutive=%d",
            codec, encoder_name, g->id, seen.interval_frames, seen.expected_frames,
            seen.consecutive);
      }
      pacing_->NoteKeyframeEncoded(note);
      kf_last = size;
      n.keyframes = k;
      ++window_keyframes;
    }

    // Write.
    PairEnv penv{.clock = clock_,
                 .authority = authority_,
                 .counters = write_counters_,
                 .current_generation = current_generation_,
                 .peer_closed = closed_atomic_,
                 .producers_for_track = ProducerCount(g->track_id),
                 .write_policy_active = &env_.write_policy_active};
    PairWriter writer{.generation = g->id,
                      .stopped = g->stopped.load(),
                      .observation = g->observation.get(),
                      .track_id = g->track_id,
                      .encoder_id = g->encoder_id};
    auto written = WriteVideoSamplePair(penv, writer, *tclock, frame.data);
    if (!written) {
      // Losing the authority (a successor, a stop, the media shut, a revoked
      // session policy) ends the generation. Anything else the stack reports
      // costs this frame only: the next frame is a keyframe so the viewer's
      // decoder recovers.
      const bool ends = Is(written.error(), video::ErrWriteAdmissionDenied());
      ++n.write_err;
      counters_.transient_write_errors.fetch_add(ends ? 0 : 1);
      if (ends || n.write_err == 1 || n.write_err % 100 == 0) {
        log::Printf("[VIDEO] WriteSample failed: %v (track codec: %s, encoder: %s)",
                    written.error(), mime, codec);
      }
      if (ends) return;
      InternalForceKeyframe(encoder);
      continue;
    }
    counters_.bytes_sent.fetch_add(size);
    counters_.frames_sent.fetch_add(1);
    if (*written) pacing_->NoteFrameWrite(size, frame.keyframe, note);
    if (env_.stage_stamps) {
      // Every frame, refinements of content already sent included: the one
      // the viewer shows first may be a later encode of the same grab. The
      // frame went out with the track's current timestamp (its data advances
      // no time), which is how the viewer names the frame it shows.
      log::Printf(
          "[G2G] gen=%d rev=%d grabbed_us=%d stored_us=%d read_us=%d encoded_us=%d written_us=%d "
          "bytes=%d key=%d rtp=%d",
          g->id, revision, grabbed_us, stored_us, read_us, encoded_us, UnixMicros(clock_), size,
          frame.keyframe ? 1 : 0, tclock->inner()->NextTimestamp());
    }
    if (*written) {
      if (revision != 0) {
        const auto before = idle.last_published_revision;
        idle.Commit(revision, now, refresh, quality_revision, binding.epoch);
        if (revision != before) counters_.published_revision_changes.fetch_add(1);
      } else if (binding.bound) {
        idle.last_published_revision = 0;
        idle.last_publish_at.reset();
        idle.refinement_until.reset();
        idle.last_bind_epoch = binding.epoch;
        idle.seen_bind = true;
      }
    }
  }
}

}  // namespace qv::webrtc
