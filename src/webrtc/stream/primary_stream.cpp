#include "webrtc/stream/primary_stream.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"
#include "video/contracts/errors.h"
#include "webrtc/stream/generation.h"
#include "webrtc/stream/stream_pacing.h"

namespace qv::webrtc {

using namespace std::chrono_literals;

std::uint64_t NextMediaSequence() {
  static std::atomic<std::uint64_t> sequence{0};
  return sequence.fetch_add(1) + 1;
}

// ---- Idle-encode skipping ---------------------------------------------------------------

bool IdleEncodeState::ShouldSkip(std::uint64_t revision, Clock::MonoTime now, std::uint64_t refresh,
                                 std::uint64_t quality_revision, bool bound,
                                 std::uint64_t bind_epoch) {
  if (revision == 0 || !bound || !seen_bind) return false;
  if (last_published_revision == 0 || last_published_revision != revision) {
    refinement_until = now + kIdleRefinement;
    return false;
  }
  if (refinement_until && now < *refinement_until) return false;
  if (last_publish_at && now - *last_publish_at >= kIdleHeartbeat) return false;
  return refresh == last_refresh && quality_revision == last_quality_revision &&
         bind_epoch == last_bind_epoch;
}

void IdleEncodeState::Commit(std::uint64_t revision, Clock::MonoTime now, std::uint64_t refresh,
                             std::uint64_t quality_revision, std::uint64_t bind_epoch) {
  if (!seen_bind || revision != last_published_revision) refinement_until = now + kIdleRefinement;
  last_published_revision = revision;
  last_publish_at = now;
  last_refresh = refresh;
  last_quality_revision = quality_revision;
  last_bind_epoch = bind_epoch;
  seen_bind = true;
}

// ---- Set-up and media ---------------------------------------------------------------------

PrimaryStream::PrimaryStream(StreamEnv env)
    : env_(std::move(env)),
      clock_(env_.clock ? *env_.clock : RealClock()),
      reporter_(env_.reporter),
      clocks_(clock_),
      pacing_(std::make_shared<StreamPacingLink>(StreamPacingLink::Target{
          .primary_encoder = [this] { return PrimaryEncoder(); },
          .force_keyframe = [this](rtc::pacing::KeyframeEncoder e,
                                   bool primary) { return ForceKeyframeForRepair(e, primary); },
          .resolve = [this] { return ResolveRepairTarget(); }})),
      producers_(env_.producers ? env_.producers : std::make_shared<ProducerCounts>()) {
  if (!reporter_) {
    reporter_ = std::make_shared<FailureReporter>(
        FailureReporter::Env{.clock = &clock_,
                             .control_reliable = env_.control_reliable,
                             .permissions = env_.permissions});
  }
}

PrimaryStream::~PrimaryStream() { Close(); }

void PrimaryStream::SetTrack(std::shared_ptr<rtc::peer::StaticSampleTrack> track) {
  std::shared_ptr<rtc::peer::StaticSampleTrack> old;
  {
    std::lock_guard lock(mu_);
    if (track_ == track) return;
    old = std::exchange(track_, track);
  }
  if (old) clocks_.Retire(old);
  // The clock watches the track from now on, so the first bind starts it.
  clocks_.For(track);
}

void PrimaryStream::SetEncoder(std::shared_ptr<video::Encoder> encoder) {
  {
    std::lock_guard lock(mu_);
    if (encoder_ == encoder) return;
    if (encoder_) replaced_.push_back(encoder_);
    encoder_ = std::move(encoder);
  }
  RetireUnused({});
}

void PrimaryStream::SetSource(std::shared_ptr<video::CaptureSource> source, int monitor_id) {
  std::lock_guard lock(mu_);
  source_ = std::move(source);
  monitor_id_ = monitor_id;
}

void PrimaryStream::SetQuality(StreamQuality quality) {
  std::lock_guard lock(mu_);
  if (SameQuality(quality_, quality)) return;
  quality_ = quality;
  counters_.effective_quality_revision.fetch_add(1);
}

bool SameQuality(const StreamQuality& a, const StreamQuality& b) {
  return a.bitrate == b.bitrate && a.fps == b.fps && a.scale == b.scale;
}

void PrimaryStream::RetireEncoder(std::shared_ptr<video::Encoder> encoder) {
  if (encoder) RetireUnused({std::move(encoder)});
}

std::shared_ptr<video::Encoder> PrimaryStream::encoder() const {
  std::lock_guard lock(mu_);
  return encoder_;
}

bool PrimaryStream::RunsCurrentMediaLocked() const {
  return stream_ && stream_->encoder == encoder_ && stream_->track == track_ &&
         !stream_->stopped.load();
}

std::shared_ptr<video::CaptureSource> PrimaryStream::source() const {
  std::lock_guard lock(mu_);
  return source_;
}

void PrimaryStream::RetireUnused(std::vector<std::shared_ptr<video::Encoder>> encoders) {
  std::vector<std::shared_ptr<video::Encoder>> retire;
  {
    std::lock_guard lock(mu_);
    for (auto& e : encoders) replaced_.push_back(std::move(e));
    std::erase_if(live_, [](const std::weak_ptr<Generation>& w) {
      auto g = w.lock();
      return !g || g->done->IsClosed();
    });
    std::erase_if(replaced_, [&](const std::shared_ptr<video::Encoder>& e) {
      if (e == encoder_) return true;  // installed again: not ours to retire
      for (const auto& w : live_) {
        if (auto g = w.lock(); g && g->encoder == e) return false;
      }
      retire.push_back(e);
      return true;
    });
  }
  // The limiter lets go first: a repair keyframe must not be asked of an
  // encoder that is closing.
  for (auto& e : retire) {
    NoteRetired(e.get());
    registry_.Retire(e);
  }
}

void PrimaryStream::NoteRetired(const video::Encoder* encoder) {
  if (encoder) pacing_->RetireEncoder(EncoderId(encoder));
}

// ---- Diagnostic ids and producer counts ---------------------------------------------------

std::uint64_t PrimaryStream::EncoderId(const void* encoder) {
  if (encoder == nullptr) return 0;
  std::lock_guard lock(ids_mu_);
  auto [it, added] = encoder_ids_.try_emplace(encoder, encoder_ids_.size() + 1);
  return it->second;
}

std::int64_t PrimaryStream::ProducerCount(std::uint64_t track_id) const {
  return producers_->Count(track_id);
}

// ---- Generations ----------------------------------------------------------------------------

std::shared_ptr<Generation> PrimaryStream::NewStreamLocked(
    std::shared_ptr<video::Encoder> encoder) {
  auto g = std::make_shared<Generation>();
  g->id = NextMediaSequence();
  g->encoder_id = EncoderId(encoder.get());
  g->track_id = TrackDiagnosticID(track_);
  g->encoder = std::move(encoder);
  g->track = track_;
  stream_ = g;
  current_generation_.store(g->id);
  // From here on a write by any other generation is refused, even before
  // that one notices its stop.
  authority_.Publish(g->id, track_.get());
  return g;
}

std::shared_ptr<Generation> PrimaryStream::ScheduleStreamLocked(
    std::shared_ptr<video::Encoder> encoder) {
  std::shared_ptr<DoneSignal> previous = stream_ ? stream_->done : nullptr;
  auto g = NewStreamLocked(std::move(encoder));
  g->previous_done = std::move(previous);
  // Listed as the peer's "primary" producer until its task ends.
  g->media = env_.media ? env_.media() : mediaregistry::PeerMedia{};
  auto listed = RegisterObservedProducer(g->media, "primary", monitor_id_, g->track_id, g->id,
                                         g->encoder_id, g->id);
  g->registry_id = listed.registry_id;
  g->observation = std::move(listed.observation);
  reoffer_stopped_ = false;
  live_.push_back(g);
  return g;
}

void PrimaryStream::StopGeneration(Generation& g) {
  g.observation->SetPhase(ProducerPhase::kDraining);
  g.Stop();
}

void PrimaryStream::StopStreamLocked() {
  if (stream_) stream_->observation->SetPhase(ProducerPhase::kDraining);
  current_generation_.store(0);
  authority_.Publish(0, nullptr);
  if (stream_) stream_->Stop();
}

void PrimaryStream::StartCurrentVideoStream() {
  std::shared_ptr<Generation> g;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !track_ || !source_ || !encoder_) return;
    if (RunsCurrentMediaLocked()) return;
    auto old = stream_;
    g = ScheduleStreamLocked(encoder_);
    if (old) StopGeneration(*old);
  }
  Launch(std::move(g));
}

