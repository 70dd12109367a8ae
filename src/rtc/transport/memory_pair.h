// Two in-memory datagram endpoints joined back to back, for tests of the
// layers above ICE.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "rtc/transport/datagram.h"

namespace qv::rtc {

// Decides the fate of one datagram in flight: true drops it. Called on the
// sending thread.
using DropFilter = std::function<bool(std::span<const uint8_t> packet)>;

// An endpoint of a memory pair. Datagrams sent on one end arrive at the other
// on a delivery thread of the receiving end, in order.
class MemoryEndpoint final : public DatagramTransport {
 public:
  ~MemoryEndpoint() override;

  bool Send(std::span<const uint8_t> packet) override;
  void SetReceiver(PacketReceiver receiver) override;

  // Drops datagrams sent from this end for which `filter` answers true.
  void SetDropFilter(DropFilter filter);

  // Holds each datagram sent from this end for `delay` before the other end
  // gets it (order is kept): a path with a round trip, for benchmarks. Set
  // it before sending.
  void SetDelay(std::chrono::microseconds delay);

  // Ends this side: later sends from either side fail, and its delivery
  // thread stops after the datagram in hand. Idempotent; the destructor calls
  // it.
  void Close();

  struct Shared;
  struct Private;
  explicit MemoryEndpoint(std::shared_ptr<Shared> shared, int side);

 private:
  std::shared_ptr<Shared> shared_;
  int side_;
};

std::pair<std::unique_ptr<MemoryEndpoint>, std::unique_ptr<MemoryEndpoint>> MakeMemoryPair();

}  // namespace qv::rtc
