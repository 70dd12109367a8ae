#include "session/screen.h"

#include <utility>

#include "core/log.h"
#include "platform/permissions/x11_permissions.h"
#include "video/capture/capture_source.h"
#include "webrtc/codec/dimensions.h"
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

namespace {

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
  capture.fps = 60;  // the capture worker looks for changes this often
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
    s->source_ = source;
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
  return source_ ? source_->GetResolution() : video::FrameSize{};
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

}  // namespace qv::session
