// The contracts every video encoder fulfils, the optional ones an encoder
// may add, and the request that builds one.
//
// Optional contracts follow the pattern of capture.h: separate small
// interfaces found with dynamic_cast, absent means "carry on without".
//
//   if (auto* dims = dynamic_cast<const DimensionReporter*>(&encoder)) {
//     FrameSize size = dims->ConfiguredDimensions();
//   }
//
// An encoder lives from its constructor to Close; the constructor registers
// its telemetry and Close releases it, and Close may be called more than
// once. After Close no other method is called. What every encoder allows:
// its one owner does not run Encode, EncodeBGRA, SetBitrate, ForceKeyframe
// and Close of one encoder at the same time. An encoder may allow more and
// says so in its header: the H.264 and HEVC encoders over the compression
// session take ForceKeyframe and SetBitrate from another task while Encode
// runs (the session serialises them). Close never overlaps anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "video/contracts/frame.h"
#include "video/h264/sps.h"

namespace qv::stagetiming {
struct Sample;
}  // namespace qv::stagetiming

namespace qv::encoderipc {
struct CloseResult;
}  // namespace qv::encoderipc

namespace qv::video {

class H264SessionPolicy;

using EncoderWallTime = std::chrono::system_clock::time_point;

// GetCodec and GetMimeType answers.
inline constexpr std::string_view kCodecH264 = "H264";
inline constexpr std::string_view kCodecH265 = "H265";
inline constexpr std::string_view kCodecVP8 = "VP8";
inline constexpr std::string_view kMimeTypeH264 = "video/H264";
inline constexpr std::string_view kMimeTypeH265 = "video/H265";
inline constexpr std::string_view kMimeTypeVP8 = "video/VP8";

class Encoder {
 public:
  virtual ~Encoder() = default;

  virtual void Close() = 0;
  // Fails with ErrImageSizeMismatch for a frame of another size than the
  // configured one. Empty output means the encoder wants more input.
  virtual Result<EncodedFrame> Encode(const RGBAImage& frame) = 0;
  virtual void ForceKeyframe() = 0;
  // "H264", "H265" or "VP8".
  virtual std::string GetCodec() const = 0;
  // "video/H264", "video/H265" or "video/VP8".
  virtual std::string GetMimeType() const = 0;
  virtual Result<void> SetBitrate(std::int64_t bits_per_second) = 0;
};

class BGRAEncoder : public virtual Encoder {
 public:
  // `data` holds at least 4 × width × height bytes, rows 4 × width apart.
  virtual Result<EncodedFrame> EncodeBGRA(std::span<const std::uint8_t> data, int width,
                                          int height) = 0;
};

class VersionedBGRAEncoder : public virtual BGRAEncoder {
 public:
  // As EncodeBGRA, told the revision of the frame's content (0: unknown). A
  // revision names content only within one capture source: an encoder may
  // encode the frame it converted for the same revision last time again, so
  // a caller that moves it to another source passes 0 first.
  virtual Result<EncodedFrame> EncodeBGRARevision(std::span<const std::uint8_t> data, int width,
                                                  int height, std::uint64_t revision) = 0;
};

// ---- Optional encoder contracts ---------------------------------------------

class DimensionReporter {
 public:
  virtual ~DimensionReporter() = default;
  virtual FrameSize ConfiguredDimensions() const = 0;
};

class LiveBitrateCapable {
 public:
  virtual ~LiveBitrateCapable() = default;
  // Whether quality control may change this encoder's bitrate in place under
  // congestion.
  virtual bool CongestionLiveBitrate() const = 0;
};

class QualityRecreatePolicy {
 public:
  virtual ~QualityRecreatePolicy() = default;
  // Whether a quality change from the current bitrate (bits per second),
  // frame rate and capture scale to the new ones needs a new encoder rather
  // than a live change. The arguments are old then new, in the order
  // bitrate, frame rate, scale: a caller that passes sizes instead still
  // compiles, so callers name their arguments at the call site.
  virtual bool RecreateForQualityChange(std::int64_t current_bitrate, int current_fps,
                                        double current_scale, std::int64_t new_bitrate, int new_fps,
                                        double new_scale) = 0;
};

// The record of an H.264 encoder's preparation, reported to codec
// negotiation's diagnostics (JSON in H264PrepareStatsJSON).
struct H264PrepareStats {
  bool prepared = false;
  bool pending_first_real_idr = false;  // the first real IDR is still awaited
  std::int64_t priming_inputs = 0;      // priming frames submitted
  std::int64_t priming_outputs = 0;     // of them, those that produced output
  std::int64_t priming_bytes = 0;
  // The first real IDR after the reset carried the primed SPS.
  bool reset_verified = false;
  bool sps_observed = false;  // an SPS was found in priming output
  SPSProfileLevel sps;
  bool first_real_idr_observed = false;
  // Non-empty outputs withheld before the first real IDR (0 when it came
  // first).
  std::int64_t first_real_idr_input = 0;

