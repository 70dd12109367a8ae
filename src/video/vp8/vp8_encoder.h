// The software VP8 encoder of last resort, over libvpx: the factory falls
// back to it when no hardware encoder can be built, and codec negotiation
// builds it when VP8 is negotiated. Takes RGBA or BGRA frames; one compressed frame
// per call. One owner calls it (see video/contracts/encoder.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "video/contracts/encoder.h"
#include "video/telemetry/pipeline_telemetry.h"

namespace qv::video {

namespace vp8native {
struct Context;
}  // namespace vp8native

class VP8Encoder final : public VersionedBGRAEncoder,
                         public DimensionReporter,
                         public LiveBitrateCapable,
                         public TargetBitrateReporter,
                         public RefinementReporter {
 public:
  ~VP8Encoder() override;
  VP8Encoder(const VP8Encoder&) = delete;
  VP8Encoder& operator=(const VP8Encoder&) = delete;

  // Encoder:
  void Close() override;
  Result<EncodedFrame> Encode(const RGBAImage& frame) override;
  void ForceKeyframe() override;
  std::string GetCodec() const override;
  std::string GetMimeType() const override;
  Result<void> SetBitrate(std::int64_t bits_per_second) override;

  // BGRAEncoder: the capture's bytes without an RGBA copy.
  Result<EncodedFrame> EncodeBGRA(std::span<const std::uint8_t> data, int width,
                                  int height) override;
  // VersionedBGRAEncoder: the revision the frame before was converted from
  // is encoded again without converting or comparing it (a refinement of a
  // still screen, at the frame rate for a while after every change).
  // Revision 0 (unknown) is always converted.
  Result<EncodedFrame> EncodeBGRARevision(std::span<const std::uint8_t> data, int width, int height,
                                          std::uint64_t revision) override;

  // DimensionReporter:
  FrameSize ConfiguredDimensions() const override;
  // LiveBitrateCapable:
  bool CongestionLiveBitrate() const override { return true; }
  // TargetBitrateReporter:
  int TargetBitrateKbps() const override;
  // RefinementReporter: false once every macroblock libvpx would look at in
  // the held revision was coded at the finest quantizer, so a refinement
  // would come out all skipped: the viewer would decode a frame that shows
  // nothing new.
  bool RefinementPending(std::uint64_t revision) const override;

 private:
  enum class Input { kRGBA, kBGRA, kHeld };
  Result<EncodedFrame> EncodeWith(Input input, std::span<const std::uint8_t> data, int width,
                                  int height);

  friend Result<std::unique_ptr<VP8Encoder>> NewVP8Encoder(int, int, int, int, TelemetryRegistry&);
  VP8Encoder(vp8native::Context* encoder, int width, int height,
             std::shared_ptr<EncoderTelemetry> telemetry);

  vp8native::Context* encoder_;  // null after Close
  int width_;
  int height_;
  std::shared_ptr<EncoderTelemetry> telemetry_;  // null after Close
  std::uint64_t held_revision_ = 0;              // the revision in the native frame; 0: none known
};

// A ready encoder of `width` × `height` at `kbps` and `fps`, with the
// keyframe interval and intra cap of the process's keyframe policy; fails
// with "failed to create VP8 encoder". Registers its telemetry in `registry`.
Result<std::unique_ptr<VP8Encoder>> NewVP8Encoder(int width, int height, int kbps, int fps,
                                                  TelemetryRegistry& registry);
Result<std::unique_ptr<VP8Encoder>> NewVP8Encoder(int width, int height, int kbps, int fps);

}  // namespace qv::video
