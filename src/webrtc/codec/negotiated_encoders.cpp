#include "webrtc/codec/negotiated_encoders.h"

#include "core/format.h"
#include "core/log.h"
#include "rtc/peer/media_engine.h"
#include "video/contracts/errors.h"
#include "video/factory/recovery_disposal.h"
#include "video/policy/session_policy.h"
#include "webrtc/codec/h264_admission.h"
#include "webrtc/codec/h264_guard.h"

namespace qv::webrtc {
namespace {

Clock& ClockOf(const NegotiatedEncoderEnv& env) {
  return env.clock != nullptr ? *env.clock : RealClock();
}

EncoderFactory FactoryOf(const NegotiatedEncoderEnv& env) {
  return env.factory ? env.factory : DefaultEncoderFactory();
}

video::EncoderResult SoftwareH264(const NegotiatedEncoderEnv& env, const video::EncoderConfig& c) {
  return env.software_h264 ? env.software_h264(c) : video::NewH264SoftwareEncoder(c);
}

void CapToCeiling(const NegotiatedEncoderEnv& env, video::EncoderConfig& config) {
  if (env.path_ceiling == nullptr) return;
  const std::int64_t ceiling = env.path_ceiling->load(std::memory_order_acquire);
  if (ceiling > 0 && ceiling < config.bitrate) config.bitrate = ceiling;
}

void Dispose(std::unique_ptr<video::Encoder> encoder,
             std::optional<video::EncoderWallTime> deadline) {
  if (!encoder) return;
  video::DisposeRecoveryCandidate(encoder.get(), deadline);
}

video::EncoderResult CreateH264(const NegotiatedEncoderEnv& env,
                                const rtc::peer::StaticSampleTrack* track, const Context& ctx,
                                const std::string& purpose, const video::EncoderConfig& config) {
  auto cap = H264CapabilityForTrack(track);
  if (!cap) return Fail(cap.error());
  const std::string fmtp = track->codec().fmtp;
  video::H264SessionSnapshot snapshot;
  if (config.h264_policy) snapshot = config.h264_policy->Snapshot();

  const Geometry current{config.width, config.height};
  auto recipes =
      RecipesForCapability(config.h264_profile.name(), std::span(&current, 1), config.fps, *cap);
  if (recipes.empty()) {
    auto [primary, fallbacks] = RecipeForProfile(config.h264_profile.name());
    std::vector<H264Recipe> all{primary};
    all.insert(all.end(), fallbacks.begin(), fallbacks.end());
    for (auto& r : all) {
      if (r.sub_profile == cap->sub_profile ||
          (cap->sub_profile == "baseline" && r.sub_profile == "constrained-baseline")) {
        recipes.push_back(r);
      }
    }
  }
  if (recipes.empty()) {
    return Fail(
        Errorf("no H264 recipe can satisfy negotiated sub-profile %s receiver level %s for "
               "%dx%d at %d fps",
               cap->sub_profile, cap->receiver_max_level, config.width, config.height, config.fps));
  }
  const EncoderFactory factory = FactoryOf(env);
  std::vector<std::string> reasons;
  for (auto recipe : recipes) {
    video::EncoderConfig copy = config;
    copy.h264_profile = video::H264Profile(recipe.profile);
    const auto fitted = platform::FitH264BitrateToLevel(recipe.level_idc, cap->receiver_max_level,
                                                        recipe.profile, config.bitrate);
    copy.h264_level = fitted.level_idc;
    recipe.level_idc = fitted.level_idc;
    copy.bitrate = fitted.bitrate;
    EncoderConstructionTrace trace(ClockOf(env), purpose, "H264",
                                   TraceRecipe{recipe.idc, recipe.constraints}, copy);
    auto started = factory("H264", copy);
    if (!started && Is(started.error(), video::ErrHardwareH264Unavailable())) {
      const Error hw = started.error();
      started = SoftwareH264(env, copy);
      if (!started) {
        trace.End(nullptr, started.error());
        return Fail(Errorf("H264 encoder unavailable for negotiated codec: %w", started.error()));
      }
      log::Printf(
          "[CODEC] H.264 hardware unavailable (%s); using isolated software encoder for the "
          "existing track",
          H264HardwareFailureDetail(hw));
    } else if (!started) {
      trace.End(nullptr, started.error());
      return Fail(Errorf("H264 encoder unavailable for negotiated codec: %w", started.error()));
    }
    std::unique_ptr<video::Encoder> encoder = std::move(*started);
    if (!rtc::peer::EqualFold(encoder->GetMimeType(), "video/H264")) {
      Error err = Errorf("encoder reported mime %s", encoder->GetMimeType());
      trace.End(encoder.get(), err);
      Dispose(std::move(encoder), copy.recovery_deadline);
      reasons.push_back(err.Text());
      continue;
    }
    auto sps = PrepareCandidate(ctx, *encoder, *cap, copy);
    if (!sps) {
      trace.End(encoder.get(), sps.error());
      Dispose(std::move(encoder), copy.recovery_deadline);
      reasons.push_back(sps.error().Text());
      continue;
    }
    if (!H264PolicyCurrent(config.h264_policy, snapshot.revision, snapshot.software_only)) {
      Error err = Error::New("session policy changed during preparation");
      trace.End(encoder.get(), err);
      Dispose(std::move(encoder), copy.recovery_deadline);
      reasons.push_back(err.Text());
      continue;
    }
    trace.End(encoder.get(), std::nullopt);
    return std::unique_ptr<video::Encoder>(
        WrapH264Guard(std::move(encoder), *cap, copy.width, copy.height, copy.fps, *sps));
  }
  return Fail(Errorf("H264 encoder rejected for negotiated %s fmtp %q: %s", "video/H264", fmtp,
                     JoinReasons(reasons)));
}

}  // namespace

Result<video::H264Capability> H264CapabilityForTrack(const rtc::peer::StaticSampleTrack* track) {
  if (track == nullptr) return Fail(Error::New("no negotiated video track"));
  const auto codec = track->codec();
  if (!rtc::peer::EqualFold(codec.mime_type, "video/H264")) {
    return Fail(Errorf("negotiated track is %s, not H264", codec.mime_type));
  }
  auto cap = ParseH264ReceiverCapability(codec.fmtp);
  if (!cap) return Fail(Errorf("parse negotiated H264 fmtp: %w", cap.error()));
  if (!cap->unsupported_extensions.empty()) {
    return Fail(Errorf("unsupported H264 capability extensions %v", cap->unsupported_extensions));
  }
  return cap;
}

video::EncoderResult CreateEncoderForNegotiatedTrackWithPrep(
    const NegotiatedEncoderEnv& env, const rtc::peer::StaticSampleTrack* track, const Context& ctx,
    std::string purpose, video::EncoderConfig config) {
  if (!config.h264_policy) config.h264_policy = env.h264_policy;
  CapToCeiling(env, config);
  if (track == nullptr) return Fail(Error::New("no negotiated video track"));
  const auto codec_params = track->codec();
  const std::string codec = EncoderCodecForMime(codec_params.mime_type);
  if (codec.empty()) {
    return Fail(Errorf("unsupported negotiated video codec %q", codec_params.mime_type));
  }
  if (codec == "H264") return CreateH264(env, track, ctx, purpose, config);

  EncoderConstructionTrace trace(ClockOf(env), purpose, codec, std::nullopt, config);
  auto started = FactoryOf(env)(codec, config);
  if (!started) {
    trace.End(nullptr, started.error());
    return Fail(Errorf("%s encoder unavailable for negotiated codec: %w", codec, started.error()));
  }
  std::unique_ptr<video::Encoder> encoder = std::move(*started);
  if (!encoder) {
    trace.End(nullptr, std::nullopt);
    return Fail(Errorf("%s encoder unavailable for negotiated codec: %s", codec, "no encoder"));
  }
  if (!rtc::peer::EqualFold(encoder->GetMimeType(), codec_params.mime_type)) {
    Error err = Errorf("%s encoder reported mime %s for negotiated codec %s", codec,
                       encoder->GetMimeType(), codec_params.mime_type);
    trace.End(encoder.get(), err);
    Dispose(std::move(encoder), config.recovery_deadline);
    return Fail(err);
  }
  std::string profile;
  if (auto* p = dynamic_cast<video::ProfileReporter*>(encoder.get())) profile = p->GetProfile();
  if (EncoderCanProduce(codec, profile, codec_params)) {
    trace.End(encoder.get(), std::nullopt);
    return encoder;
  }
  Error err = Errorf("%s encoder profile %q is incompatible with negotiated %s fmtp %q", codec,
                     profile, codec_params.mime_type, codec_params.fmtp);
  trace.End(encoder.get(), err);
  Dispose(std::move(encoder), config.recovery_deadline);
  return Fail(err);
}

video::EncoderResult CreateEncoderForNegotiatedTrack(const NegotiatedEncoderEnv& env,
                                                     const rtc::peer::StaticSampleTrack* track,
                                                     video::EncoderConfig config) {
  return CreateEncoderForNegotiatedTrackWithPrep(env, track, Context::Background(), "unspecified",
                                                 std::move(config));
}

video::EncoderResult CreateEncoderForNegotiatedTrackWithStartup(
    const NegotiatedEncoderEnv& env, const rtc::peer::StaticSampleTrack* track, const Context& ctx,
    std::optional<video::EncoderWallTime> startup_deadline, video::EncoderConfig config,
    std::optional<video::EncoderWallTime> recovery_deadline) {
  config.startup_context = ctx;
  config.startup_deadline = startup_deadline;
  config.recovery_deadline = recovery_deadline;
  return CreateEncoderForNegotiatedTrackWithPrep(env, track, ctx, "primary_recovery",
                                                 std::move(config));
}

video::EncoderResult BestEncoder(const NegotiatedEncoderEnv& env, video::EncoderConfig config) {
  CapToCeiling(env, config);
  if (env.software_only) {
    const EncoderFactory sw = SoftwareOnlyEncoderFactory();
    if (auto h264 = SoftwareH264(env, config)) return h264;
    return sw("VP8", config);
  }
  return video::NewBestEncoder(config);
}

}  // namespace qv::webrtc
