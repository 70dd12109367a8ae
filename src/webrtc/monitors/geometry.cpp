// Rebuilds of a stream whose display changed its pixel size: a fresh
// capture at the new size and a new encoder, checked against a fresh
// enumeration before anything is replaced. The replacement itself is one
// swap (the primary) or one hand-over under the stream's lock (a warm
// stream), so a rebuild that gives up leaves the running stream as it was.
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/log.h"
#include "webrtc/codec/dimensions.h"
#include "webrtc/monitors/monitor_service.h"

namespace qv::webrtc {

std::vector<MonitorService::GeometryChange> MonitorService::PlanGeometryLocked(
    const std::vector<video::MonitorInfo>& list) {
  std::vector<GeometryChange> out;
  if (list.empty()) return out;
  if (const video::MonitorInfo* m = FindMonitor(list, captured_id_);
      m && native_width_ > 0 && native_height_ > 0 &&
      (m->native_width != native_width_ || m->native_height != native_height_)) {
    out.push_back({*m, nullptr, native_width_, native_height_});
  }
  for (const auto& m : list) {
    if (m.id == captured_id_) continue;
    auto s = set_.Get(m.id);
    if (!s) continue;
    std::lock_guard slock(s->mu);
    if (s->active && s->native_width > 0 && s->native_height > 0 &&
        (m.native_width != s->native_width || m.native_height != s->native_height)) {
      out.push_back({m, s, s->native_width, s->native_height});
    }
  }
  return out;
}

void MonitorService::ApplyGeometry(const std::vector<GeometryChange>& changes) {
  for (const auto& c : changes) {
    auto ok = c.stream ? RebuildWarm(c) : RebuildPrimary(c);
    if (!ok) {
      log::Printf("[GEOMETRY] Monitor %d native %dx%d -> %dx%d rebuild failed: %v", c.monitor.id,
                  c.old_width, c.old_height, c.monitor.native_width, c.monitor.native_height,
                  ok.error());
    } else {
      counters_.rebuilds.fetch_add(1);
      log::Printf("[GEOMETRY] Monitor %d rebuilt at %dx%d (was %dx%d)", c.monitor.id,
                  c.monitor.native_width, c.monitor.native_height, c.old_width, c.old_height);
    }
  }
}

Result<std::shared_ptr<video::CaptureSource>> MonitorService::FreshCapture(
    const video::MonitorInfo& m) {
  std::shared_ptr<video::CaptureSource> source =
      env_.open_capture ? env_.open_capture(MonitorCaptureConfig(m)) : nullptr;
  if (!source) return Fail(Error::New("capture origin returned no source"));
  const auto res = source->GetResolution();
  if (res.width <= 0 || res.height <= 0) {
    source->Stop();
    return Fail(Error::New(
        Sprintf("fresh capture reported invalid geometry %dx%d", res.width, res.height)));
  }
  if (res.width != m.native_width || res.height != m.native_height) {
    source->Stop();
    return Fail(Error::New(Sprintf("fresh capture geometry %dx%d does not match requested %dx%d",
                                   res.width, res.height, m.native_width, m.native_height)));
  }
  return source;
}

Result<void> MonitorService::Unchanged(const video::MonitorInfo& want, std::string_view what) {
  auto list = Enumerate();
  if (!list)
    return Fail(Error::Wrap("monitor enumeration failed: " + list.error().Text(), {list.error()}));
  if (list->empty()) return Fail(Error::New("monitor enumeration returned no monitors"));
  const video::MonitorInfo* m = FindMonitor(*list, want.id);
  if (m == nullptr || m->native_width <= 0 || m->native_height <= 0 ||
      m->device_name != want.device_name || m->origin_x != want.origin_x ||
      m->origin_y != want.origin_y || m->native_width != want.native_width ||
      m->native_height != want.native_height) {
    return Fail(Error::New(Sprintf(what, want.id)));
  }
  return {};
}

Result<void> MonitorService::RebuildPrimary(const GeometryChange& c) {
  const int w = c.monitor.native_width, h = c.monitor.native_height, id = c.monitor.id;
  if (w <= 0 || h <= 0) {
    return Fail(Error::New(Sprintf("requested geometry %dx%d is not positive", w, h)));
  }
  auto source = FreshCapture(c.monitor);
  if (!source) return Fail(source.error());
  auto discard = [&](const std::shared_ptr<video::Encoder>& e) {
    if (e) e->Close();
    (*source)->Stop();
  };
  auto track = env_.primary ? env_.primary->Track() : nullptr;
  const StreamQuality q = env_.primary ? env_.primary->Quality() : StreamQuality{};
  {
    std::lock_guard lock(mu_);
    if (closed_ || !track) {
      discard(nullptr);
      return Fail(Error::New("primary retired during geometry preparation"));
    }
    if (native_width_ != c.old_width || native_height_ != c.old_height) {
      discard(nullptr);
      return Fail(Error::New("primary geometry was already replaced"));
    }
  }
  if (auto ok = Unchanged(c.monitor, "monitor %d changed during preparation"); !ok) {
    discard(nullptr);
    return ok;
  }
  const auto size = EncodeDimensions(w, h, q.scale > 0 ? q.scale : 1.0);
  auto encoder = env_.create_encoder(track.get(), Sprintf("primary_geometry_%d", id),
                                     MonitorEncoderConfig(size, q.bitrate, q.fps));
  if (!encoder || !*encoder) {
    discard(nullptr);
    return Fail(encoder ? Error::New("no encoder") : encoder.error());
  }
  if (auto ok = Unchanged(c.monitor, "monitor %d changed during preparation"); !ok) {
    discard(*encoder);
    return ok;
  }
  {
    std::lock_guard lock(mu_);
    if (closed_ || captured_id_ != id || native_width_ != c.old_width ||
        native_height_ != c.old_height) {
      discard(*encoder);
      return Fail(Error::New("primary ownership or quality changed during preparation"));
    }
  }
  auto swapped = env_.primary->Swap(track.get(), *source, id, *encoder, q, nullptr);
  if (!swapped) {
    discard(*encoder);
    return Fail(Error::New("primary ownership or quality changed during preparation"));
  }
  {
    std::lock_guard lock(mu_);
    native_width_ = w;
    native_height_ = h;
  }
  if (swapped->old_source) {
    Spawn([old = swapped->old_source, done = swapped->old_done] {
      if (done) done->Wait();
      old->Stop();
    });
  }
  // The input binding follows the new geometry; the viewer hears the
  // encoded size of the rebuilt stream.
  int focused = 0;
  std::string token;
  {
    std::lock_guard lock(mu_);
    focused = focused_id_;
    token = focus_token_;
  }
  if (focused == id) BindSelectedMonitorInput(id, token);
  SendSelected(id, size.width, size.height, SelectedSize::kStream);
  if (env_.send_screen_info) env_.send_screen_info();
  SendQualityApplied(id, q.bitrate, q.fps, q.scale);
  return {};
}

Result<void> MonitorService::RebuildWarm(const GeometryChange& c) {
  const int w = c.monitor.native_width, h = c.monitor.native_height, id = c.monitor.id;
  auto s = c.stream;
  if (!s) return Fail(Error::New("no stream"));
  if (w <= 0 || h <= 0) {
    return Fail(Error::New(Sprintf("requested geometry %dx%d is not positive", w, h)));
  }
  std::lock_guard reconfigure(s->reconfigure_mu);
  auto source = FreshCapture(c.monitor);
  if (!source) return Fail(source.error());
  auto discard = [&](const std::shared_ptr<video::Encoder>& e) {
    if (e) e->Close();
    (*source)->Stop();
  };
  if (auto ok = Unchanged(c.monitor, "monitor %d changed during preparation"); !ok) {
    discard(nullptr);
    return ok;
  }
  std::shared_ptr<rtc::peer::StaticSampleTrack> track;
  StreamQuality q;
  {
    std::lock_guard slock(s->mu);
    if (!s->active || s->native_width != c.old_width || s->native_height != c.old_height) {
      discard(nullptr);
      return Fail(Error::New("stream geometry changed during preparation"));
    }
    track = s->track;
    q = s->quality;
  }
  if (!track) {
    discard(nullptr);
    return Fail(Error::New("no negotiated track"));
  }
  const auto size = EncodeDimensions(w, h, q.scale);
  auto primary_track = env_.primary ? env_.primary->Track() : nullptr;
  auto encoder = env_.create_encoder(primary_track.get(), Sprintf("monitor_geometry_%d", id),
                                     MonitorEncoderConfig(size, q.bitrate, q.fps));
  if (!encoder || !*encoder) {
    discard(nullptr);
    return Fail(encoder ? Error::New("no encoder") : encoder.error());
  }
  if (auto ok = Unchanged(c.monitor, "monitor %d changed during encoder preparation"); !ok) {
    discard(*encoder);
    return ok;
  }
  std::shared_ptr<MonitorRun> old_run;
  std::shared_ptr<video::Encoder> old_encoder;
  std::shared_ptr<video::CaptureSource> old_source;
  {
    std::lock_guard lock(mu_);
    std::lock_guard slock(s->mu);
    if (closed_ || !s->active || s->track != track || s->quality.bitrate != q.bitrate ||
        s->quality.fps != q.fps || s->quality.scale != q.scale || s->native_width != c.old_width ||
        s->native_height != c.old_height) {
      discard(*encoder);
      return Fail(Error::New("stream ownership or geometry changed during preparation"));
    }
    // The hand-over: the old run is told to stop and the new media is in
    // place before anyone else can look, so there is no moment without both.
    old_run = s->owner.Quiesce(s->owner.Snapshot());
    old_encoder = std::exchange(s->encoder, *encoder);
    s->encoder_id = NextMediaSequence();
    old_source = std::exchange(s->source, *source);
    s->native_width = w;
    s->native_height = h;
  }
  if (old_run) DrainRuns(s->owner, {old_run});
  if (old_encoder) registry_.Retire(old_encoder);
  if (old_source) old_source->Stop();
  if (!LaunchStream(s)) {
    {
      std::lock_guard slock(s->mu);
      if (s->encoder == *encoder) s->encoder.reset();
    }
    registry_.Retire(*encoder);
    (*source)->Stop();
    return Fail(Error::New("stream launch rejected during geometry transition"));
  }
  SendEnabled(id, w, h);
  SendQualityApplied(id, q.bitrate, q.fps, q.scale);
  return {};
}

}  // namespace qv::webrtc
