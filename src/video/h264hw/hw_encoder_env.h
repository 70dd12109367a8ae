// What the two hardware-style encoders (H.264 and HEVC) are built on: the
// availability probe, the native session opener and the telemetry registry.
// Production uses the process's x264/x265 sessions on the system clock; tests
// swap in the scripted session or their own registry.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

#include "core/error.h"
#include "platform/compression/compression_session.h"

namespace qv::video {

class TelemetryRegistry;

using HWSessionOpener = std::function<Result<std::unique_ptr<platform::CompressionSession>>(
    const platform::SessionConfig&)>;

struct HWEncoderEnv {
  // Whether an encoder of the codec can be opened at 1920 × 1080. Asked on
  // every construction; empty means the platform's probe.
  std::function<bool()> available;
  // Opens the native session; empty means the platform's session on the
  // process clock.
  HWSessionOpener open_session;
  // Where the encoder registers its telemetry; null means the process's
  // registry. Must outlive the encoder's Close.
  TelemetryRegistry* telemetry = nullptr;
};

// A 64-bit value as the native side's 32-bit integer, saturating instead of
// wrapping: a bitrate of 5 Gb/s must not arrive as a negative rate.
inline int NativeInt(std::int64_t v) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  return static_cast<int>(v > kMax ? kMax : v < kMin ? kMin : v);
}

// The session openers and probes of the platform, and the process registry,
// for every member the caller left empty.
HWEncoderEnv ResolveHWEncoderEnv(const HWEncoderEnv& env, platform::SessionCodec codec);

// Logs the encoder list once per process, shared by the H.264 and HEVC
// constructors.
void LogHWEncodersOnce();

}  // namespace qv::video
