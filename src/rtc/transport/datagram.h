// The seam between the layers of the WebRTC stack: ICE carries datagrams for
// DTLS, DTLS carries them for SCTP, and tests put an in-memory pair in place of
// any of them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace qv::rtc {

using PacketReceiver = std::function<void(std::span<const uint8_t> packet)>;

// One unreliable, message-preserving path. Implementations are thread-safe.
class DatagramTransport {
 public:
  virtual ~DatagramTransport() = default;

  // Hands one datagram to the path. False when the path is closed or the
  // datagram could not be queued; a true result is no promise of delivery.
  virtual bool Send(std::span<const uint8_t> packet) = 0;

  // Installs the receiver of incoming datagrams (an empty function detaches
  // it). Datagrams arrive one at a time on the transport's own thread; the
  // receiver must not block, and it is never called under a lock of the
  // transport, so it may call Send.
  virtual void SetReceiver(PacketReceiver receiver) = 0;
};

}  // namespace qv::rtc
