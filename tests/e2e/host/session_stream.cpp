#include "session_stream.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "core/format.h"
#include "core/log.h"
#include "platform/permissions/x11_permissions.h"
#include "session_kit.h"
#include "video/capture/capture_source.h"
#include "video/contracts/errors.h"
#include "video/policy/terminal_error.h"
#include "webrtc/codec/dimensions.h"
#include "webrtc/codec/negotiated_encoders.h"

namespace qv::e2e {
namespace {

// Fails for good after `after` frames, as a wedged hardware encoder would.
class ScriptedFailure final : public video::BGRAEncoder, public video::DimensionReporter {
 public:
  ScriptedFailure(std::shared_ptr<video::Encoder> inner, int after, video::FrameSize size)
      : inner_(std::move(inner)), after_(after), size_(size) {}
  void Close() override { inner_->Close(); }
  Result<video::EncodedFrame> Encode(const video::RGBAImage& frame) override {
    if (++n_ > after_) return Failure();
    return inner_->Encode(frame);
  }
  Result<video::EncodedFrame> EncodeBGRA(std::span<const std::uint8_t> data, int width,
                                         int height) override {
    if (++n_ > after_) return Failure();
    auto* bgra = dynamic_cast<video::BGRAEncoder*>(inner_.get());
    if (!bgra) return Fail(Error::New("scripted: not a BGRA encoder"));
    return bgra->EncodeBGRA(data, width, height);
  }
  void ForceKeyframe() override { inner_->ForceKeyframe(); }
  std::string GetCodec() const override { return inner_->GetCodec(); }
  std::string GetMimeType() const override { return inner_->GetMimeType(); }
  Result<void> SetBitrate(std::int64_t bps) override { return inner_->SetBitrate(bps); }
  video::FrameSize ConfiguredDimensions() const override { return size_; }

 private:
  Result<video::EncodedFrame> Failure() {
    log::Print("[E2E] scripted terminal encoder failure");
    const Error cause = Error::New("scripted encoder failure");
    return Fail(GetCodec() == "H264" ? video::NewH264TerminalError(cause, 0)
                                     : video::NewH265TerminalError(cause, 0));
  }
  const std::shared_ptr<video::Encoder> inner_;
  const int after_;
  const video::FrameSize size_;
  int n_ = 0;
};

// The session's services with the viewer's "request_keyframe" served by
// the stream (through the peer's keyframe limiter); everything else goes to
// the services the host had.
class StreamServices final : public ForwardingServices {
 public:
  StreamServices(std::shared_ptr<webrtc::SessionServices> inner, webrtc::PrimaryStream* stream)
      : ForwardingServices(std::move(inner)), stream_(stream) {}
  void RequestKeyframe() override { stream_->RequestKeyframe(); }

