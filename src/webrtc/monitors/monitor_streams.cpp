// Warm monitor streams: enabling, disabling, launching runs and draining
// them.
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/log.h"
#include "rtc/rtcp/packets.h"
#include "webrtc/codec/dimensions.h"
#include "webrtc/monitors/monitor_service.h"
#include "webrtc/monitors/producer.h"

namespace qv::webrtc {

video::CaptureConfig MonitorCaptureConfig(const video::MonitorInfo& m) {
  return video::CaptureConfig{.width = 0,
                              .height = 0,
                              .fps = 60,
                              .quality = 60,
                              .monitor = m.capture_index,
                              .monitor_id = m.id,
                              .use_monitor_id = true};
}

video::EncoderConfig MonitorEncoderConfig(video::FrameSize size, std::int64_t bitrate, int fps) {
  video::EncoderConfig c;
  c.width = size.width;
  c.height = size.height;
  c.bitrate = bitrate;
  c.fps = fps < 1 ? 60 : fps;
  return c;
}

StreamQuality MonitorService::InitialQuality(int id, int w, int h) const {
  const std::optional<StreamQuality> own =
      env_.monitor_settings ? env_.monitor_settings(id) : std::nullopt;
  StreamQuality q = own ? *own : env_.primary ? env_.primary->Quality() : StreamQuality{};
  if (!own && (q.fps < 1 || q.bitrate <= 0)) {
    // No primary settings yet: 60 fps and 0.1 bit per pixel and frame,
    // within 1 to 50 Mbit/s.
    const double bps = std::trunc(static_cast<double>(w) * h * 0.1 * 60);
    q.fps = q.fps < 1 ? 60 : q.fps;
    q.bitrate = static_cast<std::int64_t>(std::clamp(bps, 1'000'000.0, 50'000'000.0));
    q.scale = 1.0;
  }
  if (env_.monitor_scale_overrides) {
    const std::map<int, double> overrides = env_.monitor_scale_overrides();
    if (auto it = overrides.find(id); it != overrides.end() && it->second > 0) {
      q.scale = it->second;
    }
  }
  if (!(q.scale > 0 && q.scale <= 1)) q.scale = 1.0;
  return q;
}

std::int64_t MonitorService::Capped(std::int64_t bps) const {
  const std::int64_t ceiling = env_.path_ceiling ? env_.path_ceiling() : 0;
  return ceiling > 0 && ceiling < bps ? ceiling : bps;
}

void MonitorService::Spawn(std::function<void()> fn) {
  std::lock_guard lock(tasks_mu_);
  if (tasks_closed_) return;
  tasks_.emplace_back(std::move(fn));
}

void MonitorService::HandleEnableMonitor(int id) {
  std::lock_guard transition(transition_mu_);
  EnableAdmitted(id);
}

void MonitorService::HandleDisableMonitor(int id) {
  std::lock_guard transition(transition_mu_);
  DisableAdmitted(id);
}

void MonitorService::WarmAllMonitors() {
  auto list = Enumerate();
  if (!list) {
    log::Printf("[MONITORS] Initial warm enumeration failed: %v", list.error());
    return;
  }
  int active = 0;
  {
    std::lock_guard lock(mu_);
    monitor_list_ = *list;
    active = active_id_;
  }
  for (const auto& m : *list) {
    if (m.id == active) continue;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
    }
    if (set_.Get(m.id)) continue;
    log::Printf("[MONITORS] Warming initial monitor %d (%s)", m.id, m.name);
    HandleEnableMonitor(m.id);
  }
}

