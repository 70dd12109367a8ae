// The native compression session under the H.264 and HEVC encoders: BGRA in,
// Annex B out. Every NAL unit carries a 4-byte start code, every keyframe
// whose parameter sets are known starts with them (SPS, PPS; HEVC: VPS, SPS,
// PPS), and presentation times are 90 kHz ticks of the monotonic clock that
// rise strictly.
//
// A session has one owner, which serialises EncodeBGRA, EncodeRGBA and Reset;
// ForceKeyframe and SetBitrate may come from another task (they only store a
// flag or reconfigure the rate), and destruction overlaps nothing.
//
// Results follow the native convention: 0 success, -1 failure with the
// platform status in LastStatus(). Failures inside the session (a failed,
// dropped or unextractable frame) still return 0 with no output; callers that
// must see them compare FailedFrames() before and after a call.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace qv::platform {

enum class SessionCodec { kH264, kHEVC };

// Platform statuses, the same values the macOS encoder reports, so that
// callers such as the HEVC terminal-error rule compare the same numbers.
inline constexpr int kSessionOK = 0;
inline constexpr int kSessionPropertyNotSupported = -12900;
inline constexpr int kSessionParameterError = -12902;
inline constexpr int kSessionInvalidSession = -12903;
inline constexpr int kSessionAllocationFailed = -12904;
inline constexpr int kSessionCouldNotFindEncoder = -12908;
inline constexpr int kSessionEncoderMalfunction = -12911;

// Encode info flag: the session dropped the frame.
inline constexpr int kInfoFrameDropped = 2;

// The output buffer a session allocates up front; it grows to twice the
// largest output that does not fit.
inline constexpr std::int64_t kInitialOutputCapacity = 2097152;

// H.264 profile kinds as the session numbers them; any other value is high.
inline constexpr int kProfileKindHigh = 0;
inline constexpr int kProfileKindMain = 1;
inline constexpr int kProfileKindBaseline = 2;
inline constexpr int kProfileKindConstrainedBaseline = 3;

// A profile-level request: an explicit level (level_idc 30, 31, 32, 40, 41,
// 42, 50, 51 or 52) or, with level_idc 0, the automatic level.
struct ProfileLevel {
  int kind = kProfileKindHigh;
  int level_idc = 0;

  bool Automatic() const { return level_idc == 0; }
  friend bool operator==(const ProfileLevel&, const ProfileLevel&) = default;
};

// The constant for a profile kind and level_idc: explicit for the nine
// levels above (never for constrained baseline), else the automatic level.
ProfileLevel H264ProfileLevelFor(int kind, int level_idc);
ProfileLevel H264AutoLevelFor(int kind);
// The name the session reports for a profile-level: "H264_Main_3_1",
// "H264_High_AutoLevel", "H264_ConstrainedBaseline_AutoLevel".
std::string H264ProfileLevelName(ProfileLevel pl);
inline constexpr std::string_view kHEVCMainAutoLevel = "HEVC_Main_AutoLevel";

struct SessionConfig {
  SessionCodec codec = SessionCodec::kH264;
  int width = 0;
  int height = 0;
  int bitrate = 0;  // bits per second
  int fps = 0;
  int profile_kind = kProfileKindHigh;  // H.264 only
  int level_idc = 0;                    // H.264 only
  int keyframe_interval = 0;            // frames; 0 or less: fps, or 1
};

// The periodic keyframe distance the session uses for a configuration.
int EffectiveKeyframeInterval(int keyframe_interval, int fps);

// What one encode call produced. `data` belongs to the session and stays
// valid until the next call on it; empty when the frame produced nothing.
struct SessionOutput {
  std::span<const std::uint8_t> data;
  bool keyframe = false;
};

class CompressionSession {
 public:
  virtual ~CompressionSession() = default;