 private:
  webrtc::PrimaryStream* const stream_;
};

}  // namespace

Result<std::unique_ptr<SessionStream>> SessionStream::Start(StreamOptions options) {
  std::unique_ptr<SessionStream> s(new SessionStream(std::move(options)));
  video::CaptureConfig capture;
  capture.fps = 60;  // the capture worker looks for changes this often
  capture.monitor = 0;
  std::shared_ptr<video::CaptureSource> source = video::NewCaptureSource(capture);
  const auto size = source->GetResolution();
  if (size.width <= 0 || size.height <= 0) {
    return Fail(Error::New("e2e stream: no capture of $DISPLAY"));
  }
  log::Printf("[E2E] capturing %dx%d", size.width, size.height);
  s->source_ = source;
  SessionStream* self = s.get();
  s->stream_ = std::make_unique<webrtc::PrimaryStream>(webrtc::StreamEnv{
      .clock = nullptr,
      .control_reliable = [self]() -> std::shared_ptr<webrtc::ControlChannel> {
        auto* peer = self->peer_.load();
        return peer ? peer->dispatch().OpenControlReliable() : nullptr;
      },
      .reporter = nullptr,
      .permissions = platform::NewX11Permissions(),
      .recovery_encoder =
          [self](const std::shared_ptr<rtc::peer::StaticSampleTrack>& track,
                 const video::EncoderConfig& c) -> Result<std::shared_ptr<video::Encoder>> {
        // A recovered encoder runs within the path ceiling too.
        video::EncoderConfig capped = c;
        auto* peer = self->peer_.load();
        const std::int64_t ceiling = peer ? peer->PathCeilingBps() : 0;
        if (ceiling > 0 && ceiling < capped.bitrate) capped.bitrate = ceiling;
        auto e = webrtc::CreateEncoderForNegotiatedTrack(webrtc::NegotiatedEncoderEnv{},
                                                         track.get(), capped);
        if (!e) return Fail(e.error());
        return std::shared_ptr<video::Encoder>(std::move(*e));
      },
      .on_fatal_error = [](Error e) { log::Printf("[E2E] stream fatal: %v", e); },
      // The X server came back (a new one on the same $DISPLAY).
      .reopen_source = [capture](int) -> Result<std::shared_ptr<video::CaptureSource>> {
        return std::shared_ptr<video::CaptureSource>(video::NewCaptureSource(capture));
      },
      .stage_stamps = s->options_.stage_stamps,
      .media =
          [self] {
            auto* peer = self->peer_.load();
            return peer ? peer->Media() : webrtc::mediaregistry::PeerMedia{};
          }});
  const webrtc::StreamQuality quality{
      .bitrate = s->options_.bitrate, .fps = s->options_.fps, .scale = 1.0};
  s->stream_->SetSource(source);
  s->stream_->SetQuality(quality);
  // The peer's video hooks stop the stream for a re-offer before the
  // answerer runs; a replaced encoder is retired once no generation uses it.
  webrtc::VideoAnswererConfig config;
  // Every encoder the answerer starts runs within the peer's path ceiling.
  config.factory = [self, inner = webrtc::DefaultEncoderFactory()](std::string_view codec,
                                                                   const video::EncoderConfig& c) {
    video::EncoderConfig capped = c;
    auto* peer = self->peer_.load();
    const std::int64_t ceiling = peer ? peer->PathCeilingBps() : 0;
    if (ceiling > 0 && ceiling < capped.bitrate) capped.bitrate = ceiling;
    return inner(codec, capped);
  };
  config.retire_encoder = [self](std::shared_ptr<video::Encoder> e) {
    self->stream_->RetireEncoder(std::move(e));
  };
  s->answerer_ = std::make_shared<webrtc::VideoAnswerer>(std::move(config));
  s->answerer_->SetNativeSize(size.width, size.height);
  s->answerer_->SetQuality(quality);
  s->answerer_->SetActiveMonitor(0);
  return s;
}

SessionStream::~SessionStream() { Close(); }

void SessionStream::Attach(webrtc::PeerConnection* peer) {
  peer_.store(peer);
  stream_->AttachPacing(peer ? &peer->pacing() : nullptr);
  if (peer && options_.sample_pacing_ms > 0 && !sampler_.joinable()) {
    sampler_ = std::jthread([this, every = std::chrono::milliseconds(options_.sample_pacing_ms)](
                                std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // The pair's round trip reads the peer's statistics: once a second.
      const int rtt_every = std::max(1, static_cast<int>(1000 / every.count()));
      for (int n = 0; !st.stop_requested(); n++) {
        if (cv.wait_for(lock, st, every, [] { return false; }) || st.stop_requested()) break;
        auto* p = peer_.load();
        if (!p) continue;
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        log::Printf(
            "[E2E] pacing t_ms=%d estimate_kbps=%d queue_age_ms=%d", now,
            p->pacing().EstimateBps() / 1000,
            std::chrono::duration_cast<std::chrono::milliseconds>(p->pacing().QueueAge()).count());
        if (n % rtt_every == 0) {
          if (const auto rtt = p->SelectedPairRttMs())
            log::Printf("[E2E] rtt t_ms=%d rtt_ms=%.1f", now, *rtt);
        }
      }
    });
  }
}

void SessionStream::Close() {
  if (sampler_.joinable()) {
    sampler_.request_stop();
    sampler_.join();
  }
  if (stream_) stream_->Close();
  if (answerer_) answerer_->Close();
}

void SessionStream::Wire(webrtc::Config& cfg) {
  cfg.video.start = [this] { stream_->StartCurrentVideoStream(); };
  cfg.video.stop_for_offer = [this] { return stream_->StopForReoffer(); };
  cfg.video.resume_after_offer = [this](bool stopped) { stream_->ResumeAfterReoffer(stopped); };
  cfg.video.stop = [this](bool close_source) { stream_->StopVideoStreamWithCleanup(close_source); };
  cfg.services = std::make_shared<StreamServices>(
      cfg.services ? cfg.services : std::make_shared<webrtc::UnavailableServices>(), stream_.get());
  cfg.prepare_video = [this](rtc::peer::PeerSurface& pc, const std::string& sdp) {
    return PrepareVideo(pc, sdp);
  };
}

Result<void> SessionStream::PrepareVideo(rtc::peer::PeerSurface& pc, const std::string& offer_sdp) {
  if (auto ok = answerer_->Prepare(pc, offer_sdp); !ok) return ok;
  auto installed = answerer_->Installed();
  if (!installed || !installed->track || !installed->encoder) return {};
  std::shared_ptr<video::Encoder> encoder = installed->encoder;
  {
    std::lock_guard lock(mu_);
    if (installed_ == installed->encoder) return {};  // the same selection stays
    installed_ = installed->encoder;
    if (options_.fail_encoder_after > 0 && !std::exchange(scripted_once_, true)) {
      const auto size = source_->GetResolution();
      encoder = std::make_shared<ScriptedFailure>(
          encoder, options_.fail_encoder_after,
          webrtc::EncoderFrameDimensions(encoder.get(), size.width, size.height, 1.0));
    }
  }
  // The viewer's PLI and FIR reach the stream through the peer's RTCP
  // registry and keyframe limiter.
  for (const auto& t : pc.GetTransceivers()) {
    if (t->track() == installed->track) stream_->SetSender(t->sender());
  }
  stream_->SetTrack(installed->track);
  stream_->SetEncoder(encoder);
  log::Printf("[E2E] video prepared: %s pt=%d", installed->params.mime_type,
              installed->params.payload_type);
  return {};
}

std::optional<StreamOptions> StreamOptionsFromArgs(int argc, char** argv) {
  std::optional<StreamOptions> o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--stream") {
      if (!o) o.emplace();
    } else if (a == "--stage-stamps") {
      if (!o) o.emplace();
      o->stage_stamps = true;
    } else if (a == "--fps" || a == "--bitrate" || a == "--fail-encoder-after" ||
               a == "--sample-pacing-ms") {
      if (!o) o.emplace();
      if (a == "--sample-pacing-ms") o->sample_pacing_ms = std::atoi(next);
      if (a == "--fps") o->fps = std::atoi(next);
      if (a == "--bitrate") o->bitrate = std::atoll(next);
      if (a == "--fail-encoder-after") o->fail_encoder_after = std::atoi(next);
      ++i;
    }
  }
  return o;
}

}  // namespace qv::e2e
