#include "video/h264hw/hw_encoder_env.h"

#include <mutex>

#include "core/clock.h"
#include "video/telemetry/pipeline_telemetry.h"

namespace qv::video {

HWEncoderEnv ResolveHWEncoderEnv(const HWEncoderEnv& env, platform::SessionCodec codec) {
  HWEncoderEnv out = env;
  if (!out.available) {
    out.available = codec == platform::SessionCodec::kH264 ? platform::H264EncoderAvailable
                                                           : platform::HEVCEncoderAvailable;
  }
  if (!out.open_session) {
    out.open_session = [](const platform::SessionConfig& config) {
      return platform::CreateCompressionSession(config, RealClock());
    };
  }
  if (out.telemetry == nullptr) out.telemetry = &TelemetryRegistry::Process();
  return out;
}

void LogHWEncodersOnce() {
  static std::once_flag once;
  std::call_once(once, [] { platform::LogEncoders(); });
}

}  // namespace qv::video
