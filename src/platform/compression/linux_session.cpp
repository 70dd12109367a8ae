#include "core/format.h"
#include "foundation/killswitch/killswitch.h"
#include "platform/compression/compression_session.h"
#include "platform/compression/linux_engines.h"
#include "platform/compression/native_log.h"

namespace qv::platform {

Result<std::unique_ptr<CompressionSession>> CreateCompressionSession(const SessionConfig& config,
                                                                     const Clock& clock) {
  EngineFactory factory =
      config.codec == SessionCodec::kH264 ? EngineFactory(OpenX264) : EngineFactory(OpenX265);
  return NewCoreSession(config, clock, std::move(factory));
}

namespace {

bool Probe(SessionCodec codec) {
  EngineParams params{codec, 1920, 1080, 2'000'000, 30, 30, {}};
  auto engine = codec == SessionCodec::kH264 ? OpenX264(params) : OpenX265(params);
  return engine.has_value();
}

}  // namespace

// Each probe opens a 1080p encoder (x264 tens of ms, x265 more), and every
// encoder the factory builds asks first: probed once, since whether the
// library opens does not change while the process runs.
bool H264EncoderAvailable() {
  static const bool available = Probe(SessionCodec::kH264);
  return available;
}
bool HEVCEncoderProbe() {
  static const bool available = Probe(SessionCodec::kHEVC);
  return available;
}
bool HEVCEncoderEnabled() {
  return killswitch::LookupDefault("HEVC_X265", QV_HEVC_X265_DEFAULT != 0).enabled;
}
bool HEVCEncoderAvailable() { return HEVCEncoderEnabled() && HEVCEncoderProbe(); }

void LogEncoders() {
  NativeLog(Sprintf("[CODEC] VideoToolbox encoders: h264_hw=%d hevc_hw=%d av1=%d",
                    H264EncoderAvailable() ? 1 : 0, HEVCEncoderAvailable() ? 1 : 0, 0));
}

}  // namespace qv::platform
