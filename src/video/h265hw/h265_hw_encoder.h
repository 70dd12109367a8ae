// The HEVC encoder over the native compression session (x265 here): BGRA and
// RGBA frames in, Annex B out with VPS, SPS and PPS before every keyframe,
// profile Main at the automatic level.
//
// It watches the session's failure counter around every call. An invalid
// session, or the third failing call in a row, raises a sticky
// H265TerminalError (Is(err, ErrTerminalHEVC())): the stream producers retire
// the encoder on it. Only a call that returns output restarts the count.
//
// One owner calls Encode and EncodeBGRA; ForceKeyframe and SetBitrate may
// come from another task; Close overlaps nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"
#include "platform/compression/compression_session.h"
#include "video/contracts/encoder.h"
#include "video/h264hw/hw_encoder_env.h"

namespace qv::video {

class EncoderTelemetry;

inline constexpr std::string_view kH265BackendName = "VideoToolbox-HEVC";

// Failing calls in a row that make the encoder terminal.
inline constexpr int kH265TerminalFailures = 3;

class H265HWEncoder final : public BGRAEncoder,
                            public DimensionReporter,
                            public LiveBitrateCapable,
                            public EncoderBackendReporter,
                            public ProfileReporter {
 public:
  ~H265HWEncoder() override;
  H265HWEncoder(const H265HWEncoder&) = delete;
  H265HWEncoder& operator=(const H265HWEncoder&) = delete;

  // Encoder:
  void Close() override;
  // Swaps red and blue into a BGRA copy and encodes that; pixel data other
  // than exactly 4 × width × height bytes fails with "invalid BGRA data
  // size".
  Result<EncodedFrame> Encode(const RGBAImage& frame) override;
  void ForceKeyframe() override;
  std::string GetCodec() const override;
  std::string GetMimeType() const override;
  // Values above the native 32-bit range are clamped to it.
  Result<void> SetBitrate(std::int64_t bits_per_second) override;

  // BGRAEncoder: exactly 4 × width × height tightly packed bytes.
  Result<EncodedFrame> EncodeBGRA(std::span<const std::uint8_t> data, int width,
                                  int height) override;

  FrameSize ConfiguredDimensions() const override;
  bool CongestionLiveBitrate() const override { return true; }
  EncoderBackendInfo EncoderBackend() const override;
  std::string GetProfile() const override;

  // The terminal error once raised; it survives Close.
  std::optional<Error> TerminalError() const { return terminal_err_; }
  int ConsecutiveFailures() const { return consecutive_failures_; }

 private:
  friend Result<std::unique_ptr<H265HWEncoder>> NewH265HWEncoder(const EncoderConfig&,
                                                                 const HWEncoderEnv&);
  H265HWEncoder(std::unique_ptr<platform::CompressionSession> session, int width, int height);

  std::unique_ptr<platform::CompressionSession> encoder_;  // null after Close
  int width_;
  int height_;
  std::shared_ptr<EncoderTelemetry> telemetry_;  // null after Close
  std::string backend_name_;
  std::string backend_status_;
  std::int64_t consecutive_failures_ = 0;
  std::optional<Error> terminal_err_;
};

// A ready encoder for the configuration's Width, Height, Bitrate and FPS.
// Fails with "HEVC hardware encoding not available" or "failed to create
// HEVC hardware encoder". Sizes are the session's to judge.
Result<std::unique_ptr<H265HWEncoder>> NewH265HWEncoder(const EncoderConfig& config);
Result<std::unique_ptr<H265HWEncoder>> NewH265HWEncoder(const EncoderConfig& config,
                                                        const HWEncoderEnv& env);

// Whether a 1920 × 1080 HEVC encoder can be opened; probes every call. The
// factory asks it before building the HEVC encoder.
bool HEVCHWAvailable();

}  // namespace qv::video
