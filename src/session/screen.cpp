#include "session/screen.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "core/log.h"
#include "platform/permissions/x11_permissions.h"
#include "video/capture/capture_source.h"
#include "webrtc/codec/dimensions.h"
#include "webrtc/codec/h264_guard.h"
#include "webrtc/codec/negotiated_encoders.h"
#include "webrtc/monitors/monitor_service.h"
#include "webrtc/stream/write_admission.h"

namespace qv::session {

webrtc::EncoderDescription DescribeEncoder(const video::Encoder* encoder) {
  webrtc::EncoderDescription d;
  if (encoder == nullptr) return d;
  d.codec = encoder->GetCodec();
  if (d.codec == "VP8") {
    d.hardware_status = "software";
    d.implementation = "VP8 (software)";
  }
  if (const auto* backend = dynamic_cast<const video::EncoderBackendReporter*>(encoder)) {
    const video::EncoderBackendInfo info = backend->EncoderBackend();
    if (!info.name.empty()) {
      d.implementation = info.name;
      d.hardware_status = info.hardware ? "hardware" : "software";
    }
  }
  if (const auto* profile = dynamic_cast<const video::ProfileReporter*>(encoder)) {
    d.profile = profile->GetProfile();
  }
  return d;
}

std::optional<webrtc::diagnostics::ObservedSPSDiagnostics> ObservedSPS(
    const video::Encoder* encoder) {
  const auto* cache = dynamic_cast<const webrtc::CachedSPSSnapshotter*>(encoder);
  if (cache == nullptr) return std::nullopt;
  const std::optional<webrtc::CachedSPS> cached = cache->SnapshotCachedSPS();
  if (!cached) return std::nullopt;
  return webrtc::diagnostics::ObservedSPSDiagnostics{
      .profile_idc = cached->sps.profile_idc,
      .constraint_flags = cached->sps.constraint_flags,
      .level_idc = cached->sps.level_idc,
      .source = cached->source,
      .receiver_ceiling = cached->receiver_max_level.String(),
      .receiver_ceiling_assumed = cached->receiver_max_level_assumed};
}

namespace {

// The rate the primary monitor's capture looks for changes.
constexpr int kPrimaryCaptureFps = 60;

// The encoder part of an encoder's diagnostics: its description and its
// parameter set.
void DescribeInto(const video::Encoder* encoder, webrtc::diagnostics::EncoderDiagnostics& out) {
  const webrtc::EncoderDescription e = DescribeEncoder(encoder);
  out.available = encoder != nullptr;
  out.codec = e.codec;
  out.implementation = e.implementation;
  out.hardware = e.hardware_status;
  out.profile = e.profile;
  out.sps = ObservedSPS(encoder);
}

void QualityInto(const webrtc::StreamQuality& q, webrtc::diagnostics::EncoderDiagnostics& out) {
  out.bitrate = q.bitrate;
  out.fps = q.fps;
  out.scale = q.scale;
}

// A monitor stream as the snapshot copies it under the stream's lock.
struct MonitorCopy {
  int monitor_id = 0;
  std::uint64_t track_id = 0;
  std::shared_ptr<video::Encoder> encoder;
  webrtc::StreamQuality quality;
  int native_width = 0;
  int native_height = 0;
};

std::vector<MonitorCopy> CopyMonitorStreams(const webrtc::MonitorService& monitors) {
  std::vector<MonitorCopy> out;
  for (const int id : monitors.StreamIds()) {
    const std::shared_ptr<webrtc::MonitorStream> s = monitors.Stream(id);
    if (!s) continue;  // disabled meanwhile
    std::lock_guard lock(s->mu);
    out.push_back(MonitorCopy{.monitor_id = s->monitor_id,
                              .track_id = s->track_id,
                              .encoder = s->encoder,
                              .quality = s->quality,
                              .native_width = s->native_width,
                              .native_height = s->native_height});
  }
  std::sort(out.begin(), out.end(),
            [](const MonitorCopy& a, const MonitorCopy& b) { return a.monitor_id < b.monitor_id; });
  return out;
}

// Whether the primary can skip unchanged frames: a capture that hands out
// BGRA with revisions, an encoder that takes BGRA, at full scale (the
// producer's own path choice); active once a frame was skipped.
webrtc::diagnostics::IdleEligibility IdleEligibilityOf(const video::CaptureSource* source,
                                                       const video::Encoder* encoder, double scale,
                                                       std::int64_t idle_skips) {
  webrtc::diagnostics::IdleEligibility e;
  const bool bgra_source = dynamic_cast<const video::BGRACaptureSource*>(source) != nullptr;
  const bool bgra_encoder = dynamic_cast<const video::BGRAEncoder*>(encoder) != nullptr;
  e.source_revision_available =
      dynamic_cast<const video::VersionedBGRACaptureSource*>(source) != nullptr;
  e.encoder_revision_support = dynamic_cast<const video::VersionedBGRAEncoder*>(encoder) != nullptr;
  // The producer runs a scale outside (0, 1] at 1.
  const double effective = (scale <= 0 || scale > 1) ? 1.0 : scale;
  e.eligible = bgra_source && e.source_revision_available && bgra_encoder && effective >= 1.0;
  e.active = e.eligible && idle_skips > 0;
  return e;
}

std::uint64_t NonNegative(std::int64_t n) { return n > 0 ? static_cast<std::uint64_t>(n) : 0; }

// The primary as the monitor service sees it: every swap goes through the
// screen, which keeps the answerer in step.
class PrimaryForMonitors final : public webrtc::MonitorPrimary {
 public:
  explicit PrimaryForMonitors(Screen& screen) : screen_(screen) {}
  std::shared_ptr<rtc::peer::StaticSampleTrack> Track() override {
    return screen_.stream()->track();
  }
  webrtc::StreamQuality Quality() override { return screen_.stream()->quality(); }
  std::shared_ptr<video::Encoder> Encoder() override { return screen_.stream()->encoder(); }
  Result<webrtc::PrimaryStream::MediaSwap> Swap(
      const rtc::peer::StaticSampleTrack* expected, std::shared_ptr<video::CaptureSource> source,
      int monitor_id, std::shared_ptr<video::Encoder> encoder, webrtc::StreamQuality quality,
      std::shared_ptr<rtc::peer::StaticSampleTrack> new_track) override {
    return screen_.Swap(expected, std::move(source), monitor_id, std::move(encoder), quality,
                        std::move(new_track));
  }

