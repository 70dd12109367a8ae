// The H.264 encoder over the native compression session (x264 here): BGRA
// and RGBA frames in, Annex B out with SPS and PPS before every keyframe.
//
// Besides the Encoder contract it can be prepared (PrepareH264): it primes a
// session with black frames until the session emits a real SPS, checks that
// SPS against the requested profile and level, replaces the session by a
// fresh one and then withholds output until the first real IDR carries
// exactly the primed SPS. Codec negotiation relies on that: the SPS it
// advertises is the SPS the viewer's decoder will see.
//
// States: Unprepared -> (Preparing) -> Pending -> Verified, or Failed (every
// later encode answers ErrH264PreparationFailed until Close). One owner calls
// Encode, EncodeBGRA and PrepareH264; ForceKeyframe and SetBitrate may come
// from another task; Close overlaps nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "platform/compression/compression_session.h"
#include "video/contracts/encoder.h"
#include "video/h264/sps.h"
#include "video/h264hw/hw_encoder_env.h"

namespace qv::video {

class EncoderTelemetry;

// "H.264 encoder preparation failed; encoder must be recreated"
const Error& ErrH264PreparationFailed();

// The backend name the H.264 session reports when it can tell hardware from
// software.
inline constexpr std::string_view kH264BackendName = "VideoToolbox-H264";

// A requested profile after normalisation ("high", "main", "baseline",
// "constrained-baseline"; anything else, the empty text and other cases
// included, becomes "high") and the session's profile kind for it.
struct H264ProfileChoice {
  H264Profile profile;
  int kind = platform::kProfileKindHigh;
};
H264ProfileChoice NormalizeH264Profile(const H264Profile& requested);

// Whether a primed SPS is what `requested` asked for: the SPS's sub-profile
// must be one the request accepts ("baseline" also accepts
// constrained-baseline; "high" and the empty request accept high only).
bool H264SPSMatchesRequested(const SPSProfileLevel& sps, const H264Profile& requested);

class H264HWEncoder final : public VersionedBGRAEncoder,
                            public DimensionReporter,
                            public LiveBitrateCapable,
                            public PreparedH264Encoder,
                            public H264PrepareReporter,
                            public SPSReporter,
                            public EncoderBackendReporter,
                            public ProfileReporter {
 public:
  ~H264HWEncoder() override;
  H264HWEncoder(const H264HWEncoder&) = delete;
  H264HWEncoder& operator=(const H264HWEncoder&) = delete;

  // Encoder:
  void Close() override;
  // Rows 4 × width bytes apart; a pixel buffer shorter than 4 × width ×
  // height fails with ErrImageSizeMismatch.
  Result<EncodedFrame> Encode(const RGBAImage& frame) override;
  void ForceKeyframe() override;
  std::string GetCodec() const override;
  std::string GetMimeType() const override;
  // Applies to the running session. Values above the native 32-bit range are
  // clamped to it.
  Result<void> SetBitrate(std::int64_t bits_per_second) override;

  // BGRAEncoder: exactly 4 × width × height tightly packed bytes.
  Result<EncodedFrame> EncodeBGRA(std::span<const std::uint8_t> data, int width,
                                  int height) override;
  // VersionedBGRAEncoder: the revision is handed to the session, which may
  // encode its staged frame again instead of converting the same content.
  Result<EncodedFrame> EncodeBGRARevision(std::span<const std::uint8_t> data, int width, int height,
                                          std::uint64_t revision) override;

  // PreparedH264Encoder: the SPS the stream will carry.
  Result<SPSProfileLevel> PrepareH264(const Context& ctx) override;
  // H264PrepareReporter: works after Close.
  H264PrepareStats PrepareH264Stats() const override;
  // SPSReporter: the SPS observed in priming.
  std::optional<SPSProfileLevel> GetSPSProfileLevelID() const override;

  FrameSize ConfiguredDimensions() const override;
  bool CongestionLiveBitrate() const override { return true; }
  // (name, hardware); (empty, false) while the backend is unknown. Keeps its
  // last answer after Close.
  EncoderBackendInfo EncoderBackend() const override;
  // The session's profile-level text; "unknown" after Close.
  std::string GetProfile() const override;

  // The normalised requested profile and the level_idc as given.
  const H264Profile& RequestedProfile() const { return requested_profile_; }
  int RequestedLevel() const { return requested_level_; }

 private:
  friend Result<std::unique_ptr<H264HWEncoder>> NewH264HWEncoder(const EncoderConfig&,
                                                                 const HWEncoderEnv&);
  H264HWEncoder(std::unique_ptr<platform::CompressionSession> session, int width, int height,
                H264Profile requested_profile, int requested_level);

  Result<EncodedFrame> Finish(int rc, platform::SessionOutput out, const char* failure);
  Result<EncodedFrame> GatePreparedOutput(EncodedFrame frame);
  Result<EncodedFrame> PrimeEncode(std::span<const std::uint8_t> bgra);
  void RefreshBackend();
  Error FailPrepare(Error err);

  std::unique_ptr<platform::CompressionSession> encoder_;  // null after Close
  int width_;
  int height_;
  std::shared_ptr<EncoderTelemetry> telemetry_;  // null after Close
  std::string backend_name_;
  std::string backend_status_;
  H264Profile requested_profile_;
  int requested_level_;
  bool prepared_ = false;
  bool prepare_failed_ = false;
  bool has_streamed_ = false;
  bool preparing_ = false;
  bool prepare_pending_ = false;
  std::int64_t real_inputs_ = 0;
  SPSProfileLevel sps_;
  bool sps_observed_ = false;
  H264PrepareStats prepare_stats_;
};

// A ready encoder for the configuration's Width, Height, Bitrate (bits per
// second, passed on as given), FPS, H264Profile and H264Level. The session
// policy, start-up context and deadlines are the callers' business (the
// preferred constructor of the factory honours the policy). Fails with "H.264
// hardware encoding not available", "invalid H.264 geometry %dx%d", "H.264
// geometry %dx%d must have even dimensions" or "failed to create H.264
// encoder".
Result<std::unique_ptr<H264HWEncoder>> NewH264HWEncoder(const EncoderConfig& config);
Result<std::unique_ptr<H264HWEncoder>> NewH264HWEncoder(const EncoderConfig& config,
                                                        const HWEncoderEnv& env);

// Whether a 1920 × 1080 H.264 encoder can be opened; probes every call.
bool H264HWAvailable();

}  // namespace qv::video
