#include "video/factory/factory.h"

#include <utility>

#include "core/log.h"
#include "video/contracts/errors.h"
#include "video/factory/rates.h"
#include "video/policy/session_policy.h"

namespace qv::video {
namespace {

// The isolated software H.264 encoder runs in an encoder child process on
// platforms that have one. This one has none, so the start fails before any
// start-up context would be derived: there is nothing for it to bound.
EncoderResult StartIsolatedSoftwareH264(const EncoderConfig&) {
  return Fail(ErrHardwareH264Unavailable());
}

bool PolicyRevoked(const EncoderConfig& config) {
  return config.h264_policy != nullptr && !config.h264_policy->IsActive();
}

}  // namespace

EncoderResult NewBestEncoder(const EncoderConfig& config) {
  return NewBestEncoder(config, PlatformEncoderConstructors());
}

EncoderResult NewBestEncoder(const EncoderConfig& config, const EncoderConstructors& ctors) {
  EncoderConfig request = config;
  request.bitrate = EffectiveBitrate(config.bitrate, config.width, config.height, config.fps);
  const std::int64_t kbps = request.bitrate / 1000;

  if (ctors.hevc_hardware_available()) {
    // HEVC has no policy of its own, but a revoked grant must not get a
    // hardware encoder through the codec that happens to be tried first.
    EncoderResult hevc = PolicyRevoked(request) ? EncoderResult(Fail(ErrH264SessionInactive()))
                                                : ctors.new_hevc(request);
    if (hevc) {
      log::Printf("Using HEVC hardware encoder (%dx%d @ %d fps, %d kbps)", request.width,
                  request.height, request.fps, kbps);
      return hevc;
    }
    log::Printf("HEVC HW encoder failed: %v, trying H.264", hevc.error());
  }

  EncoderResult h264 = NewH264PreferredEncoder(request, ctors);
  if (h264) {
    log::Printf("Using H.264 hardware encoder (%dx%d @ %d fps, %d kbps)", request.width,
                request.height, request.fps, kbps);
    return h264;
  }
  log::Printf("H.264 HW encoder unavailable: %v, falling back to VP8", h264.error());

  // The caller's own rate, not the automatic one, decides between the two
  // VP8 rules.
  const int vp8_kbps = VP8RateKbps(config.bitrate, config.width, config.height, config.fps);
  EncoderResult vp8 = ctors.new_vp8(config.width, config.height, vp8_kbps, config.fps);
  if (!vp8) return vp8;
  log::Printf("Using VP8 software encoder (%dx%d @ %d fps, %d kbps)", config.width, config.height,
              config.fps, vp8_kbps);
  return vp8;
}

EncoderResult NewH264PreferredEncoder(const EncoderConfig& config) {
  return NewH264PreferredEncoder(config, PlatformEncoderConstructors());
}

EncoderResult NewH264PreferredEncoder(const EncoderConfig& config,
                                      const EncoderConstructors& ctors) {
  if (config.h264_policy != nullptr) {
    const H264SessionSnapshot snapshot = config.h264_policy->Snapshot();
    if (!snapshot.active) return Fail(ErrH264SessionInactive());
    if (snapshot.software_only) {
      // Never succeeds here; where it can, its success is logged as "Using
      // isolated software H.264 encoder (%dx%d @ %d fps)".
      return StartIsolatedSoftwareH264(config);
    }
  }
  return ctors.new_h264_hardware(config);
}

EncoderResult NewH264SoftwareEncoder(const EncoderConfig& config) {
  if (PolicyRevoked(config)) return Fail(ErrH264SessionInactive());
  return StartIsolatedSoftwareH264(config);
}

}  // namespace qv::video
