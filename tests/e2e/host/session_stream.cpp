#include "session_stream.h"

#include <cstdlib>

#include "core/format.h"
#include "core/log.h"
#include "rtc/sdp/sdp.h"
#include "video/capture/capture_source.h"
#include "video/contracts/errors.h"
#include "video/h264hw/h264_hw_encoder.h"
#include "video/policy/terminal_error.h"
#include "video/vp8/vp8_encoder.h"
#include "webrtc/codec/dimensions.h"
#include "webrtc/stack_config.h"

namespace qv::e2e {
namespace {

// Fails for good after `after` frames, as a wedged hardware encoder would.
class ScriptedFailure final : public video::BGRAEncoder, public video::DimensionReporter {
 public:
  ScriptedFailure(std::unique_ptr<video::Encoder> inner, int after, video::FrameSize size)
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
  const std::unique_ptr<video::Encoder> inner_;
  const int after_;
  const video::FrameSize size_;
  int n_ = 0;
};

std::int64_t BitrateFor(int width, int height) {
  return std::max<std::int64_t>(1'000'000, std::int64_t{width} * height * 2);
}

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
      .control_reliable =
          [self]() -> std::shared_ptr<webrtc::ControlChannel> {
        auto* peer = self->peer_.load();
        return peer ? peer->dispatch().OpenControlReliable() : nullptr;
      },
      .reporter = nullptr,
      .recovery_encoder =
          [self](std::string_view mime, const video::EncoderConfig& c)
          -> Result<std::shared_ptr<video::Encoder>> {
        rtc::peer::CodecParameters codec;
        codec.mime_type = std::string(mime);
        return self->MakeEncoder(codec, c.width, c.height, false);
      },
      .on_fatal_error = [](Error e) { log::Printf("[E2E] stream fatal: %v", e); }});
  s->stream_->SetSource(source);
  s->stream_->SetQuality({.fps = s->options_.fps, .scale = 1.0, .bitrate = s->options_.bitrate});
  return s;
}

SessionStream::~SessionStream() { Close(); }

void SessionStream::Close() {
  if (stream_) stream_->Close();
}

void SessionStream::Wire(webrtc::Config& cfg) {
  cfg.video.start = [this] { stream_->StartCurrentVideoStream(); };
  cfg.video.stop_for_offer = [this] { return stream_->StopForReoffer(); };
  cfg.video.resume_after_offer = [this](bool stopped) { stream_->ResumeAfterReoffer(stopped); };
  cfg.video.stop = [this](bool close_source) {
    stream_->StopVideoStreamWithCleanup(close_source);
  };
  if (!cfg.prepare_video) {
    cfg.prepare_video = [this](rtc::peer::PeerSurface& pc, const std::string& sdp) {
      return PrepareVideo(pc, sdp);
    };
  }
}

Result<std::shared_ptr<video::Encoder>> SessionStream::MakeEncoder(
    const rtc::peer::CodecParameters& codec, int width, int height, bool scripted) {
  const std::int64_t bitrate =
      options_.bitrate > 0 ? options_.bitrate : BitrateFor(width, height);
  std::unique_ptr<video::Encoder> made;
  if (codec.mime_type == "video/H264") {
    video::EncoderConfig config;
    config.width = width;
    config.height = height;
    config.bitrate = bitrate;
    config.fps = options_.fps;
    config.h264_profile = video::H264Profile(video::kH264ProfileConstrainedBaseline);
    auto e = video::NewH264HWEncoder(config);
    if (!e) return Fail(e.error());
    made = std::move(*e);
  } else {
    auto e = video::NewVP8Encoder(width, height, static_cast<int>(bitrate / 1000), options_.fps);
    if (!e) return Fail(e.error());
    made = std::move(*e);
  }
  if (scripted && options_.fail_encoder_after > 0) {
    made = std::make_unique<ScriptedFailure>(std::move(made), options_.fail_encoder_after,
                                             video::FrameSize{width, height});
  }
  return std::shared_ptr<video::Encoder>(std::move(made));
}

