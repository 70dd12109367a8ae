#include "webrtc/codec/answer.h"

#include "core/format.h"
#include "core/log.h"
#include "webrtc/codec/dimensions.h"
#include "webrtc/stack_config.h"

namespace qv::webrtc {
namespace {

// The peer's video transceiver: the one that sends, else the one the
// applied offer associated with its video section (made to receive only),
// which then becomes send-only.
std::shared_ptr<rtc::peer::Transceiver> VideoTransceiver(rtc::peer::PeerSurface& pc) {
  std::shared_ptr<rtc::peer::Transceiver> associated;
  for (const auto& t : pc.GetTransceivers()) {
    if (t->kind() != rtc::peer::MediaKind::kVideo || t->stopped()) continue;
    const auto d = t->direction();
    if (d == rtc::sdp::Direction::kSendOnly || d == rtc::sdp::Direction::kSendRecv) return t;
    if (!associated && t->mid()) associated = t;
  }
  return associated;
}

}  // namespace

VideoAnswerer::VideoAnswerer(VideoAnswererConfig config)
    : cfg_(std::move(config)), clock_(cfg_.clock ? *cfg_.clock : RealClock()) {}

VideoAnswerer::~VideoAnswerer() { Close(); }

void VideoAnswerer::SetQuality(StreamQuality quality) {
  std::lock_guard lock(mu_);
  quality_ = quality;
}
void VideoAnswerer::SetNativeSize(int width, int height) {
  std::lock_guard lock(mu_);
  native_width_ = width;
  native_height_ = height;
}
void VideoAnswerer::SetActiveMonitor(int id) {
  std::lock_guard lock(mu_);
  active_monitor_ = id;
}
void VideoAnswerer::SetMonitors(std::vector<video::MonitorInfo> monitors) {
  std::lock_guard lock(mu_);
  monitors_ = std::move(monitors);
}

std::optional<InstalledVideo> VideoAnswerer::Installed() const {
  std::lock_guard lock(mu_);
  return installed_;
}

std::uint64_t VideoAnswerer::encoder_epoch() const {
  std::lock_guard lock(mu_);
  return encoder_epoch_;
}

Result<void> VideoAnswerer::Prepare(rtc::peer::PeerSurface& pc, const std::string& offer_sdp) {
  Outcome out = PrepareVideoForAnswer(pc, offer_sdp);
  if (out.error) return Fail(*out.error);
  return {};
}

VideoAnswerer::Outcome VideoAnswerer::PrepareVideoForAnswer(rtc::peer::PeerSurface& pc,
                                                            std::string_view offer_sdp) {
  Outcome out;
  const auto offered = ParseVideoCodecsFromSDP(offer_sdp);
  if (offered.empty()) {
    out.error = Error::New("failed to select video codec: offer has no usable video codecs");
    return out;
  }
  const bool disabled = cfg_.hint_disabled ? cfg_.hint_disabled() : DecodeHintDisabled();
  std::optional<DecodeHint> hint = hints_.Resolve(offer_sdp, disabled);

  SelectionRequest request;
  std::vector<video::MonitorInfo> monitors;
  int active = 0;
  double scale = 1;
  {
    std::lock_guard lock(mu_);
    const auto size = EncodeDimensions(native_width_, native_height_, quality_.scale);
    request.config.width = size.width;
    request.config.height = size.height;
    request.config.bitrate = quality_.bitrate;
    request.config.fps = quality_.fps;
    request.config.h264_policy = cfg_.h264_policy;
    monitors = monitors_;
    active = active_monitor_;
    scale = quality_.scale;
  }
  // Outside the lock: the stream's owner takes its own locks.
  if (Installed() && cfg_.stop_stream) out.stopped_stream = cfg_.stop_stream();
  if (request.config.fps < 1) request.config.fps = 30;

  if (cfg_.enumerate_monitors) {
    auto fresh = cfg_.enumerate_monitors();
    if (!fresh) {
      log::Printf(
          "[CODEC] Warm monitor admission enumeration failed: %v (using %d cached monitors)",
          fresh.error(), monitors.size());
    } else if (!fresh->empty()) {
      monitors = std::move(*fresh);
      std::lock_guard lock(mu_);
      monitors_ = monitors;
    }
  }
  request.offered = offered;
  request.registered = cfg_.registered.empty() ? SupportedVideoCodecs() : cfg_.registered;
  request.factory = cfg_.factory ? cfg_.factory : DefaultEncoderFactory();
  request.warm = WarmMonitorGeometries(monitors, active, scale);
  request.level_fps = request.config.fps;
  request.hint = std::move(hint);

  SelectionEnv env = cfg_.selection;
  if (env.clock == nullptr) env.clock = &clock_;
  auto selected = SelectVideoCodecWithHint(request, env);
  if (!selected) {
    out.error = Errorf("failed to select video codec: %w", selected.error());
    return out;
  }
  if (out.stopped_stream && cfg_.wait_stream) cfg_.wait_stream();

  const std::string codec = selected->codec;
  std::string profile;
  if (auto* p = dynamic_cast<const video::ProfileReporter*>(selected->encoder.get())) {
    profile = p->GetProfile();
  }
  const CodecParameters params = selected->params;
  if (auto ok = Install(pc, std::move(*selected), active); !ok) {
    out.error = ok.error();
    return out;
  }
  log::Printf("[CODEC] Selected %s encoder (profile %q) for offered %s/%d payload %d fmtp %q",
              codec, profile, params.mime_type, params.clock_rate, params.payload_type,
              params.fmtp);
  return out;
}

Result<void> VideoAnswerer::Install(rtc::peer::PeerSurface& pc, SelectedVideoCodec selected,
                                    int monitor_id) {
  std::shared_ptr<video::Encoder> encoder = std::move(selected.encoder);
  auto fail = [&](Error err) -> Result<void> {
    encoder->Close();
    return Fail(std::move(err));
  };
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      encoder->Close();
      return Fail(Error::New("failed to install video track: peer is closed"));
    }
  }
  auto transceiver = VideoTransceiver(pc);
  if (!transceiver || !transceiver->sender()) {
    return fail(Error::New("failed to install video track: video transceiver is unavailable"));
  }
  // The previous preferences and track, to put back if a later step fails.
  const auto previous_prefs = transceiver->CodecPreferences();
  const auto previous_direction = transceiver->direction();
  if (auto ok = transceiver->SetCodecPreferences({selected.params}); !ok) {
    return fail(Errorf("failed to set negotiated video codec preferences: %w", ok.error()));
  }
  CodecParameters capability = selected.params;
  auto track = std::make_shared<rtc::peer::StaticSampleTrack>(
      capability, Sprintf("video-%d", monitor_id), Sprintf("quorvane-screen-%d", monitor_id));
  if (auto ok = transceiver->ReplaceTrack(track); !ok) {
    (void)transceiver->SetCodecPreferences(previous_prefs);
    return fail(Errorf("failed to replace video track: %w", ok.error()));
  }
  if (previous_direction != rtc::sdp::Direction::kSendOnly &&
      previous_direction != rtc::sdp::Direction::kSendRecv) {
    transceiver->SetDirection(rtc::sdp::Direction::kSendOnly);
  }
  std::shared_ptr<video::Encoder> previous;
  {
    std::lock_guard lock(mu_);
    if (installed_) previous = installed_->encoder;
    installed_ = InstalledVideo{selected.codec, selected.params, encoder, track};
    ++encoder_epoch_;
  }
  encode_refresh_epoch_.fetch_add(1);
  keyframe_requests_.fetch_add(1);
  encoder->ForceKeyframe();
  if (previous) {
    if (cfg_.retire_encoder) {
      cfg_.retire_encoder(std::move(previous));
    } else {
      previous->Close();
    }
  }
  return {};
}

void VideoAnswerer::Close() {
  std::shared_ptr<video::Encoder> encoder;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (installed_) encoder = installed_->encoder;
  }
  if (encoder) encoder->Close();
}

}  // namespace qv::webrtc