  friend bool operator==(const H264PrepareStats&, const H264PrepareStats&) = default;
};

// {"prepared","pendingFirstRealIdr","primingInputs","primingOutputs",
// "primingBytes","resetVerified","spsObserved","sps":{"profileIdc",
// "constraintFlags","levelIdc"},"firstRealIdrObserved","firstRealIdrInput"}
json::Value H264PrepareStatsJSON(const H264PrepareStats& stats);

class PreparedH264Encoder {
 public:
  virtual ~PreparedH264Encoder() = default;
  // Primes the encoder and reports the SPS it will emit. `ctx` cancels.
  virtual Result<SPSProfileLevel> PrepareH264(const Context& ctx) = 0;
};

class H264PrepareReporter {
 public:
  virtual ~H264PrepareReporter() = default;
  virtual H264PrepareStats PrepareH264Stats() const = 0;
};

class SPSReporter {
 public:
  virtual ~SPSReporter() = default;
  // The SPS seen so far; nullopt when none was.
  virtual std::optional<SPSProfileLevel> GetSPSProfileLevelID() const = 0;
};

class EncoderAborter {
 public:
  virtual ~EncoderAborter() = default;
  // Retires the encoder's owner, giving it until `deadline`.
  virtual encoderipc::CloseResult AbortUntil(EncoderWallTime deadline) = 0;
};

class StageReporter {
 public:
  virtual ~StageReporter() = default;
  virtual std::vector<stagetiming::Sample> LastStages() const = 0;
};

class StagePathReporter {
 public:
  virtual ~StagePathReporter() = default;
  virtual std::string StagePath() const = 0;
};

class KeyframeIntervalReporter {
 public:
  virtual ~KeyframeIntervalReporter() = default;
  virtual int RequestedKeyframeInterval() const = 0;
};

// Answered by an encoder that knows what encoding the content it encoded
// last once more (a refinement of a still screen) would still improve.
class RefinementReporter {
 public:
  virtual ~RefinementReporter() = default;
  // Whether encoding the content of `revision` again, unchanged, could still
  // change the picture the viewer decodes. True whenever the encoder does not
  // hold that revision, or owes a keyframe.
  virtual bool RefinementPending(std::uint64_t revision) const = 0;
};

// What runs an encoder: a backend name, and whether it is known to be
// hardware.
struct EncoderBackendInfo {
  std::string name;
  bool hardware = false;

  friend bool operator==(const EncoderBackendInfo&, const EncoderBackendInfo&) = default;
};

// Answered by the H.264 and HEVC encoders.
class EncoderBackendReporter {
 public:
  virtual ~EncoderBackendReporter() = default;
  virtual EncoderBackendInfo EncoderBackend() const = 0;
};

// Answered by the H.264 and HEVC encoders: the profile-level text the
// session reports, "unknown" after Close.
class ProfileReporter {
 public:
  virtual ~ProfileReporter() = default;
  virtual std::string GetProfile() const = 0;
};

// Answered by the VP8 encoder: its stored target, 0 once closed.
class TargetBitrateReporter {
 public:
  virtual ~TargetBitrateReporter() = default;
  virtual int TargetBitrateKbps() const = 0;
};

// ---- The request ---------------------------------------------------------------

// What the factory and the codec constructors are asked to build.
struct EncoderConfig {
  // Frame size in pixels; every frame given to the encoder has this size.
  int width = 0;
  int height = 0;
  // Target in bits per second; below 1 means automatic.
  std::int64_t bitrate = 0;
  // The frame rate the producer aims at.
  int fps = 0;
  // Requested H.264 profile; other codecs ignore it.
  H264Profile h264_profile;
  // Requested H.264 level as level_idc.
  int h264_level = 0;
  // The approved session's H.264 policy; may be absent.
  std::shared_ptr<H264SessionPolicy> h264_policy;
  // Cancels an encoder start in progress; may be absent.
  std::optional<Context> startup_context;
  // Deadline of an encoder start, kept by codec negotiation's guards.
  std::optional<EncoderWallTime> startup_deadline;
  // Deadline against which a failed start's encoder is disposed.
  std::optional<EncoderWallTime> recovery_deadline;
  // End of the codec-selection budget; bounds the isolated software start.
  std::optional<EncoderWallTime> selection_deadline;
};

}  // namespace qv::video
