#include "video/vp8/vp8_encoder.h"

#include <limits>
#include <utility>
#include <vector>

#include "core/log.h"
#include "video/contracts/errors.h"
#include "video/contracts/keyframe_policy.h"
#include "video/vp8/vp8_native.h"

namespace qv::video {

Result<std::unique_ptr<VP8Encoder>> NewVP8Encoder(int width, int height, int kbps, int fps,
                                                  TelemetryRegistry& registry) {
  const int interval = KeyframeIntervalFrames(fps);
  const int cap = VP8MaxIntraBitratePct(fps);
  vp8native::Context* ctx = vp8native::Create(width, height, kbps, fps, interval, cap);
  if (ctx == nullptr) return Fail(Error::New("failed to create VP8 encoder"));
  log::Printf("[KEYFRAME] encoder=vp8 intervalFrames=%d maxIntraPct=%d bufferMs=%d/%d/%d", interval,
              cap, kVP8BufferInitialMs, kVP8BufferOptimalMs, kVP8BufferMs);
  auto telemetry = registry.RegisterEncoder(kCodecVP8, "software", width, height, fps);
  telemetry->SetInputPath("rgba", false);
  return std::unique_ptr<VP8Encoder>(new VP8Encoder(ctx, width, height, std::move(telemetry)));
}

Result<std::unique_ptr<VP8Encoder>> NewVP8Encoder(int width, int height, int kbps, int fps) {
  return NewVP8Encoder(width, height, kbps, fps, TelemetryRegistry::Process());
}

VP8Encoder::VP8Encoder(vp8native::Context* encoder, int width, int height,
                       std::shared_ptr<EncoderTelemetry> telemetry)
    : encoder_(encoder), width_(width), height_(height), telemetry_(std::move(telemetry)) {}

VP8Encoder::~VP8Encoder() { Close(); }

void VP8Encoder::Close() {
  if (encoder_ != nullptr) {
    vp8native::Destroy(encoder_);
    encoder_ = nullptr;
  }
  if (telemetry_) {
    telemetry_->Release();
    telemetry_.reset();
  }
}

Result<EncodedFrame> VP8Encoder::Encode(const RGBAImage& frame) {
  held_revision_ = 0;
  return EncodeWith(Input::kRGBA, frame.pix, frame.width, frame.height);
}

Result<EncodedFrame> VP8Encoder::EncodeBGRA(std::span<const std::uint8_t> data, int width,
                                            int height) {
  held_revision_ = 0;
  return EncodeWith(Input::kBGRA, data, width, height);
}

Result<EncodedFrame> VP8Encoder::EncodeBGRARevision(std::span<const std::uint8_t> data, int width,
                                                    int height, std::uint64_t revision) {
  if (revision != 0 && revision == held_revision_) {
    return EncodeWith(Input::kHeld, data, width, height);
  }
  held_revision_ = 0;
  auto out = EncodeWith(Input::kBGRA, data, width, height);
  if (out) held_revision_ = revision;
  return out;
}

Result<EncodedFrame> VP8Encoder::EncodeWith(Input input, std::span<const std::uint8_t> data,
                                            int width, int height) {
  if (width != width_ || height != height_) {
    if (telemetry_) telemetry_->IncError();
    return Fail(ErrImageSizeMismatch());
  }
  if (encoder_ == nullptr) return Fail(Error::New("encoder not initialized"));
  // The native side reads 4 × width × height bytes; a short buffer is refused
  // rather than read past.
  auto need = FrameBytes(width_, height_);
  if (!need || static_cast<std::int64_t>(data.size()) < *need) {
    if (telemetry_) telemetry_->IncError();
    return Fail(ErrImageSizeMismatch());
  }
  telemetry_->IncCall();
  if (input == Input::kRGBA) {
    telemetry_->IncRGBAInput();
  } else {
    telemetry_->IncBGRAInput();
  }
  telemetry_->IncEncodeAttempt();
  EncodedFrame out;
  int rc = -1;
  switch (input) {
    case Input::kRGBA:
      rc = vp8native::Encode(encoder_, data, &out.data, &out.keyframe);
      break;
    case Input::kBGRA:
      rc = vp8native::EncodeBGRA(encoder_, data, &out.data, &out.keyframe);
      break;
    case Input::kHeld:
      rc = vp8native::EncodeHeld(encoder_, &out.data, &out.keyframe);
      break;
  }
  if (rc != 0) {
    telemetry_->IncEncodeFailure();
    telemetry_->IncError();
    return Fail(Error::New("VP8 encoding failed"));
  }
  telemetry_->IncEncodeSuccess();
  if (out.data.empty()) {
    telemetry_->IncNeedMoreInput();
    return EncodedFrame{};
  }
  telemetry_->AddOutput(static_cast<std::int64_t>(out.data.size()), out.keyframe);
  return out;
}

void VP8Encoder::ForceKeyframe() { vp8native::ForceKeyframe(encoder_); }

std::string VP8Encoder::GetCodec() const { return std::string(kCodecVP8); }
std::string VP8Encoder::GetMimeType() const { return std::string(kMimeTypeVP8); }

Result<void> VP8Encoder::SetBitrate(std::int64_t bits_per_second) {
  if (encoder_ == nullptr) return Fail(Error::New("encoder not initialized"));
  std::int64_t kbps = bits_per_second / 1000;
  if (kbps < 100) kbps = 100;
  if (kbps > std::numeric_limits<std::int32_t>::max())
    kbps = std::numeric_limits<std::int32_t>::max();
  if (vp8native::SetBitrate(encoder_, static_cast<int>(kbps)) != 0) {
    return Fail(Error::New("failed to set bitrate"));
  }
  return {};
}

FrameSize VP8Encoder::ConfiguredDimensions() const { return {width_, height_}; }

int VP8Encoder::TargetBitrateKbps() const { return vp8native::TargetBitrate(encoder_); }

bool VP8Encoder::RefinementPending(std::uint64_t revision) const {
  if (encoder_ == nullptr || revision == 0 || revision != held_revision_) return true;
  return !vp8native::HeldFrameSettled(encoder_);
}

}  // namespace qv::video
