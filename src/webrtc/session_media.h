// The session's screen as the peer drives it: codec choice and the screen
// track for each offer, the primary stream's life across connections and
// re-offers, and the facts the peer reports about it. The session assembly
// implements it once over its primary stream; NoSessionMedia stands in for
// a peer that sends no video.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "rtc/peer/peer_surface.h"
#include "webrtc/diagnostics/messages.h"

namespace qv::webrtc {

struct EncoderDescription {
  std::string codec;
  std::string hardware_status = "unknown";  // "hardware", "software" or "unknown"
  std::string implementation;
  std::string profile;
};

struct ScreenFigures {
  int native_width = 0;
  int native_height = 0;
  double scale_factor = 1.0;
  int stream_width = 0;
  int stream_height = 0;
  int monitor_id = 0;  // the monitor input is bound to
};

// The codec of the installed screen track, for the log.
struct TrackCodec {
  std::string mime_type;
  std::string fmtp;
};

class SessionMedia {
 public:
  virtual ~SessionMedia() = default;

  // Chooses the codec and installs the screen track for an applied remote
  // offer. A re-offer that changes the selection stops the running stream
  // on the way (and only then: an offer without a usable codec leaves it
  // alone). An error rolls the offer back.
  virtual Result<void> PrepareVideo(rtc::peer::PeerSurface& pc, const std::string& offer_sdp) = 0;
  // The connection reported "connected" for the first time, or came back
  // after the video was stopped by a failure.
  virtual void StartVideo() = 0;
  // A re-offer after the first connection was answered or refused: start
  // again whatever PrepareVideo stopped.
  virtual void ResumeAfterReoffer() = 0;
  // The connection failed or closed, or the peer closes.
  virtual void StopVideo(bool close_source) = 0;
  // The connection came back after an ICE restart while the stream kept
  // running: a keyframe lets the viewer decode again. False when there is
  // no encoder to ask.
  virtual bool ForceKeyframe() = 0;

  // What "encoder_info", the diagnostics and fast mode report.
  virtual EncoderDescription Encoder() = 0;
  // The installed screen track's codec; none before the first offer.
  virtual std::optional<TrackCodec> ScreenTrackCodec() = 0;
  // The figures of "screen_info"; none while the screen has no size.
  virtual std::optional<ScreenFigures> Figures() = 0;
  // The primary stream's SSRC (0 while unknown): its statistics are the
  // session's, whatever monitor streams the report lists first.
  virtual std::uint32_t PrimarySsrc() = 0;
  // What this host advertises in "capabilities" beyond diagnostics.
  virtual diagnostics::CapabilityFlags Capabilities() = 0;
  // One periodic "quality_status" report.
  virtual void QualityStatusTick() = 0;
  // The screen's part of the diagnostics snapshot, asked only while the
  // peer has a stack: the primary encoder (description, quality, native
  // size, capture rate, parameter set), the monitor encoders, the tracks
  // and the producer counters. The peer fills the rest after it (the
  // statistics' counts, the pair, the process records) and keeps its own.
  virtual void DescribeMedia(diagnostics::Diagnostics& d) = 0;
};

// A peer without video: offers are answered without a screen track.
class NoSessionMedia final : public SessionMedia {
 public:
  Result<void> PrepareVideo(rtc::peer::PeerSurface&, const std::string&) override { return {}; }
  void StartVideo() override {}
  void ResumeAfterReoffer() override {}
  void StopVideo(bool) override {}
  bool ForceKeyframe() override { return false; }
  EncoderDescription Encoder() override { return {}; }
  std::optional<TrackCodec> ScreenTrackCodec() override { return std::nullopt; }
  std::optional<ScreenFigures> Figures() override { return std::nullopt; }
  std::uint32_t PrimarySsrc() override { return 0; }
  diagnostics::CapabilityFlags Capabilities() override { return {}; }
  void QualityStatusTick() override {}
  void DescribeMedia(diagnostics::Diagnostics&) override {}
};

}  // namespace qv::webrtc
