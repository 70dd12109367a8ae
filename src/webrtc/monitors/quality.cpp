// Quality of the warm monitor streams: re-rate the running encoder, or
// replace encoder and run when frame rate or scale change (or when the
// encoder's own recreate policy says so).
#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/log.h"
#include "video/contracts/errors.h"
#include "webrtc/codec/dimensions.h"
#include "webrtc/monitors/monitor_service.h"

namespace qv::webrtc {

Result<void> MonitorService::ApplyMonitorQuality(int id, std::int64_t bitrate, int fps,
                                                 double scale, bool update_requested) {
  auto s = set_.Get(id);
  if (!s) return Fail(Error::New("no stream"));
  std::lock_guard reconfigure(s->reconfigure_mu);
  const std::int64_t target = Capped(bitrate);
  if (fps < 1) fps = 60;
  if (!(scale > 0 && scale <= 1)) scale = 1.0;
  std::unique_lock slock(s->mu);
  if (!s->active) return Fail(Error::New("stream inactive"));
  if (update_requested) s->path_requested_bps = bitrate;
  const StreamQuality next{.bitrate = target, .fps = fps, .scale = scale};
  if (SameQuality(s->quality, next)) return {};
  // An encoder that knows which changes it can take live decides; any other
  // is replaced exactly when the frame rate or the scale changes.
  bool replace = s->quality.fps != fps || s->quality.scale != scale;
  if (auto* policy = dynamic_cast<video::QualityRecreatePolicy*>(s->encoder.get())) {
    const std::shared_ptr<video::Encoder> asked = s->encoder;
    const StreamQuality current = s->quality;
    slock.unlock();
    bool answered = false;
    registry_.Use(asked.get(), [&] {
      replace = policy->RecreateForQualityChange(
          /*current_bitrate=*/current.bitrate, /*current_fps=*/current.fps,
          /*current_scale=*/current.scale, /*new_bitrate=*/target, /*new_fps=*/fps,
          /*new_scale=*/scale);
      answered = true;
    });
    slock.lock();
    // Disabled while asked (the reconfigure lock keeps every other change
    // out): the stream is no longer the one asked about.
    if (!answered || !s->active || s->encoder != asked) {
      return Fail(Error::New("stream retired during reconfigure"));
    }
  }
  if (!replace) {
    auto encoder = s->encoder;
    slock.unlock();
    if (!encoder) return Fail(Error::New("no encoder"));
    Result<void> set = Fail(video::ErrEncoderRetired());
    registry_.Use(encoder.get(), [&] { set = encoder->SetBitrate(target); });
    if (!set) return set;
    slock.lock();
    if (s->active && s->encoder == encoder) s->quality = next;
    return {};
  }
  auto track = s->track;
  const int nw = s->native_width, nh = s->native_height;
  slock.unlock();
  if (!track) return Fail(Error::New("no negotiated track"));
  const auto size = EncodeDimensions(nw, nh, scale);
  auto primary_track = env_.primary ? env_.primary->Track() : nullptr;
  auto encoder = env_.create_encoder(primary_track.get(), Sprintf("monitor_reconfigure_%d", id),
                                     MonitorEncoderConfig(size, target, fps));
  if (!encoder) return Fail(encoder.error());
  if (!*encoder) return Fail(Error::New("no encoder"));
  std::shared_ptr<MonitorRun> old_run;
  std::shared_ptr<video::Encoder> old_encoder;
  {
    std::lock_guard lock(mu_);
    std::lock_guard relock(s->mu);
    if (closed_ || !s->active || s->track != track) {
      (*encoder)->Close();
      return Fail(Error::New("stream retired during reconfigure"));
    }
    old_run = s->owner.Quiesce(s->owner.Snapshot());
    old_encoder = std::exchange(s->encoder, *encoder);
    s->encoder_id = NextMediaSequence();
    s->quality = next;
  }
  if (old_run) DrainRuns(s->owner, {old_run});
  if (old_encoder) registry_.Retire(old_encoder);
  if (!LaunchStream(s)) {
    {
      std::lock_guard relock(s->mu);
      if (s->encoder == *encoder) s->encoder.reset();
    }
    registry_.Retire(*encoder);
    return Fail(Error::New("stream retired during reconfigure"));
  }
  return {};
}

void MonitorService::ApplyPathCeiling() {
  for (const auto& [id, s] : set_.Snapshot()) {
    std::int64_t requested = 0;
    StreamQuality q;
    {
      std::lock_guard slock(s->mu);
      if (!s->active) continue;
      requested = s->path_requested_bps;
      q = s->quality;
    }
    if (auto ok = ApplyMonitorQuality(id, requested, q.fps, q.scale, false); !ok) {
      log::Printf("[MONITORS] path ceiling for monitor %d: %v", id, ok.error());
    }
  }
}

void MonitorService::SendGlobalMonitorQualityApplied(const std::string& request_id,
                                                     const std::string& connection_epoch,
                                                     std::uint64_t revision) {
  int active = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    active = active_id_;
  }
  const bool primary_encoder = env_.primary && env_.primary->Encoder();
  struct Target {
    int id;
    StreamQuality q;
  };
  std::vector<Target> targets;
  if (primary_encoder) targets.push_back({active, env_.primary->Quality()});
  for (const auto& [id, s] : set_.Snapshot()) {  // ascending ids
    if (primary_encoder && id == active) continue;
    std::lock_guard slock(s->mu);
    if (s->active) targets.push_back({id, s->quality});
  }
  for (const auto& t : targets) {
    SendQualityApplied(t.id, t.q.bitrate, t.q.fps, t.q.scale, request_id, connection_epoch,
                       revision);
  }
}

}  // namespace qv::webrtc
