#include "video/h265hw/h265_hw_encoder.h"

#include <utility>
#include <vector>

#include "core/format.h"
#include "video/contracts/errors.h"
#include "video/contracts/keyframe_policy.h"
#include "video/policy/terminal_error.h"
#include "video/telemetry/pipeline_telemetry.h"

namespace qv::video {
namespace {

const char* kHardware = "hardware";
const char* kUnknown = "unknown";

}  // namespace

bool HEVCHWAvailable() { return platform::HEVCEncoderAvailable(); }

Result<std::unique_ptr<H265HWEncoder>> NewH265HWEncoder(const EncoderConfig& config) {
  return NewH265HWEncoder(config, HWEncoderEnv{});
}

Result<std::unique_ptr<H265HWEncoder>> NewH265HWEncoder(const EncoderConfig& config,
                                                        const HWEncoderEnv& given_env) {
  const HWEncoderEnv env = ResolveHWEncoderEnv(given_env, platform::SessionCodec::kHEVC);
  LogHWEncodersOnce();
  if (!env.available()) return Fail(Error::New("HEVC hardware encoding not available"));
  platform::SessionConfig session_config;
  session_config.codec = platform::SessionCodec::kHEVC;
  session_config.width = config.width;
  session_config.height = config.height;
  session_config.bitrate = NativeInt(config.bitrate);
  session_config.fps = config.fps;
  session_config.keyframe_interval = KeyframeIntervalFrames(config.fps);
  auto session = env.open_session(session_config);
  if (!session || *session == nullptr) {
    return Fail(Error::New("failed to create HEVC hardware encoder"));
  }
  std::unique_ptr<H265HWEncoder> enc(
      new H265HWEncoder(std::move(*session), config.width, config.height));
  enc->telemetry_ = env.telemetry->RegisterEncoder(kCodecH265, enc->backend_status_, config.width,
                                                   config.height, config.fps);
  enc->telemetry_->SetUnsupportedMetrics(
      {"submissions", "gpuConversions", "gpuFailures", "cpuBgraConversions", "cpuRgbaConversions"});
  return enc;
}

H265HWEncoder::H265HWEncoder(std::unique_ptr<platform::CompressionSession> session, int width,
                             int height)
    : encoder_(std::move(session)), width_(width), height_(height) {
  const int hw = encoder_->UsingHardware();
  if (hw == 1 || hw == 0) {
    backend_name_ = std::string(kH265BackendName);
    backend_status_ = hw == 1 ? kHardware : "software";
  } else {
    backend_status_ = kUnknown;
  }
}

H265HWEncoder::~H265HWEncoder() { Close(); }

void H265HWEncoder::Close() {
  if (telemetry_) {
    telemetry_->Release();
    telemetry_.reset();
  }
  encoder_.reset();
}

Result<EncodedFrame> H265HWEncoder::Encode(const RGBAImage& frame) {
  if (auto ok = CheckFrameSize({width_, height_}, {frame.width, frame.height}); !ok) {
    return Fail(ok.error());
  }
  // A padded or short image cannot be a tight BGRA frame; refuse it before
  // the per-pixel swap, which would otherwise run past a ragged end.
  const auto need = FrameBytes(width_, height_);
  if (!need || static_cast<std::int64_t>(frame.pix.size()) != *need) {
    if (!encoder_) return Fail(Error::New("HEVC encoder not initialized"));
    return Fail(Error::New("invalid BGRA data size"));
  }
  std::vector<std::uint8_t> bgra(frame.pix.size());
  for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
    bgra[i] = frame.pix[i + 2];
    bgra[i + 1] = frame.pix[i + 1];
    bgra[i + 2] = frame.pix[i];
    bgra[i + 3] = frame.pix[i + 3];
  }
  return EncodeBGRA(bgra, width_, height_);
}

Result<EncodedFrame> H265HWEncoder::EncodeBGRA(std::span<const std::uint8_t> data, int width,
                                               int height) {
  if (!encoder_) return Fail(Error::New("HEVC encoder not initialized"));
  if (auto ok = CheckFrameSize({width_, height_}, {width, height}); !ok) return Fail(ok.error());
  const auto need = FrameBytes(width, height);
  if (!need || static_cast<std::int64_t>(data.size()) != *need) {
    return Fail(Error::New("invalid BGRA data size"));
  }
  // Terminal is sticky: the session is not touched again.
  if (terminal_err_) return Fail(*terminal_err_);

  telemetry_->IncCall();
  telemetry_->IncBGRAInput();
  telemetry_->IncEncodeAttempt();
  const int before = encoder_->FailedFrames();
  platform::SessionOutput out;
  const int result = encoder_->EncodeBGRA(data, &out);
  const int after = encoder_->FailedFrames();
  const int status = encoder_->LastStatus();

  if (result == 0 && after <= before) {
    if (out.data.empty()) return EncodedFrame{};
    consecutive_failures_ = 0;
    telemetry_->IncEncodeSuccess();
    telemetry_->AddOutput(static_cast<std::int64_t>(out.data.size()), out.keyframe);
    return EncodedFrame{std::vector<std::uint8_t>(out.data.begin(), out.data.end()), out.keyframe};
  }

  ++consecutive_failures_;
  if (status == platform::kSessionInvalidSession ||
      consecutive_failures_ >= kH265TerminalFailures) {
    terminal_err_ = NewH265TerminalError(Errorf("VideoToolbox HEVC status %d", status), 0);
  }
  telemetry_->IncEncodeFailure();
  telemetry_->IncError();
  if (terminal_err_) return Fail(*terminal_err_);
  // The frame was lost inside the session: no output, and not an error yet.
  if (result == 0) return EncodedFrame{};
  return Fail(Error::New("HEVC BGRA encoding failed"));
}

FrameSize H265HWEncoder::ConfiguredDimensions() const { return {width_, height_}; }

std::string H265HWEncoder::GetCodec() const { return std::string(kCodecH265); }
std::string H265HWEncoder::GetMimeType() const { return std::string(kMimeTypeH265); }

std::string H265HWEncoder::GetProfile() const {
  return encoder_ ? encoder_->Profile() : std::string(kUnknown);
}

Result<void> H265HWEncoder::SetBitrate(std::int64_t bits_per_second) {
  if (!encoder_) return Fail(Error::New("encoder not initialized"));
  if (encoder_->SetBitrate(NativeInt(bits_per_second)) != 0) {
    return Fail(Error::New("failed to set bitrate"));
  }
  return {};
}

void H265HWEncoder::ForceKeyframe() {
  if (encoder_) encoder_->ForceKeyframe();
}

EncoderBackendInfo H265HWEncoder::EncoderBackend() const {
  if (backend_status_.empty()) return {};
  return {backend_name_, backend_status_ == kHardware};
}

}  // namespace qv::video
