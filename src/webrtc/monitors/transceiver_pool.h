// The send-only transceivers of the monitor streams. A disabled stream's
// transceiver is not stopped but parked (no track, direction inactive) and
// handed to the next enabled stream, so enable/disable cycles reuse media
// sections instead of adding one each time: the session description stays
// as large as the most streams ever enabled at once.
#pragma once

#include <functional>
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

  // A send-only transceiver carrying `track`, preferring `codec` when given.
  Result<std::shared_ptr<rtc::peer::Transceiver>> Acquire(
      std::shared_ptr<rtc::peer::StaticSampleTrack> track,
      const std::optional<rtc::peer::CodecParameters>& codec);
  // Parks it for reuse.
  void Release(const std::shared_ptr<rtc::peer::Transceiver>& t);
  std::size_t parked() const;

 private:
  const std::function<rtc::peer::PeerSurface*()> surface_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<rtc::peer::Transceiver>> parked_;  // guarded by mu_
};

}  // namespace qv::webrtc