void MonitorService::EnableAdmitted(int id) {
  log::Printf("[MONITORS] Enabling monitor %d", id);
  video::MonitorInfo monitor;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    if (id == active_id_) {
      lock.unlock();
      log::Printf("[MONITORS] Monitor %d is the captured primary; re-emitting readiness", id);
      ReemitPrimaryReady(id);
      return;
    }
    if (auto s = set_.Get(id)) {
      int w = 0, h = 0;
      StreamQuality q;
      bool active = false;
      {
        std::lock_guard slock(s->mu);
        active = s->active;
        w = s->native_width;
        h = s->native_height;
        q = s->quality;
      }
      if (active) {
        lock.unlock();
        log::Printf("[MONITORS] Monitor %d already enabled", id);
        SendEnabled(id, w, h);
        SendQualityApplied(id, q.bitrate, q.fps, q.scale);
        return;
      }
    }
    const video::MonitorInfo* m = FindMonitor(monitor_list_, id);
    if (m == nullptr) {
      log::Printf("[MONITORS] Cannot enable monitor %d: %v", id,
                  Error::New(Sprintf("monitor %d not present", id)));
      return;
    }
    monitor = *m;
  }
  const std::uint64_t token = set_.Reserve(id);
  if (token == 0) {
    log::Printf("[MONITORS] Monitor %d enable already in progress", id);
    return;
  }
  struct Reservation {
    MonitorSet& set;
    int id;
    std::uint64_t token;
    ~Reservation() { set.Release(id, token); }
  } reservation{set_, id, token};

  std::shared_ptr<video::CaptureSource> source =
      env_.open_capture ? env_.open_capture(MonitorCaptureConfig(monitor)) : nullptr;
  if (!source) {
    log::Printf("[MONITORS] Cannot enable monitor %d: %v", id, Error::New("no capture source"));
    return;
  }
  const auto res = source->GetResolution();
  log::Printf("[MONITORS] Source for monitor %d: %dx%d", id, res.width, res.height);
  if (res.width <= 0 || res.height <= 0) {
    source->Stop();
    log::Printf("[MONITORS] Cannot enable monitor %d: %v", id,
                Error::New(Sprintf("monitor %d reported invalid geometry %dx%d", id, res.width,
                                   res.height)));
    return;
  }
  StreamQuality q = InitialQuality(id, res.width, res.height);
  const std::int64_t requested = q.bitrate;
  q.bitrate = Capped(q.bitrate);
  auto primary_track = env_.primary ? env_.primary->Track() : nullptr;
  const auto size = EncodeDimensions(res.width, res.height, q.scale);
  auto encoder =
      env_.create_encoder
          ? env_.create_encoder(primary_track.get(), Sprintf("monitor_%d", id),
                                MonitorEncoderConfig(size, q.bitrate, q.fps))
          : Result<std::shared_ptr<video::Encoder>>(Fail(Error::New("no encoder factory")));
  if (!encoder || !*encoder) {
    log::Printf("[MONITORS] Failed to create encoder for monitor %d: %v", id,
                encoder ? Error::New("no encoder") : encoder.error());
    source->Stop();
    return;
  }
  rtc::peer::CodecParameters codec;
  std::optional<rtc::peer::CodecParameters> negotiated;
  if (primary_track) {
    codec = primary_track->codec();
    negotiated = codec;
  } else {
    codec.mime_type = (*encoder)->GetMimeType();
    codec.clock_rate = 90000;
  }
  std::shared_ptr<rtc::peer::StaticSampleTrack> track = pool_.ParkedTrack(id);
  if (!track || track->codec().mime_type != codec.mime_type) {
    track = std::make_shared<rtc::peer::StaticSampleTrack>(codec, Sprintf("video-%d", id),
                                                           Sprintf("quorvane-screen-%d", id));
  }
  auto stream = std::make_shared<MonitorStream>(id);
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      (*encoder)->Close();
      source->Stop();
      return;
    }
  }
  // The clock watches the track before any sender binds it: a recycled
  // transceiver binds at once.
  clocks_.For(track);
  auto transceiver = pool_.Acquire(id, track, negotiated);
  if (!transceiver) {
    log::Printf("[MONITORS] Failed to add transceiver for monitor %d: %v", id, transceiver.error());
    clocks_.Retire(track);
    (*encoder)->Close();
    source->Stop();
    return;
  }
  // The viewer's picture-loss reports on this track ask its encoder for a
  // keyframe (the first one may have gone out before the track was
  // negotiated).
  (*transceiver)
      ->sender()
      ->OnRtcp(
          [this, weak = std::weak_ptr<MonitorStream>(stream)](const rtc::rtcp::Packet& packet) {
            if (!std::holds_alternative<rtc::rtcp::Pli>(packet) &&
                !std::holds_alternative<rtc::rtcp::Fir>(packet)) {
              return;
            }
            auto s = weak.lock();
            if (!s) return;
            std::shared_ptr<video::Encoder> e;
            {
              std::lock_guard slock(s->mu);
              e = s->encoder;
            }
            if (e) registry_.Use(e.get(), [&] { e->ForceKeyframe(); });
          });
  {
    std::lock_guard slock(stream->mu);
    stream->track = track;
    stream->transceiver = *transceiver;
    stream->source = source;
    stream->encoder = *encoder;
    stream->encoder_id = NextMediaSequence();
    stream->quality = q;
    stream->native_width = res.width;
    stream->native_height = res.height;
    stream->active = true;
    stream->path_requested_bps = requested;
  }
  {
    std::lock_guard lock(mu_);
    if (closed_ || !set_.Add(id, stream)) {
      ReleaseStreamMedia(*stream);
      return;
    }
  }
  counters_.enables.fetch_add(1);
  if (!LaunchStream(stream)) {
    log::Printf("[MONITORS] Monitor %d launch rejected during teardown", id);
    return;
  }
  SendEnabled(id, res.width, res.height);
  SendQualityApplied(id, q.bitrate, q.fps, q.scale);
}