Result<void> SessionStream::PrepareVideo(rtc::peer::PeerSurface& pc,
                                         const std::string& offer_sdp) {
  auto offer = rtc::sdp::Parse(offer_sdp);
  if (!offer) return Fail(offer.error());
  std::shared_ptr<rtc::peer::Transceiver> video;
  // The section that carries the screen already, else the first video one.
  for (const auto& t : pc.GetTransceivers()) {
    if (t->kind() != rtc::peer::MediaKind::kVideo || !t->mid() || t->stopped()) continue;
    if (!video || (t->track() && !video->track())) video = t;
  }
  if (!video) return {};  // no video section: nothing to stream
  std::optional<rtc::peer::CodecParameters> chosen;
  const auto rows = webrtc::SupportedVideoCodecs();
  for (const std::string want : {"H264", "VP8"}) {
    if (!options_.codec.empty() && options_.codec != want) continue;
    for (const auto& section : offer->media) {
      if (section.media != "video" || section.Mid() != video->mid()) continue;
      auto offered = section.Codecs();
      if (!offered) continue;
      for (const auto& c : *offered) {
        if (chosen || !rtc::peer::EqualFold(c.name, want)) continue;
        if (want == "H264" && c.fmtp.value_or("").find("packetization-mode=1") == std::string::npos) continue;
        for (const auto& row : rows) {
          if (!rtc::peer::CodecsMatch(row, c)) continue;
          chosen = rtc::peer::FromSdp(c, rtc::peer::MediaKind::kVideo);
          chosen->feedback = row.feedback;
          break;
        }
      }
    }
    if (chosen) break;
  }
  if (!chosen) return Fail(Error::New("e2e stream: no H.264 or VP8 row in the offer"));
  if (auto r = video->SetCodecPreferences({*chosen}); !r) return Fail(r.error());
  video->SetDirection(rtc::sdp::Direction::kSendOnly);
  {
    std::lock_guard lock(mu_);
    if (mime_ == chosen->mime_type && payload_type_ == chosen->payload_type && video->track()) {
      return {};  // the same codec again: track and encoder stay
    }
    mime_ = chosen->mime_type;
    payload_type_ = chosen->payload_type;
  }
  const auto size = source_->GetResolution();
  const auto dims = webrtc::EncodeDimensions(size.width, size.height, 1.0);
  auto encoder = MakeEncoder(*chosen, dims.width, dims.height, true);
  if (!encoder) return Fail(encoder.error());
  auto track =
      std::make_shared<rtc::peer::StaticSampleTrack>(*chosen, "video-1", "quorvane-screen-1");
  if (auto r = video->SetTrack(track); !r) return Fail(r.error());
  webrtc::PrimaryStream* stream = stream_.get();
  video->sender()->OnRtcp([stream](const rtc::rtcp::Packet& packet) {
    if (std::holds_alternative<rtc::rtcp::Pli>(packet) ||
        std::holds_alternative<rtc::rtcp::Fir>(packet)) {
      stream->RequestKeyframe();
    }
  });
  stream_->SetTrack(track);
  stream_->SetEncoder(*encoder);
  log::Printf("[E2E] video prepared: %s pt=%d %dx%d", chosen->mime_type, chosen->payload_type,
              dims.width, dims.height);
  return {};
}

std::optional<StreamOptions> StreamOptionsFromArgs(int argc, char** argv) {
  std::optional<StreamOptions> o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--stream") {
      if (!o) o.emplace();
    } else if (a == "--codec" || a == "--fps" || a == "--bitrate" || a == "--fail-encoder-after") {
      if (!o) o.emplace();
      if (a == "--codec") o->codec = next;
      if (a == "--fps") o->fps = std::atoi(next);
      if (a == "--bitrate") o->bitrate = std::atoll(next);
      if (a == "--fail-encoder-after") o->fail_encoder_after = std::atoi(next);
      ++i;
    }
  }
  return o;
}

}  // namespace qv::e2e
