// Encoders for a codec that is already negotiated on a track: whenever a
// stream rebuilds its encoder (quality change, new capture geometry,
// terminal failure, a monitor stream), the codec and format parameters come
// from the track, and an H.264 encoder passes the same admission as in codec
// selection (the warm monitors aside). Monitors without a negotiated track
// get BestEncoder. Runs on the caller's task; takes no lock of the peer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "rtc/peer/sample_track.h"
#include "video/contracts/encoder.h"
#include "video/factory/factory.h"
#include "video/h264/capability.h"
#include "webrtc/codec/factories.h"

namespace qv::webrtc {

// What the peer lends these functions; fixed when the peer is built.
struct NegotiatedEncoderEnv {
  Clock* clock = nullptr;  // the real clock when null
  // The peer's factory; empty means DefaultEncoderFactory.
  EncoderFactory factory;
  // The isolated software H.264 encoder; empty means the platform's (none
  // here: it fails with "video: hardware H.264 encoder unavailable").
  std::function<video::EncoderResult(const video::EncoderConfig&)> software_h264;
  bool software_only = false;
  std::shared_ptr<video::H264SessionPolicy> h264_policy;
  // The path ceiling in bits per second (0 or less: none); may be null.
  const std::atomic<std::int64_t>* path_ceiling = nullptr;
};

// The viewer's capability for an H.264 track.
Result<video::H264Capability> H264CapabilityForTrack(const rtc::peer::StaticSampleTrack* track);

video::EncoderResult CreateEncoderForNegotiatedTrackWithPrep(
    const NegotiatedEncoderEnv& env, const rtc::peer::StaticSampleTrack* track, const Context& ctx,
    std::string purpose, video::EncoderConfig config);

// Purpose "unspecified", no context.
video::EncoderResult CreateEncoderForNegotiatedTrack(const NegotiatedEncoderEnv& env,
                                                     const rtc::peer::StaticSampleTrack* track,
                                                     video::EncoderConfig config);

// Recovery after a terminal encoder failure: purpose "primary_recovery", the
// context and deadlines written into the configuration.
video::EncoderResult CreateEncoderForNegotiatedTrackWithStartup(
    const NegotiatedEncoderEnv& env, const rtc::peer::StaticSampleTrack* track, const Context& ctx,
    std::optional<video::EncoderWallTime> startup_deadline, video::EncoderConfig config,
    std::optional<video::EncoderWallTime> recovery_deadline);

// For monitor streams without a negotiated track: the bitrate capped by the
// path ceiling; a software-only peer gets the software H.264 encoder, else
// VP8; otherwise video::NewBestEncoder.
video::EncoderResult BestEncoder(const NegotiatedEncoderEnv& env, video::EncoderConfig config);

}  // namespace qv::webrtc
