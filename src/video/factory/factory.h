// The one factory of package video that picks an encoder for a request,
// and the H.264 constructors codec negotiation calls directly. Any thread
// may call them; they hold no lock and retry nothing.
//
// The order is HEVC hardware, then H.264 (honouring the session policy),
// then VP8 in software. Every choice and every fall-through is logged in
// an untagged line, so a session's codec can be read from the log alone.
#pragma once

#include <functional>
#include <memory>

#include "core/error.h"
#include "video/contracts/encoder.h"

namespace qv::video {

using EncoderResult = Result<std::unique_ptr<Encoder>>;

// The encoders the factory can build. The platform's set is what the
// factory normally uses; tests hand in their own.
struct EncoderConstructors {
  // Whether a hardware HEVC encoder exists at all; false skips HEVC
  // without a log line.
  std::function<bool()> hevc_hardware_available;
  std::function<EncoderResult(const EncoderConfig&)> new_hevc;
  // The hardware H.264 encoder itself; the policy is the caller's business.
  std::function<EncoderResult(const EncoderConfig&)> new_h264_hardware;
  std::function<EncoderResult(int width, int height, int kbps, int fps)> new_vp8;
};

// x265 for HEVC, x264 for H.264, libvpx for VP8.
const EncoderConstructors& PlatformEncoderConstructors();

// Tries HEVC hardware, the preferred H.264 encoder, then VP8, with the
// automatic bitrate when config.bitrate is below 1. A revoked session
// policy keeps the request off HEVC as it does off H.264. Fails only with
// VP8's own error ("failed to create VP8 encoder"), unchanged.
EncoderResult NewBestEncoder(const EncoderConfig& config);
EncoderResult NewBestEncoder(const EncoderConfig& config, const EncoderConstructors& ctors);

// The H.264 encoder that honours the session policy: a revoked policy
// fails with ErrH264SessionInactive, a software-only or quarantined one
// takes the isolated software path (ErrHardwareH264Unavailable on this
// platform), and no policy or an active hardware one gets the hardware
// encoder.
EncoderResult NewH264PreferredEncoder(const EncoderConfig& config);
EncoderResult NewH264PreferredEncoder(const EncoderConfig& config,
                                      const EncoderConstructors& ctors);

// The encoder of software-only sessions: ErrH264SessionInactive for a
// revoked policy, else the isolated software path, which yields no encoder
// on this platform (ErrHardwareH264Unavailable).
EncoderResult NewH264SoftwareEncoder(const EncoderConfig& config);

}  // namespace qv::video
