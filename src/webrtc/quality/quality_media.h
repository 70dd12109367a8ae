// What quality control reaches of a peer's media: the primary stream (its
// encoder, track and generations) and the monitor streams. Interfaces, so
// that the apply path is tested against fakes and wired to the session's
// streams by the session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "video/contracts/encoder.h"
#include "video/contracts/frame.h"

namespace qv::webrtc {

// The primary stream's quality: bits per second, frames per second and the
// fraction of the native size.
struct QualitySettings {
  std::int64_t bitrate = 1500000;
  int fps = 15;
  double scale = 1.0;
  bool operator==(const QualitySettings&) const = default;
};

class PrimaryMedia {
 public:
  virtual ~PrimaryMedia() = default;

  struct State {
    bool closed = false;
    std::shared_ptr<video::Encoder> encoder;
    std::uint64_t encoder_epoch = 0;  // moves with every replacement of the encoder
    const void* track = nullptr;      // the negotiated track's identity; null: none
    const void* source = nullptr;     // the capture source's identity
    std::string hardware_status = "software";
  };
  virtual State Current() = 0;
  // The encoder frame size for a scale of the native capture size.
  virtual video::FrameSize EncodeSize(double scale) = 0;
  // The path ceiling in bits per second; 0: none.
  virtual std::int64_t PathCeiling() = 0;
  // A new encoder for the negotiated track. Called with no lock held; may
  // take long.
  virtual Result<std::shared_ptr<video::Encoder>> CreateEncoder(video::FrameSize size, int fps,
                                                                std::int64_t bps) = 0;
  // Makes `encoder` the primary one with a new generation at `quality`,
  // provided the encoder epoch is still `epoch`; the replaced encoder is
  // retired once its generation ended. False (nothing changed) otherwise.
  virtual bool Install(std::shared_ptr<video::Encoder> encoder, std::uint64_t epoch,
                       const QualitySettings& quality) = 0;
  // A live rate change of the running encoder (clamped to the path
  // ceiling); fails for an encoder no longer in use.
  virtual Result<void> SetBitrate(const std::shared_ptr<video::Encoder>& encoder,
                                  std::int64_t bps) = 0;
  // The pacer's encoder target follows the primary's bitrate.
  virtual void UpdatePacerTarget(std::int64_t bps) = 0;
  // A live change was committed: the running encoder now runs at `quality`
  // (what the stream reports and a re-offer answers with from now on).
  virtual void LiveApplied(const QualitySettings& quality) = 0;
};

// The other monitors' streams, each with its own quality.
class MonitorStreams {
 public:
  virtual ~MonitorStreams() = default;
  virtual std::vector<int> Ids() = 0;
  virtual QualitySettings Quality(int id) = 0;
  virtual Result<void> Apply(int id, const QualitySettings& quality) = 0;
  // Tells the viewer the quality every stream runs with, the primary first,
  // for the request whose committed answer carried `revision`.
  virtual void ConfirmApplied(const std::string& request_id, const std::string& connection_epoch,
                              std::uint64_t revision) = 0;
};

}  // namespace qv::webrtc
