// A track written one encoded sample at a time. Each sample is sent with the
// track's current RTP timestamp, which then advances by the sample's duration
// times the codec's clock rate, the fraction of a tick carried to the next
// write, so that timestamps follow the durations exactly over any run of
// samples.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"
#include "rtc/peer/media_engine.h"
#include "rtc/rtp/rtp_packet.h"

namespace qv::rtc::peer {

struct Sample {
  std::span<const uint8_t> data;  // empty: only advance the clock
  std::chrono::nanoseconds duration{0};
};

// What a sender hands the track when it binds: where the track's samples go.
struct TrackBinding {
  std::string id;  // the sender's context id, unique per binding
  CodecParameters codec;
  // Sends one sample's data stamped with `rtp_timestamp`.
  std::function<Result<void>(std::span<const uint8_t> data, uint32_t rtp_timestamp)> send;
  // Sends one packet the caller built, with the sender's SSRC, payload type
  // and header extensions.
  std::function<Result<void>(rtp::RtpPacket packet)> send_rtp;
};

class StaticSampleTrack {
 public:
  virtual ~StaticSampleTrack() = default;
  // `codec` names the capability (mime type and clock rate) of what the
  // track carries.
  StaticSampleTrack(CodecParameters codec, std::string id, std::string stream_id);

  const std::string& id() const { return id_; }
  const std::string& stream_id() const { return stream_id_; }
  CodecParameters codec() const;
  MediaKind kind() const;

  // Sends the sample through the bound sender (nothing, successfully, while
  // none is bound), then advances the timestamp. Writes are serialised.
  Result<void> WriteSample(const Sample& sample);

  // For senders. Bind replaces a binding with the same id; the hooks run
  // after the change, outside the track's lock.
  void Bind(TrackBinding binding);
  void Unbind(const std::string& binding_id);
  void OnBind(std::function<void(const std::string& binding_id)> hook);
  void OnUnbind(std::function<void(const std::string& binding_id)> hook);

  // The id of the sender binding the track now, or none.
  std::optional<std::string> BindingId() const;

  // The timestamp the next sample gets.
  uint32_t NextTimestamp() const;
  // Starts this track's timestamps where `previous` would go on: a track
  // that replaces another on the same sender must not step back in RTP time,
  // or the receiver drops its frames as older than the last one it decoded.
  void ContinueTimestampsFrom(const StaticSampleTrack& previous);

 protected:
  // One caller-built packet through the bound sender; nothing while unbound.
  Result<void> SendRtp(rtp::RtpPacket packet);

 private:
  const std::string id_;
  const std::string stream_id_;

  mutable std::mutex mu_;
  CodecParameters codec_;                // guarded by mu_
  std::optional<TrackBinding> binding_;  // guarded by mu_
  uint32_t timestamp_;                   // guarded by mu_
  uint64_t remainder_ = 0;               // guarded by mu_: tick fraction, in units of 1/1e9
  std::function<void(const std::string&)> on_bind_;    // guarded by mu_
  std::function<void(const std::string&)> on_unbind_;  // guarded by mu_
  std::mutex write_mu_;                                // one write at a time, in order
};

}  // namespace qv::rtc::peer

namespace qv::rtc::peer {

// A track whose caller builds the RTP packets (the audio path does): the
// caller sets sequence number, timestamp, marker and payload; the sender sets
// its SSRC, the negotiated payload type and the header extensions it
// negotiated (mid, transport-wide number). Samples written to it are sent as
// on any sample track.
class RawRtpTrack : public StaticSampleTrack {
 public:
  using StaticSampleTrack::StaticSampleTrack;

  // Sends through the bound sender; nothing, successfully, while none is.
  Result<void> WriteRtp(rtp::RtpPacket packet);
};

}  // namespace qv::rtc::peer
