// What the monitor service needs of the primary stream: its track, quality
// and encoder, and one atomic swap of source, encoder and quality for a
// promotion or a geometry rebuild. PrimaryStreamMedia serves it from the
// session's PrimaryStream; tests use a fake.
#pragma once

#include <memory>

#include "core/error.h"
#include "rtc/peer/sample_track.h"
#include "video/contracts/capture.h"
#include "video/contracts/encoder.h"
#include "webrtc/stream/primary_stream.h"

namespace qv::webrtc {

class MonitorPrimary {
 public:
  virtual ~MonitorPrimary() = default;
  virtual std::shared_ptr<rtc::peer::StaticSampleTrack> Track() = 0;
  virtual StreamQuality Quality() = 0;
  virtual std::shared_ptr<video::Encoder> Encoder() = 0;
  // Nothing changes when it fails (the track is no longer `expected`, or the
  // stream closed).
  virtual Result<PrimaryStream::MediaSwap> Swap(
      const rtc::peer::StaticSampleTrack* expected, std::shared_ptr<video::CaptureSource> source,
      int monitor_id, std::shared_ptr<video::Encoder> encoder, StreamQuality quality,
      std::shared_ptr<rtc::peer::StaticSampleTrack> new_track) = 0;
};

class PrimaryStreamMedia final : public MonitorPrimary {
 public:
  explicit PrimaryStreamMedia(PrimaryStream& stream) : stream_(stream) {}
  std::shared_ptr<rtc::peer::StaticSampleTrack> Track() override { return stream_.track(); }
  StreamQuality Quality() override { return stream_.quality(); }
  std::shared_ptr<video::Encoder> Encoder() override { return stream_.encoder(); }
  Result<PrimaryStream::MediaSwap> Swap(
      const rtc::peer::StaticSampleTrack* expected, std::shared_ptr<video::CaptureSource> source,
      int monitor_id, std::shared_ptr<video::Encoder> encoder, StreamQuality quality,
      std::shared_ptr<rtc::peer::StaticSampleTrack> new_track) override {
    return stream_.SwapMedia(expected, std::move(source), monitor_id, std::move(encoder), quality,
                             std::move(new_track));
  }

 private:
  PrimaryStream& stream_;
};

}  // namespace qv::webrtc