Result<PrimaryStream::MediaSwap> PrimaryStream::SwapMedia(
    const rtc::peer::StaticSampleTrack* expected_track,
    std::shared_ptr<video::CaptureSource> source, int monitor_id,
    std::shared_ptr<video::Encoder> encoder, StreamQuality quality,
    std::shared_ptr<rtc::peer::StaticSampleTrack> new_track) {
  MediaSwap out;
  std::shared_ptr<Generation> g;
  std::shared_ptr<rtc::peer::StaticSampleTrack> old_track;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Error::New("primary stream closed"));
    if (track_.get() != expected_track) return Fail(Error::New("primary track changed"));
    out.old_source = std::exchange(source_, std::move(source));
    if (new_track) old_track = std::exchange(track_, new_track);
    monitor_id_ = monitor_id;
    if (!SameQuality(quality_, quality)) {
      quality_ = quality;
      counters_.effective_quality_revision.fetch_add(1);
    }
    if (encoder_ != encoder) {
      if (encoder_) replaced_.push_back(encoder_);
      encoder_ = std::move(encoder);
    }
    auto old = stream_;
    if (old) out.old_done = old->done;
    if (old && !old->stopped.load() && track_ && encoder_) {
      g = ScheduleStreamLocked(encoder_);
      StopGeneration(*old);
      out.started = true;
    } else if (old) {
      StopGeneration(*old);
    }
  }
  if (new_track) {
    auto next = clocks_.For(new_track);
    if (old_track) {
      // The renamed track goes on at the old one's pace (its timestamps go
      // on from the old track's when its sender takes it).
      if (auto previous = clocks_.For(old_track); next && previous) next->ContinueFrom(*previous);
      clocks_.Retire(old_track);
    }
  }
  if (g) Launch(std::move(g));
  RetireUnused({});
  return out;
}

