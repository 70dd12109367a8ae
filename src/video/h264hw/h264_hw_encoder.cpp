#include "video/h264hw/h264_hw_encoder.h"

#include <utility>
#include <vector>

#include "core/format.h"
#include "platform/h264level/level.h"
#include "video/contracts/errors.h"
#include "video/contracts/keyframe_policy.h"
#include "video/telemetry/pipeline_telemetry.h"

namespace qv::video {
namespace {

// Priming frames before giving up on seeing an SPS.
constexpr int kMaxPrimingInputs = 5;

const char* kHardware = "hardware";
const char* kSoftware = "software";
const char* kUnknown = "unknown";

struct Backend {
  std::string name;
  std::string status;
};

Backend BackendFromSession(const platform::CompressionSession* session) {
  const int hw = session == nullptr ? -1 : session->UsingHardware();
  if (hw == 1) return {std::string(kH264BackendName), kHardware};
  if (hw == 0) return {std::string(kH264BackendName), kSoftware};
  return {"", kUnknown};
}

// Clears a flag on every way out of a scope.
class FlagScope {
 public:
  explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~FlagScope() { flag_ = false; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool& flag_;
};

}  // namespace

const Error& ErrH264PreparationFailed() {
  static const Error err =
      Error::New("H.264 encoder preparation failed; encoder must be recreated");
  return err;
}

H264ProfileChoice NormalizeH264Profile(const H264Profile& requested) {
  const std::string& name = requested.name();
  if (name == kH264ProfileMain) return {requested, platform::kProfileKindMain};
  if (name == kH264ProfileBaseline) return {requested, platform::kProfileKindBaseline};
  if (name == kH264ProfileConstrainedBaseline) {
    return {requested, platform::kProfileKindConstrainedBaseline};
  }
  return {H264Profile(kH264ProfileHigh), platform::kProfileKindHigh};
}

bool H264SPSMatchesRequested(const SPSProfileLevel& sps, const H264Profile& requested) {
  const platform::H264SubProfile actual =
      platform::H264SubProfileFrom(sps.profile_idc, sps.constraint_flags);
  if (actual.empty()) return false;
  const std::string& want = requested.name();
  if (want.empty() || want == kH264ProfileHigh) return actual == platform::kH264SubProfileHigh;
  if (want == kH264ProfileMain) return actual == platform::kH264SubProfileMain;
  if (want == kH264ProfileBaseline) {
    return actual == platform::kH264SubProfileBaseline ||
           actual == platform::kH264SubProfileConstrainedBaseline;
  }
  if (want == kH264ProfileConstrainedBaseline)
    return actual == platform::kH264SubProfileConstrainedBaseline;
  return false;
}

bool H264HWAvailable() { return platform::H264EncoderAvailable(); }

Result<std::unique_ptr<H264HWEncoder>> NewH264HWEncoder(const EncoderConfig& config) {
  return NewH264HWEncoder(config, HWEncoderEnv{});
}

Result<std::unique_ptr<H264HWEncoder>> NewH264HWEncoder(const EncoderConfig& config,
                                                        const HWEncoderEnv& given_env) {
  const HWEncoderEnv env = ResolveHWEncoderEnv(given_env, platform::SessionCodec::kH264);
  LogHWEncodersOnce();
  if (!env.available()) return Fail(Error::New("H.264 hardware encoding not available"));
  const int width = config.width;
  const int height = config.height;
  if (width <= 0 || height <= 0) {
    return Fail(Errorf("invalid H.264 geometry %dx%d", width, height));
  }
  if (width % 2 != 0 || height % 2 != 0) {
    return Fail(Errorf("H.264 geometry %dx%d must have even dimensions", width, height));
  }
  const H264ProfileChoice choice = NormalizeH264Profile(config.h264_profile);
  platform::SessionConfig session_config;
  session_config.codec = platform::SessionCodec::kH264;
  session_config.width = width;
  session_config.height = height;
  session_config.bitrate = NativeInt(config.bitrate);
  session_config.fps = config.fps;
  session_config.profile_kind = choice.kind;
  session_config.level_idc = config.h264_level;
  session_config.keyframe_interval = KeyframeIntervalFrames(config.fps);
  auto session = env.open_session(session_config);
  if (!session || *session == nullptr) return Fail(Error::New("failed to create H.264 encoder"));

  std::unique_ptr<H264HWEncoder> enc(
      new H264HWEncoder(std::move(*session), width, height, choice.profile, config.h264_level));
  enc->telemetry_ =
      env.telemetry->RegisterEncoder(kCodecH264, enc->backend_status_, width, height, config.fps);
  enc->telemetry_->SetUnsupportedMetrics({"submissions"});
  return enc;
}

H264HWEncoder::H264HWEncoder(std::unique_ptr<platform::CompressionSession> session, int width,
                             int height, H264Profile requested_profile, int requested_level)
    : encoder_(std::move(session)),
      width_(width),
      height_(height),
      requested_profile_(std::move(requested_profile)),
      requested_level_(requested_level) {
  Backend b = BackendFromSession(encoder_.get());
  backend_name_ = std::move(b.name);
  backend_status_ = std::move(b.status);
}

H264HWEncoder::~H264HWEncoder() { Close(); }

void H264HWEncoder::Close() {
  if (telemetry_) {
    telemetry_->Release();
    telemetry_.reset();
  }
  encoder_.reset();
}

Result<EncodedFrame> H264HWEncoder::Encode(const RGBAImage& frame) {
  if (!encoder_) return Fail(Error::New("H.264 encoder not initialized"));
  if (prepare_failed_) return Fail(ErrH264PreparationFailed());
  if (auto ok = CheckFrameSize({width_, height_}, {frame.width, frame.height}); !ok) {
    return Fail(ok.error());
  }
  // The session reads 4 × width × height bytes; a short image is refused
  // before anything reads past its end.
  const auto need = FrameBytes(width_, height_);
  if (!need || static_cast<std::int64_t>(frame.pix.size()) < *need) {
    return Fail(ErrImageSizeMismatch());
  }
  telemetry_->IncCall();
  telemetry_->IncRGBAInput();
  telemetry_->IncEncodeAttempt();
  platform::SessionOutput out;
  const int rc = encoder_->EncodeRGBA(
      std::span<const std::uint8_t>(frame.pix.data(), static_cast<std::size_t>(*need)), &out);
  return Finish(rc, out, "H.264 encoding failed");
}

Result<EncodedFrame> H264HWEncoder::EncodeBGRA(std::span<const std::uint8_t> data, int width,
                                               int height) {
  return EncodeBGRARevision(data, width, height, 0);
}

Result<EncodedFrame> H264HWEncoder::EncodeBGRARevision(std::span<const std::uint8_t> data,
                                                       int width, int height,
                                                       std::uint64_t revision) {
  if (!encoder_) return Fail(Error::New("H.264 encoder not initialized"));
  if (prepare_failed_) return Fail(ErrH264PreparationFailed());
  if (auto ok = CheckFrameSize({width_, height_}, {width, height}); !ok) return Fail(ok.error());
  const auto need = FrameBytes(width, height);
  if (!need || static_cast<std::int64_t>(data.size()) != *need) {
    return Fail(Error::New("invalid BGRA data size"));
  }
  telemetry_->IncCall();
  telemetry_->IncBGRAInput();
  telemetry_->IncEncodeAttempt();
  platform::SessionOutput out;
  const int rc = encoder_->EncodeBGRARevision(data, revision, &out);
  return Finish(rc, out, "H.264 BGRA encoding failed");
}

Result<EncodedFrame> H264HWEncoder::Finish(int rc, platform::SessionOutput out,
                                           const char* failure) {
  if (rc != 0) {
    telemetry_->IncEncodeFailure();
    telemetry_->IncError();
    return Fail(Error::New(failure));
  }
  // A successful submission outside a preparation means the stream has
  // started, output or not: the SPS can no longer be promised.
  if (!preparing_) has_streamed_ = true;
  if (out.data.empty()) return EncodedFrame{};
  EncodedFrame frame{std::vector<std::uint8_t>(out.data.begin(), out.data.end()), out.keyframe};
  auto gated = GatePreparedOutput(std::move(frame));
  if (!gated) return gated;
  if (!gated->data.empty()) {
    telemetry_->IncEncodeSuccess();
    telemetry_->AddOutput(static_cast<std::int64_t>(gated->data.size()), gated->keyframe);
  }
  return gated;
}

Result<EncodedFrame> H264HWEncoder::GatePreparedOutput(EncodedFrame frame) {
  if (!prepare_pending_ || frame.data.empty()) return frame;
  ++real_inputs_;
  if (!frame.keyframe) {
    // Nothing may reach the viewer before the IDR whose SPS was promised.
    encoder_->ForceKeyframe();
    return EncodedFrame{};
  }
  const std::optional<SPSProfileLevel> found = ParseAnnexBSPS(frame.data);
  prepare_pending_ = false;
  if (!found) {
    prepare_failed_ = true;
    return Fail(Error::New("first real IDR carried no parseable SPS"));
  }
  if (*found != sps_) {
    prepare_failed_ = true;
    return Fail(Errorf("first real IDR SPS %s differs from primed SPS %s", found->ProfileLevelID(),
                       sps_.ProfileLevelID()));
  }
  prepare_stats_.first_real_idr_observed = true;
  prepare_stats_.first_real_idr_input = real_inputs_ - 1;
  prepare_stats_.reset_verified = true;
  frame.keyframe = true;
  return frame;
}

Result<EncodedFrame> H264HWEncoder::PrimeEncode(std::span<const std::uint8_t> bgra) {
  telemetry_->IncCall();
  telemetry_->IncBGRAInput();
  telemetry_->IncEncodeAttempt();
  platform::SessionOutput out;
  if (encoder_->EncodeBGRA(bgra, &out) != 0) {
    telemetry_->IncEncodeFailure();
    telemetry_->IncError();
    return Fail(Error::New("H.264 priming encode failed"));
  }
  if (out.data.empty()) return EncodedFrame{};
  telemetry_->IncEncodeSuccess();
  telemetry_->AddOutput(static_cast<std::int64_t>(out.data.size()), out.keyframe);
  return EncodedFrame{std::vector<std::uint8_t>(out.data.begin(), out.data.end()), out.keyframe};
}

Error H264HWEncoder::FailPrepare(Error err) {
  prepare_failed_ = true;
  return err;
}

Result<SPSProfileLevel> H264HWEncoder::PrepareH264(const Context& ctx) {
  if (!encoder_) return Fail(Error::New("H.264 encoder not initialized or closed"));
  if (has_streamed_) return Fail(Error::New("PrepareH264 rejected after streaming started"));
  if (prepared_) return sps_;
  if (prepare_failed_) {
    return Fail(Error::New("PrepareH264 previously failed; encoder unusable until Close"));
  }
  if (auto err = ctx.Err()) {
    return Fail(FailPrepare(Errorf("prepare cancelled before priming: %w", *err)));
  }
  const auto bytes = FrameBytes(width_, height_);
  if (!bytes) return Fail(FailPrepare(Errorf("invalid H.264 geometry %dx%d", width_, height_)));
  // Opaque black: every byte 0 but the alpha of each pixel.
  std::vector<std::uint8_t> black(static_cast<std::size_t>(*bytes), 0);
  for (std::size_t i = 3; i < black.size(); i += 4) black[i] = 0xff;

  FlagScope preparing(preparing_);
  for (int i = 0; i < kMaxPrimingInputs && !sps_observed_; ++i) {
    if (auto err = ctx.Err()) {
      return Fail(FailPrepare(Errorf("prepare cancelled before priming input %d: %w", i, *err)));
    }
    auto primed = PrimeEncode(black);
    if (!primed) {
      return Fail(FailPrepare(Errorf("prepare priming encode %d: %w", i, primed.error())));
    }
    ++prepare_stats_.priming_inputs;
    if (!primed->data.empty()) {
      ++prepare_stats_.priming_outputs;
      prepare_stats_.priming_bytes += static_cast<std::int64_t>(primed->data.size());
      if (auto found = ParseAnnexBSPS(primed->data)) {
        sps_ = *found;
        sps_observed_ = true;
      }
    }
  }
  if (!sps_observed_) {
    return Fail(FailPrepare(Error::New("prepare observed no actual SPS in priming output")));
  }
  if (!H264SPSMatchesRequested(sps_, requested_profile_)) {
    return Fail(FailPrepare(Errorf("prepared SPS profile %s does not match requested %s",
                                   sps_.ProfileLevelID(), requested_profile_.name())));
  }
  if (requested_level_ > 0 && sps_.level_idc > requested_level_) {
    return Fail(FailPrepare(Errorf("prepared SPS level %d exceeds requested level %d",
                                   sps_.level_idc, requested_level_)));
  }
  if (width_ <= 0 || height_ <= 0 || width_ % 2 != 0 || height_ % 2 != 0) {
    return Fail(FailPrepare(Errorf("invalid H.264 geometry %dx%d", width_, height_)));
  }
  if (auto err = ctx.Err()) {
    return Fail(FailPrepare(Errorf("prepare cancelled before native reset: %w", *err)));
  }
  if (auto reset = encoder_->Reset(); !reset) {
    const std::string& text = reset.error().Text();
    return Fail(FailPrepare(Error::New(text.empty() ? "H.264 native reset failed" : text)));
  }
  prepared_ = true;
  prepare_pending_ = true;
  prepare_stats_.prepared = true;
  prepare_stats_.pending_first_real_idr = true;
  prepare_stats_.reset_verified = false;
  prepare_stats_.sps_observed = true;
  prepare_stats_.sps = sps_;
  // The fresh session may run on another encoder than the primed one.
  RefreshBackend();
  return sps_;
}

void H264HWEncoder::RefreshBackend() {
  Backend b = BackendFromSession(encoder_.get());
  backend_name_ = std::move(b.name);
  backend_status_ = std::move(b.status);
  if (telemetry_) telemetry_->SetHardware(backend_status_);
}

H264PrepareStats H264HWEncoder::PrepareH264Stats() const {
  H264PrepareStats stats = prepare_stats_;
  stats.prepared = prepared_;
  stats.pending_first_real_idr = prepare_pending_;
  if (sps_observed_) {
    stats.sps_observed = true;
    stats.sps = sps_;
  }
  return stats;
}

std::optional<SPSProfileLevel> H264HWEncoder::GetSPSProfileLevelID() const {
  if (!sps_observed_) return std::nullopt;
  return sps_;
}

FrameSize H264HWEncoder::ConfiguredDimensions() const { return {width_, height_}; }

std::string H264HWEncoder::GetCodec() const { return std::string(kCodecH264); }
std::string H264HWEncoder::GetMimeType() const { return std::string(kMimeTypeH264); }

std::string H264HWEncoder::GetProfile() const {
  return encoder_ ? encoder_->Profile() : std::string(kUnknown);
}

Result<void> H264HWEncoder::SetBitrate(std::int64_t bits_per_second) {
  if (!encoder_) return Fail(Error::New("encoder not initialized"));
  if (encoder_->SetBitrate(NativeInt(bits_per_second)) != 0) {
    return Fail(Error::New("failed to set bitrate"));
  }
  return {};
}

void H264HWEncoder::ForceKeyframe() {
  if (encoder_) encoder_->ForceKeyframe();
}

EncoderBackendInfo H264HWEncoder::EncoderBackend() const {
  if (backend_status_.empty()) return {};
  return {backend_name_, backend_status_ == kHardware};
}

}  // namespace qv::video
