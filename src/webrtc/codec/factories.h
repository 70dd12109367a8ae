// Every video encoder of a peer comes from an EncoderFactory: a codec name
// ("AV1", "H265", "H264", "VP8", matched exactly) and a configuration in, a
// started encoder or an error out. Every construction writes a begin and an
// end "[ENC-TRACE]" line. Stateless functions (the trace counter aside); any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/strings.h"
#include "video/contracts/encoder.h"
#include "video/factory/factory.h"

namespace qv::webrtc {

using EncoderFactory =
    std::function<video::EncoderResult(std::string_view codec, const video::EncoderConfig& config)>;

// The platform encoders behind the factories; tests hand in scripted ones.
struct EncoderBackends {
  // The hardware HEVC encoder (x265 here).
  std::function<video::EncoderResult(const video::EncoderConfig&)> new_h265;
  // The preferred H.264 encoder under the session policy (x264 here).
  std::function<video::EncoderResult(const video::EncoderConfig&)> new_h264;
  // The isolated software H.264 encoder; none on this platform.
  std::function<video::EncoderResult(const video::EncoderConfig&)> new_h264_software;
  std::function<video::EncoderResult(int width, int height, int kbps, int fps)> new_vp8;
};

// x265, x264 under the policy, no isolated software H.264, libvpx.
EncoderBackends PlatformEncoderBackends();

// "AV1": "AV1 hardware encoding not available on this platform"; "VP8":
// libvpx at the VP8 rate rule; "H264": the preferred encoder; "H265": the
// HEVC encoder; else "unsupported video codec %q".
EncoderFactory DefaultEncoderFactory(EncoderBackends backends = PlatformEncoderBackends());

// Software-only sessions: "AV1" and "H265" fail with "%s: no hardware
// encoder in a software-only session", "H264" takes the isolated software
// encoder (which fails here, so these sessions end with VP8).
EncoderFactory SoftwareOnlyEncoderFactory(EncoderBackends backends = PlatformEncoderBackends());

// "AV1", "H265", "H264", "VP8" for their MIME types (case-insensitive),
// else empty.
std::string EncoderCodecForMime(std::string_view mime);

// The VP8 target in kbit/s: a bitrate above 0 gives bitrate / 1000 (at least
// 1); otherwise width × height × 0.15 × fps clamped to 1..50 Mbit/s, / 1000.
int VP8BitrateKbps(std::int64_t bitrate, int width, int height, int fps);

// The recipe fields a trace prints (profile_idc and constraint byte).
struct TraceRecipe {
  int idc = 0;
  int constraints = 0;
};

// One encoder construction: a begin line at construction and an end line at
// End. Sequence numbers are process-wide, from 1.
class EncoderConstructionTrace {
 public:
  EncoderConstructionTrace(Clock& clock, std::string purpose, std::string codec,
                           std::optional<TraceRecipe> recipe, const video::EncoderConfig& config);
  // Result "error" with an error, else "ok" with an encoder, else
  // "nil_encoder".
  void End(const video::Encoder* encoder, const std::optional<Error>& err);

  std::uint64_t seq() const { return seq_; }

 private:
  Clock& clock_;
  std::uint64_t seq_;
  std::string purpose_;
  std::string codec_;
  Clock::MonoTime started_;
};

inline std::string BoundedCodecLogDetail(std::string_view text) {
  return BoundedLogText(text, 2048);
}
inline std::string BoundedEncoderTraceDetail(std::string_view text) {
  return BoundedLogText(text, 512);
}

}  // namespace qv::webrtc