 private:
  Screen& screen_;
};

video::CaptureConfig PrimaryCapture(int monitor) {
  video::CaptureConfig capture;
  capture.fps = kPrimaryCaptureFps;
  capture.monitor = monitor;
  return capture;
}

}  // namespace

Result<std::unique_ptr<Screen>> Screen::New(ScreenOptions options, const PeerLink& link,
                                            std::shared_ptr<video::H264SessionPolicy> policy) {
  std::unique_ptr<Screen> s(new Screen(std::move(options), link));
  Screen* self = s.get();
  const webrtc::StreamQuality quality{
      .bitrate = s->options_.bitrate, .fps = s->options_.fps, .scale = 1.0};
  video::FrameSize size{};
  if (s->options_.negotiate_only) {
    size = *s->options_.negotiate_only;
  } else {
    std::shared_ptr<video::CaptureSource> source = video::NewCaptureSource(PrimaryCapture(0));
    size = source->GetResolution();
    if (size.width <= 0 || size.height <= 0) {
      source->Stop();
      return Fail(Error::New("webrtc: desktop capture: no capture source"));
    }
    log::Printf("Native screen resolution: %dx%d", size.width, size.height);
    s->stream_ = std::make_unique<webrtc::PrimaryStream>(webrtc::StreamEnv{
        .clock = nullptr,
        .control_reliable = [&link] { return link.ControlReliable(); },
        .reporter = nullptr,
        .permissions = platform::NewX11Permissions(),
        .recovery_encoder =
            [&link](const std::shared_ptr<rtc::peer::StaticSampleTrack>& track,
                    const video::EncoderConfig& c) -> Result<std::shared_ptr<video::Encoder>> {
          // A recovered encoder runs within the path ceiling too.
          video::EncoderConfig capped = c;
          capped.bitrate = link.Capped(capped.bitrate);
          auto e = webrtc::CreateEncoderForNegotiatedTrack(webrtc::NegotiatedEncoderEnv{},
                                                           track.get(), capped);
          if (!e) return Fail(e.error());
          return std::shared_ptr<video::Encoder>(std::move(*e));
        },
        .on_fatal_error = [](Error e) { log::Printf("[VIDEO] stream fatal: %v", e); },
        // The X server came back (a new one on the same display).
        .reopen_source = [](int monitor) -> Result<std::shared_ptr<video::CaptureSource>> {
          return std::shared_ptr<video::CaptureSource>(
              video::NewCaptureSource(PrimaryCapture(monitor)));
        },
        .stage_stamps = s->options_.stage_stamps,
        .media = [&link] { return link.Media(); },
        // A revoked session policy ends the stream's writes.
        .write_policy_active = webrtc::WritePolicyActive(policy),
        .client_buffer_ms = [&link]() -> std::uint32_t {
          auto* peer = link.get();
          return peer ? peer->dispatch().ClientBufferMs() : 0;
        }});
    s->stream_->SetSource(source);
    s->stream_->SetQuality(quality);
    s->primary_media_ = std::make_unique<PrimaryForMonitors>(*s);
  }

  webrtc::VideoAnswererConfig config;
  // Every encoder the answerer starts runs within the peer's path ceiling.
  config.factory = [&link, inner = webrtc::DefaultEncoderFactory()](std::string_view codec,
                                                                    const video::EncoderConfig& c) {
    video::EncoderConfig capped = c;
    capped.bitrate = link.Capped(capped.bitrate);
    return inner(codec, capped);
  };
  config.h264_policy = std::move(policy);
  if (s->stream_) {
    config.enumerate_monitors = [] { return video::EnumerateMonitors(); };
    // A re-offer that changes the selection stops the running generation
    // (and waits for it) before the new encoder takes the track.
    config.stop_stream = [self] { return self->stream_->StopForReoffer(); };
    config.retire_encoder = [self](std::shared_ptr<video::Encoder> e) {
      self->stream_->RetireEncoder(std::move(e));
    };
  }
  s->answerer_ = std::make_shared<webrtc::VideoAnswerer>(std::move(config));
  s->answerer_->SetNativeSize(size.width, size.height);
  s->answerer_->SetQuality(quality);
  s->answerer_->SetActiveMonitor(0);
  if (s->stream_) {
    if (auto monitors = video::EnumerateMonitors(); monitors) {
      s->answerer_->SetMonitors(std::move(*monitors));
    }
  }
  return s;
}

Screen::~Screen() { Close(); }

void Screen::Attach(webrtc::PeerConnection* peer) {
  if (stream_) stream_->AttachPacing(peer ? &peer->pacing() : nullptr);
}

void Screen::Close() {
  if (stream_) stream_->Close();
  if (answerer_) answerer_->Close();
}

video::FrameSize Screen::NativeSize() const {
  if (options_.negotiate_only) return *options_.negotiate_only;
  if (monitors_ != nullptr) {
    const auto [w, h] = monitors_->primary_native_size();
    if (w > 0 && h > 0) return {w, h};
  }
  // The capture the stream runs on now (a reopened one after the display
  // came back).
  const auto source = stream_ ? stream_->source() : nullptr;
  return source ? source->GetResolution() : video::FrameSize{};
}

void Screen::ApplyQuality(const webrtc::StreamQuality& quality) {
  answerer_->SetQuality(quality);
  if (stream_) stream_->SetQuality(quality);
}

bool Screen::InstallEncoder(const std::shared_ptr<video::Encoder>& expected,
                            std::shared_ptr<video::Encoder> encoder,
                            const webrtc::StreamQuality& quality) {
  if (!stream_) return false;
  std::lock_guard lock(mu_);
  if (stream_->encoder() != expected) return false;
  ApplyQuality(quality);
  stream_->SetEncoder(std::move(encoder));
  stream_->StartCurrentVideoStream();
  return true;
}

Result<webrtc::PrimaryStream::MediaSwap> Screen::Swap(
    const rtc::peer::StaticSampleTrack* expected, std::shared_ptr<video::CaptureSource> source,
    int monitor_id, std::shared_ptr<video::Encoder> encoder, webrtc::StreamQuality quality,
    std::shared_ptr<rtc::peer::StaticSampleTrack> new_track) {
  const video::FrameSize size = source ? source->GetResolution() : video::FrameSize{};
  auto swapped = stream_->SwapMedia(expected, std::move(source), monitor_id, std::move(encoder),
                                    quality, std::move(new_track));
  if (!swapped) return swapped;
  // The next offer is answered for the monitor the primary now shows.
  answerer_->SetActiveMonitor(monitor_id);
  if (size.width > 0 && size.height > 0) answerer_->SetNativeSize(size.width, size.height);
  answerer_->SetQuality(quality);
  return swapped;
}

Result<void> Screen::PrepareVideo(rtc::peer::PeerSurface& pc, const std::string& offer_sdp) {
  surface_.store(&pc);
  const webrtc::VideoAnswerer::Outcome outcome = answerer_->PrepareVideoForAnswer(pc, offer_sdp);
  if (outcome.stopped_stream) {
    std::lock_guard lock(mu_);
    reoffer_stopped_ = true;
  }
  if (outcome.error) return Fail(*outcome.error);
  if (!stream_) return {};
  auto installed = answerer_->Installed();
  if (!installed || !installed->track || !installed->encoder) return {};
  std::shared_ptr<video::Encoder> encoder = installed->encoder;
  {
    std::lock_guard lock(mu_);
    if (installed_ == installed->encoder) return {};  // the same selection stays
    installed_ = installed->encoder;
  }
  if (options_.wrap_encoder) {
    const auto size = NativeSize();
    encoder = options_.wrap_encoder(
        encoder, webrtc::EncoderFrameDimensions(encoder.get(), size.width, size.height,
                                                stream_->quality().scale));
  }
  // The viewer's PLI and FIR reach the stream through the peer's RTCP
  // registry and keyframe limiter.
  for (const auto& t : pc.GetTransceivers()) {
    if (t->track() != installed->track) continue;
    stream_->SetSender(t->sender());
    if (t->sender()) primary_ssrc_.store(t->sender()->ssrc());
  }
  stream_->SetTrack(installed->track);
  stream_->SetEncoder(encoder);
  log::Printf("[VIDEO] prepared: %s pt=%d", installed->params.mime_type,
              installed->params.payload_type);
  return {};
}

void Screen::StartVideo() {
  if (stream_) stream_->StartCurrentVideoStream();
}

void Screen::ResumeAfterReoffer() {
  bool stopped = false;
  {
    std::lock_guard lock(mu_);
    stopped = std::exchange(reoffer_stopped_, false);
  }
  if (stream_) stream_->ResumeAfterReoffer(stopped);
}

void Screen::StopVideo(bool close_source) {
  if (stream_) stream_->StopVideoStreamWithCleanup(close_source);
}

bool Screen::ForceKeyframe() {
  if (!stream_ || !stream_->encoder()) return false;
  stream_->RequestKeyframe();
  return true;
}

webrtc::EncoderDescription Screen::Encoder() {
  if (stream_) return DescribeEncoder(stream_->encoder().get());
  auto installed = answerer_->Installed();
  return DescribeEncoder(installed ? installed->encoder.get() : nullptr);
}

std::optional<webrtc::TrackCodec> Screen::ScreenTrackCodec() {
  auto installed = answerer_->Installed();
  if (!installed) return std::nullopt;
  return webrtc::TrackCodec{.mime_type = installed->params.mime_type,
                            .fmtp = installed->params.fmtp};
}

std::optional<webrtc::ScreenFigures> Screen::Figures() {
  const video::FrameSize native = NativeSize();
  if (native.width <= 0 || native.height <= 0) return std::nullopt;
  const double scale = stream_ ? stream_->quality().scale : 1.0;
  const auto size = webrtc::EncodeDimensions(native.width, native.height, scale);
  int monitor = stream_ ? stream_->monitor_id() : 0;
  if (monitors_ != nullptr) monitor = monitors_->focused_monitor();
  return webrtc::ScreenFigures{.native_width = native.width,
                               .native_height = native.height,
                               .scale_factor = 1.0,
                               .stream_width = size.width,
                               .stream_height = size.height,
                               .monitor_id = monitor};
}

std::uint32_t Screen::PrimarySsrc() { return primary_ssrc_.load(); }

void Screen::QualityStatusTick() {
  if (quality_tick_) quality_tick_();
}

void Screen::DescribeMedia(webrtc::diagnostics::Diagnostics& d) {
  namespace diagnostics = webrtc::diagnostics;
  const video::FrameSize native = NativeSize();
  d.encoder.native_width = native.width;
  d.encoder.native_height = native.height;
  if (!stream_) {
    // Negotiation only: the encoder of the last answer, which never runs.
    auto installed = answerer_->Installed();
    DescribeInto(installed ? installed->encoder.get() : nullptr, d.encoder);
    return;
  }

  const std::shared_ptr<video::Encoder> encoder = stream_->encoder();
  const std::shared_ptr<video::CaptureSource> source = stream_->source();
  const webrtc::StreamQuality quality = stream_->quality();
  const std::uint64_t primary_track = webrtc::TrackDiagnosticID(stream_->track());
  const int captured = stream_->monitor_id();
  const std::vector<MonitorCopy> monitors =
      monitors_ != nullptr ? CopyMonitorStreams(*monitors_) : std::vector<MonitorCopy>{};

  DescribeInto(encoder.get(), d.encoder);
  QualityInto(quality, d.encoder);
  d.encoder.capture_fps = kPrimaryCaptureFps;

  // The primary's track first, then the monitors' in monitor order; a
  // track shared with one listed already (a monitor on the primary's
  // track) is listed once.
  std::set<std::uint64_t> listed;
  const auto add_track = [&](std::uint64_t track_id, int monitor_id, bool primary,
                             const video::Encoder* e) {
    if (track_id == 0 || !listed.insert(track_id).second) return;
    const webrtc::EncoderDescription desc = DescribeEncoder(e);
    d.tracks.push_back(diagnostics::TrackDiagnostics{
        .track_id = track_id,
        .monitor_id = static_cast<std::uint64_t>(monitor_id),
        .primary = primary,
        .producers = static_cast<int>(stream_->ProducerCount(track_id)),
        .codec = desc.codec,
        .encoder = desc.implementation,
        .hardware = desc.hardware_status});
  };
  add_track(primary_track, captured, true, encoder.get());
  for (const MonitorCopy& m : monitors) add_track(m.track_id, m.monitor_id, false, m.encoder.get());

  // A monitor stream that shares the primary's encoder is the primary's.
  for (const MonitorCopy& m : monitors) {
    if (!m.encoder || m.encoder == encoder) continue;
    diagnostics::EncoderDiagnostics e;
    DescribeInto(m.encoder.get(), e);
    QualityInto(m.quality, e);
    e.native_width = m.native_width;
    e.native_height = m.native_height;
    e.capture_fps = kPrimaryCaptureFps;
    d.monitors.push_back(std::move(e));
  }

  const webrtc::StreamCounters& counters = stream_->counters();
  const webrtc::WriteCounters& writes = stream_->write_counters();
  const webrtc::TrackBindCounts binds = webrtc::ProcessTrackBindCounts();
  diagnostics::ProducerCounters& c = d.counters;
  c.retired_encoders = stream_->registry().RetiredCount() +
                       (monitors_ != nullptr ? monitors_->retired_encoders() : 0);
  c.stale_write_candidates = NonNegative(writes.stale_write_candidates.load());
  c.current_generation_id = stream_->CurrentGeneration();
  const std::int64_t idle_skips = counters.idle_encode_skips.load();
  c.idle_encode_skips = NonNegative(idle_skips);
  c.idle_clock_advances = NonNegative(writes.idle_clock_advances.load());
  c.idle_heartbeat_encodes = NonNegative(counters.idle_heartbeat_encodes.load());
  c.published_revision_changes = NonNegative(counters.published_revision_changes.load());
  c.track_binds = binds.binds;
  c.track_unbinds = binds.unbinds;
  c.idle_eligibility = IdleEligibilityOf(source.get(), encoder.get(), quality.scale, idle_skips);
}

}  // namespace qv::session
