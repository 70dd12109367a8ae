#include "webrtc/codec/factories.h"

#include <algorithm>
#include <utility>

#include "core/format.h"
#include "core/log.h"
#include "rtc/peer/media_engine.h"
#include "video/contracts/errors.h"
#include "video/factory/rates.h"
#include "video/h264hw/h264_hw_encoder.h"
#include "video/h265hw/h265_hw_encoder.h"
#include "video/vp8/vp8_encoder.h"

namespace qv::webrtc {
namespace {

std::atomic<std::uint64_t> g_trace_seq{0};

template <class T>
video::EncoderResult AsEncoder(Result<std::unique_ptr<T>> built) {
  if (!built) return Fail(std::move(built.error()));
  return std::unique_ptr<video::Encoder>(std::move(*built));
}

video::EncoderResult StartVP8(const EncoderBackends& b, const video::EncoderConfig& c) {
  return b.new_vp8(c.width, c.height, VP8BitrateKbps(c.bitrate, c.width, c.height, c.fps), c.fps);
}

}  // namespace

EncoderBackends PlatformEncoderBackends() {
  return {
      .new_h265 =
          [](const video::EncoderConfig& c) { return AsEncoder(video::NewH265HWEncoder(c)); },
      .new_h264 = [](const video::EncoderConfig& c) { return video::NewH264PreferredEncoder(c); },
      .new_h264_software =
          [](const video::EncoderConfig& c) { return video::NewH264SoftwareEncoder(c); },
      .new_vp8 = [](int w, int h, int kbps,
                    int fps) { return AsEncoder(video::NewVP8Encoder(w, h, kbps, fps)); },
  };
}

EncoderFactory DefaultEncoderFactory(EncoderBackends backends) {
  return [b = std::move(backends)](std::string_view codec,
                                   const video::EncoderConfig& c) -> video::EncoderResult {
    if (codec == "AV1")
      return Fail(Error::New("AV1 hardware encoding not available on this platform"));
    if (codec == "VP8") return StartVP8(b, c);
    if (codec == "H264") return b.new_h264(c);
    if (codec == "H265") return b.new_h265(c);
    return Fail(Errorf("unsupported video codec %q", codec));
  };
}

EncoderFactory SoftwareOnlyEncoderFactory(EncoderBackends backends) {
  return [b = std::move(backends)](std::string_view codec,
                                   const video::EncoderConfig& c) -> video::EncoderResult {
    if (codec == "AV1" || codec == "H265") {
      return Fail(Errorf("%s: no hardware encoder in a software-only session", codec));
    }
    if (codec == "VP8") return StartVP8(b, c);
    if (codec == "H264") return b.new_h264_software(c);
    return Fail(Errorf("unsupported video codec %q", codec));
  };
}

std::string EncoderCodecForMime(std::string_view mime) {
  for (std::string_view codec : {"AV1", "H265", "H264", "VP8"}) {
    if (rtc::peer::EqualFold(mime, "video/" + std::string(codec))) return std::string(codec);
  }
  return "";
}

int VP8BitrateKbps(std::int64_t bitrate, int width, int height, int fps) {
  return video::VP8RateKbps(bitrate, width, height, fps);
}

EncoderConstructionTrace::EncoderConstructionTrace(Clock& clock, std::string purpose,
                                                   std::string codec,
                                                   std::optional<TraceRecipe> recipe,
                                                   const video::EncoderConfig& c)
    : clock_(clock),
      seq_(g_trace_seq.fetch_add(1, std::memory_order_relaxed) + 1),
      purpose_(std::move(purpose)),
      codec_(std::move(codec)),
      started_(clock.Monotonic()) {
  const TraceRecipe r = recipe.value_or(TraceRecipe{});
  log::Printf(
      "[ENC-TRACE] seq=%d phase=begin purpose=%s codec=%s width=%d height=%d fps=%d bitrate=%d "
      "profile=%s level=%d recipe_idc=%d recipe_constraints=0x%x",
      seq_, purpose_, codec_, c.width, c.height, c.fps, c.bitrate, c.h264_profile.name(),
      c.h264_level, r.idc, r.constraints);
}

void EncoderConstructionTrace::End(const video::Encoder* encoder, const std::optional<Error>& err) {
  const char* result = err ? "error" : (encoder != nullptr ? "ok" : "nil_encoder");
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Monotonic() - started_).count();
  log::Printf("[ENC-TRACE] seq=%d phase=end purpose=%s codec=%s result=%s duration_ms=%d error=%q",
              seq_, purpose_, codec_, result, ms,
              err ? BoundedEncoderTraceDetail(err->Text()) : std::string());
}

}  // namespace qv::webrtc
