// The attempt's media peer as the session's parts reach it. The parts are
// made before the peer (the peer takes them at construction) and outlive
// it, so each asks here for the peer of the moment: null before it is built
// and again once the session has closed it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "webrtc/peer_connection.h"

namespace qv::session {

class PeerLink {
 public:
  webrtc::PeerConnection* get() const { return peer_.load(std::memory_order_acquire); }
  void Set(webrtc::PeerConnection* peer) { peer_.store(peer, std::memory_order_release); }

  // The open "control_reliable" channel, or null.
  std::shared_ptr<webrtc::ControlChannel> ControlReliable() const {
    auto* p = get();
    return p ? p->dispatch().OpenControlReliable() : nullptr;
  }
  // The path policy's ceiling in bits per second (0: none).
  std::int64_t PathCeilingBps() const {
    auto* p = get();
    return p ? p->PathCeilingBps() : 0;
  }
  // `bps` held to the path ceiling.
  std::int64_t Capped(std::int64_t bps) const {
    const std::int64_t ceiling = PathCeilingBps();
    return ceiling > 0 && ceiling < bps ? ceiling : bps;
  }
  webrtc::mediaregistry::PeerMedia Media() const {
    auto* p = get();
    return p ? p->Media() : webrtc::mediaregistry::PeerMedia{};
  }

 private:
  std::atomic<webrtc::PeerConnection*> peer_{nullptr};
};

}  // namespace qv::session