std::shared_ptr<rtc::peer::StaticSampleTrack> PrimaryStream::track() const {
  std::lock_guard lock(mu_);
  return track_;
}

StreamQuality PrimaryStream::quality() const {
  std::lock_guard lock(mu_);
  return quality_;
}

int PrimaryStream::monitor_id() const {
  std::lock_guard lock(mu_);
  return monitor_id_;
}

bool PrimaryStream::StopForReoffer() {
  std::shared_ptr<Generation> stopped;
  {
    std::lock_guard lock(mu_);
    if (encoder_ && stream_ && !stream_->stopped.load()) {
      stopped = stream_;
      StopGeneration(*stopped);
      reoffer_stopped_ = true;
    }
  }
  if (!stopped) return false;
  // A producer stuck in an encode must not hold the answer for long: its
  // writes are refused anyway once the next generation is scheduled.
  if (!stopped->done->WaitFor(clock_, 2s)) {
    log::Printf("[VIDEO] generation %d still ending after a re-offer stopped it", stopped->id);
  }
  return true;
}

void PrimaryStream::ResumeAfterReoffer(bool stopped) {
  bool resume = false;
  {
    std::lock_guard lock(mu_);
    // A connection that came back while the offer was prepared started a
    // generation that writes the replaced track with the replaced encoder.
    const bool outdated = stream_ && !stream_->stopped.load() && !RunsCurrentMediaLocked();
    resume = !closed_ && (stopped || reoffer_stopped_ || outdated);
  }
  if (!resume) return;
  log::Print("[RENEGOTIATION] Restarting video after re-offer");
  StartCurrentVideoStream();
}

void PrimaryStream::StopVideoStreamWithCleanup(bool close_source) {
  std::shared_ptr<video::CaptureSource> source;
  {
    std::lock_guard lock(mu_);
    StopStreamLocked();
    if (close_source) {
      closed_atomic_.store(true);
      source = std::move(source_);
    }
  }
  if (source) source->Stop();
}

bool PrimaryStream::ReopenSource(const std::shared_ptr<Generation>& g,
                                 const std::shared_ptr<video::CaptureSource>& stopped) {
  int monitor_id = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_ || stream_ != g || source_ != stopped) return false;
    monitor_id = monitor_id_;
  }
  counters_.capture_reopen_attempts.fetch_add(1);
  auto opened = env_.reopen_source(monitor_id);
  if (!opened || !*opened) {
    const Error err = opened ? Error::New("no capture source") : opened.error();
    log::Printf("[CAPTURE] reopen failed (attempt %d): %v",
                counters_.capture_reopen_attempts.load(), err);
    return false;
  }
  std::shared_ptr<video::CaptureSource> fresh = std::move(*opened);
  const auto size = fresh->GetResolution();
  if (size.width <= 0 || size.height <= 0) {
    log::Printf("[CAPTURE] reopen failed (attempt %d): no frame size",
                counters_.capture_reopen_attempts.load());
    fresh->Stop();
    return false;
  }
  std::shared_ptr<Generation> next;
  {
    std::lock_guard lock(mu_);
    if (!closed_ && stream_ == g && source_ == stopped && encoder_) {
      source_ = fresh;
      next = ScheduleStreamLocked(encoder_);
      StopGeneration(*g);
    }
  }
  if (!next) {
    fresh->Stop();  // the stream moved on meanwhile
    return false;
  }
  stopped->Stop();
  counters_.capture_reopens.fetch_add(1);
  log::Printf("[CAPTURE] capture reopened (%dx%d) after %d attempts; gen=%d", size.width,
              size.height, counters_.capture_reopen_attempts.load(), next->id);
  Launch(std::move(next));
  return true;
}

void PrimaryStream::RequestKeyframe() {
  if (!pacing_->RequestKeyframe()) SafeForceKeyframe(encoder());
}