  // One tightly packed BGRA frame of the configured size (4 × width × height
  // bytes, checked). 0 or -1.
  virtual int EncodeBGRA(std::span<const std::uint8_t> bgra, SessionOutput* out) = 0;
  // The same for RGBA input (red and blue swapped on the way in).
  virtual int EncodeRGBA(std::span<const std::uint8_t> rgba, SessionOutput* out) = 0;
  // As EncodeBGRA, told the revision of the frame's content (0: unknown). A
  // session may encode the frame it converted last again, unconverted, when
  // the revision is the one it was converted from; this one converts always.
  virtual int EncodeBGRARevision(std::span<const std::uint8_t> bgra, std::uint64_t revision,
                                 SessionOutput* out) {
    static_cast<void>(revision);
    return EncodeBGRA(bgra, out);
  }
  // Arms a keyframe for the next submission.
  virtual void ForceKeyframe() = 0;
  // 0, or -1 when there is no session or the rate is refused.
  virtual int SetBitrate(int bits_per_second) = 0;
  // Replaces the session by a fresh one (H.264): counters of the stream
  // restart and a keyframe is armed. Fails with "h264_reset_failed: %d"; the
  // context then has no session until a later reset succeeds.
  virtual Result<void> Reset() = 0;

  virtual std::string Profile() const = 0;
  // 1 hardware, 0 software, -1 unknown.
  virtual int UsingHardware() const = 0;
  virtual std::string EncoderID() const = 0;
  virtual int DroppedFrames() const = 0;
  virtual int FailedFrames() const = 0;
  virtual int LastStatus() const = 0;
  virtual bool HasSession() const = 0;
  virtual int KeyframeInterval() const = 0;
};

// The Linux session: x264 for H.264, x265 for HEVC, BGRA converted to I420
// by libyuv with the BT.601 limited-range matrix, which the stream's VUI
// states (primaries and transfer BT.709, matrix SMPTE 170M, limited range).
//
// An explicit H.264 level whose frame-size or macroblock-rate limit the
// configuration breaks is refused with kSessionPropertyNotSupported, as the
// hardware encoder refuses it; creation then logs the retry line and tries
// once more at the automatic level. The error text is "<code>: <detail>"
// (for example "h264_create_failed: -12900") and carries the status
// (SessionStatusOf).
Result<std::unique_ptr<CompressionSession>> CreateCompressionSession(const SessionConfig& config,
                                                                     const Clock& clock);

// The status a creation or reset error carries; 0 when it carries none.
int SessionStatusOf(const Error& err);

// Whether a 1920 × 1080 encoder of the codec can be opened. Probed once per
// process, at the first call.
bool H264EncoderAvailable();
// HEVC is offered only where the stand-in keeps up: x265 takes about four
// times x264's processor time for a 1080p desktop, past the stream's budget
// (docs/decisions.md), so by default this answers false, as on a computer
// without an HEVC encoder. The switch HEVC_X265 turns it on: the environment
// ("QUORVANE_HEVC_X265=1") or the build (-DQV_HEVC_X265=ON sets the default).
bool HEVCEncoderAvailable();
// Whether the switch is on (resolved and logged once per process).
bool HEVCEncoderEnabled();
// Whether x265 opens at 1920 × 1080, whatever the switch says (probed once
// per process).
bool HEVCEncoderProbe();
// Logs the available encoders once per call: "[CODEC] VideoToolbox
// encoders: h264_hw=%d hevc_hw=%d av1=%d".
void LogEncoders();

// ---- Rules shared by every session (pure) -------------------------------

// The next PTS in 90 kHz ticks from nanoseconds elapsed since the session's
// start: negative elapsed counts as 0, and the result always exceeds
// `last_pts`.
std::int64_t PtsFromElapsedNs(std::int64_t elapsed_ns, std::int64_t last_pts);
// Whether an output callback re-arms the forced keyframe: only for a frame
// that carried the request and then failed, came without a sample or was
// dropped.
bool ShouldRearmKeyframe(bool carried_request, int status, bool sample_present, int info_flags);
// Whether an unextractable frame re-arms it: when it carried the request.
bool ShouldRearmExtractFailure(bool carried_request);
// Whether `data` parses completely as NAL units with 4-byte big-endian
// length prefixes (an empty buffer passes).
bool AvccIsComplete(std::span<const std::uint8_t> data);

}  // namespace qv::platform
