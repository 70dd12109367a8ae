// The send-only transceivers of the monitor streams. A disabled stream's
// transceiver is not stopped but parked (no track, direction unchanged) and
// handed back when the same monitor is enabled again, so enable/disable
// cycles reuse media sections instead of adding one each time: the session
// description holds at most one section per monitor. (A section is not
// handed to another monitor: the viewer keeps the receiver it made for the
// first one, and its decoder would see a foreign stream on it.)
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/error.h"
#include "rtc/peer/peer_surface.h"

namespace qv::webrtc {

class TransceiverPool {
 public:
  // `surface` gives the stack peer, or null before there is one.
  explicit TransceiverPool(std::function<rtc::peer::PeerSurface*()> surface)
      : surface_(std::move(surface)) {}

  // A send-only transceiver carrying `track` for `monitor`, preferring
  // `codec` when given.
  Result<std::shared_ptr<rtc::peer::Transceiver>> Acquire(
      int monitor, std::shared_ptr<rtc::peer::StaticSampleTrack> track,
      const std::optional<rtc::peer::CodecParameters>& codec);
  // Parks it for the monitor's next enable.
  void Release(int monitor, const std::shared_ptr<rtc::peer::Transceiver>& t);
  // The track the monitor's parked section carried, to carry again (its RTP
  // timestamps run on, which the viewer's receiver expects); null when none.
  std::shared_ptr<rtc::peer::StaticSampleTrack> ParkedTrack(int monitor) const;
  std::size_t parked() const;

 private:
  const std::function<rtc::peer::PeerSurface*()> surface_;
  mutable std::mutex mu_;
  struct Parked {
    std::shared_ptr<rtc::peer::Transceiver> transceiver;
    std::shared_ptr<rtc::peer::StaticSampleTrack> track;
  };
  std::map<int, Parked> parked_;  // guarded by mu_
};

}  // namespace qv::webrtc