void PrimaryStream::AttachPacing(rtc::pacing::PacingSession* pacing) { pacing_->Attach(pacing); }

void PrimaryStream::SetPushback(std::shared_ptr<PushbackGate> gate) {
  std::lock_guard lock(mu_);
  pushback_ = std::move(gate);
}

void PrimaryStream::SetSender(std::shared_ptr<rtc::peer::RtpSender> sender) {
  int monitor_id = 0;
  {
    std::lock_guard lock(mu_);
    monitor_id = monitor_id_;
  }
  pacing_->SetSender(std::move(sender), monitor_id);
}

void PrimaryStream::SetEncoderTarget(std::int64_t bps) { pacing_->SetEncoderTarget(bps); }

std::optional<rtc::pacing::KeyframeEncoder> PrimaryStream::PrimaryEncoder() {
  const void* current = nullptr;
  {
    std::lock_guard lock(mu_);
    current = stream_ && !stream_->stopped.load() ? stream_->encoder.get() : encoder_.get();
  }
  if (!current) return std::nullopt;
  return EncoderId(current);
}

bool PrimaryStream::ForceKeyframeForRepair(rtc::pacing::KeyframeEncoder id, bool /*primary*/) {
  std::shared_ptr<video::Encoder> target;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    for (const auto& e : {stream_ ? stream_->encoder : nullptr, encoder_}) {
      if (e && EncoderId(e.get()) == id) target = e;
    }
  }
  // A request for an encoder that was replaced meanwhile repairs nothing:
  // the successor starts with a keyframe of its own.
  return target && SafeForceKeyframe(target);
}

std::optional<rtc::pacing::RepairTarget> PrimaryStream::ResolveRepairTarget() {
  std::lock_guard lock(mu_);
  if (closed_ || !stream_ || stream_->stopped.load() || !stream_->encoder) return std::nullopt;
  if (registry_.IsRetired(stream_->encoder.get())) return std::nullopt;
  return rtc::pacing::RepairTarget{
      .encoder = stream_->encoder_id,
      .encoder_id = static_cast<std::int64_t>(stream_->encoder_id),
      .track_id = static_cast<std::int64_t>(stream_->track_id),
      .generation = static_cast<std::int64_t>(stream_->id),
      .monitor_id = monitor_id_,
      .codec = stream_->track ? stream_->track->codec().mime_type : std::string()};
}

void PrimaryStream::Close() {
  std::shared_ptr<video::CaptureSource> source;
  std::shared_ptr<video::Encoder> encoder;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    closed_atomic_.store(true);
    StopStreamLocked();
    source = std::move(source_);
    encoder = std::move(encoder_);
  }
  if (source) source->Stop();
  pacing_->Close();
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks_closed_ = true;
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
  RetireUnused({std::move(encoder)});
  clocks_.RetireAll();
}

bool PrimaryStream::Spawn(std::function<void()> fn) {
  std::lock_guard lock(tasks_mu_);
  if (tasks_closed_) return false;
  // Threads that have finished are joined here, so the list stays short.
  std::erase_if(tasks_, [](Task& t) {
    if (!t.finished->load()) return false;
    t.thread.join();
    return true;
  });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{finished, std::thread([fn = std::move(fn), finished] {
                          fn();
                          finished->store(true);
                        })});
  return true;
}

void PrimaryStream::Launch(std::shared_ptr<Generation> g) {
  if (Spawn([this, g] {
        RunGeneration(g);
        RetireUnused({});
      })) {
    return;
  }
  // The stream is closing and the generation will never run: it ends here,
  // so nobody waits for it and the registry does not keep listing it.
  g->observation->SetPhase(ProducerPhase::kClosed);
  g->media.SetProducerState(g->registry_id, "closed");
  g->done->Close();
}

// ---- Keyframes --------------------------------------------------------------------------------

bool PrimaryStream::InternalForceKeyframe(const std::shared_ptr<video::Encoder>& encoder) {
  if (!encoder) return false;
  return registry_.Use(encoder.get(), [&] {
    counters_.keyframe_requests.fetch_add(1);
    encoder->ForceKeyframe();
  });
}

bool PrimaryStream::SafeForceKeyframe(const std::shared_ptr<video::Encoder>& encoder) {
  if (!encoder) return false;
  // The refresh epoch exempts the next frame from idle skipping.
  counters_.encode_refresh_epoch.fetch_add(1);
  return InternalForceKeyframe(encoder);
}

void PrimaryStream::SendKeyframeNotice() {
  if (!env_.control_reliable) return;
  auto ch = env_.control_reliable();
  if (!ch) return;
  json::Value m = json::Value::object();
  m["timestamp"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
          .count();
  m["type"] = "keyframe";
  if (ch->Send(json::Write(m))) counters_.keyframe_notices.fetch_add(1);
}

}  // namespace qv::webrtc