bool MonitorService::LaunchStream(const std::shared_ptr<MonitorStream>& s,
                                  const std::shared_ptr<MonitorRun>& replacing) {
  if (!s || closed_atomic_.load()) return false;
  auto run = std::make_shared<MonitorRun>();
  const mediaregistry::PeerMedia media = env_.media ? env_.media() : mediaregistry::PeerMedia{};
  {
    std::lock_guard slock(s->mu);
    if (!s->active || !s->encoder || !s->source) return false;
    if (!replacing && s->owner.HasCurrent()) return false;
    run->run_id = NextMediaSequence();
    run->monitor_id = s->monitor_id;
    run->track = s->track;
    run->track_id = s->track_id = TrackDiagnosticID(s->track);
    run->source = s->source;
    run->encoder = s->encoder;
    run->encoder_id = s->encoder_id;
    // Listed in the process media registry when the peer is; the run id
    // stands in as the producer's id otherwise.
    auto listed = RegisterObservedProducer(media, "monitor", run->monitor_id, run->track_id,
                                           run->run_id, run->encoder_id, run->run_id);
    run->registry_id = listed.registry_id;
    run->producer_id = run->registry_id != 0 ? run->registry_id : run->run_id;
    run->observation = std::move(listed.observation);
    run->quality = s->quality;
    run->native_width = s->native_width;
    run->native_height = s->native_height;
  }
  auto unlist = [&] { media.SetProducerState(run->registry_id, "closed"); };
  if (replacing) {
    if (!s->owner.Replace(replacing, run)) {
      unlist();
      return false;
    }
    // The replaced run has ended (its terminal failure ended it).
    replacing->done->Wait();
    s->owner.Dispose(replacing);
  } else if (!s->owner.Launch(run)) {
    unlist();
    return false;
  }
  Spawn([this, s, run, media] {
    RunMonitorProducer(
        MonitorProducerEnv{
            .clock = clock_,
            .registry = registry_,
            .clocks = clocks_,
            .peer_closed = closed_atomic_,
            .terminal = [this, s](const std::shared_ptr<MonitorRun>& r,
                                  const Error& err) { return HandleMonitorTerminal(s, r, err); },
            .producer_state =
                [media](const MonitorRun& r, std::string_view state) {
                  media.SetProducerState(r.registry_id, state);
                },
            .write_sequence = &write_sequence_,
            .write_policy_active = env_.write_policy_active,
            .write_counters = &write_counters_,
            .producers = producers_.get()},
        s->owner, run);
  });
  return true;
}

void MonitorService::DrainRuns(MonitorRunOwner& owner,
                               std::vector<std::shared_ptr<MonitorRun>> runs) {
  for (auto& r : runs) {
    r->done->Wait();
    owner.Dispose(r);
  }
}

void MonitorService::ReleaseStreamMedia(MonitorStream& s) {
  std::shared_ptr<video::Encoder> encoder;
  std::shared_ptr<video::CaptureSource> source;
  std::shared_ptr<rtc::peer::Transceiver> transceiver;
  std::shared_ptr<rtc::peer::StaticSampleTrack> track;
  {
    std::lock_guard slock(s.mu);
    s.active = false;
    encoder = std::move(s.encoder);
    source = std::move(s.source);
    transceiver = std::move(s.transceiver);
    track = s.track;
  }
  if (encoder) registry_.Retire(encoder);
  if (track) clocks_.Retire(track);
  if (source) source->Stop();
  if (transceiver) pool_.Release(s.monitor_id, transceiver);
}

void MonitorService::DisableAdmitted(int id) {
  log::Printf("[MONITORS] Disabling monitor %d", id);
  auto [result, stream] = set_.DetachActive(id);
  if (result == MonitorSet::Detach::kNotActive) {
    log::Printf("[MONITORS] Monitor %d not found or not active", id);
    return;
  }
  if (result == MonitorSet::Detach::kClosed) return;
  {
    std::lock_guard slock(stream->mu);
    stream->active = false;
  }
  auto sealed = stream->owner.Seal();
  DrainRuns(stream->owner, std::move(sealed.draining));
  ReleaseStreamMedia(*stream);
  counters_.disables.fetch_add(1);
  SendDisabled(id);
}

}  // namespace qv::webrtc
