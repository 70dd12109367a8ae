// The interceptor chain of the media plane: ordered stages an outgoing RTP
// packet passes before the wire, each of which also sees the RTCP that
// arrives. A registry holds the factories in order; the media plane builds
// one chain per peer connection from it.
//
// Threads: Send runs on whichever thread hands a stage its packet (the track's
// writer, or a pacer's timer thread for the stages after it); OnRtcp runs on
// the receive thread. Stages are thread-safe and call `next` outside their
// own locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "rtc/cc/pacer.h"
#include "rtc/rtcp/packets.h"

namespace qv::rtc::media {

// Hands a serialized RTP packet to the rest of the chain.
using SendFn = std::function<Result<void>(std::vector<uint8_t> packet)>;

class Interceptor {
 public:
  virtual ~Interceptor() = default;

  virtual std::string_view Name() const = 0;
  // Called once, before any Send or OnRtcp: `next` is the rest of the chain
  // after this stage, ending at the wire.
  virtual void Bind(SendFn next) = 0;
  // One outgoing RTP packet; the stage passes it on (now or later) or not.
  virtual Result<void> Send(std::vector<uint8_t> packet) = 0;
  // Every RTCP packet from the remote that concerns one of our senders (or
  // the whole transport); a stage may send packets of its own through `next`.
  virtual void OnRtcp(const rtcp::Packet& /*packet*/) {}
  // Bounded and idempotent; afterwards the stage sends nothing.
  virtual void Close() {}
};

// What the media plane lends the stages it builds. The functions stay valid
// for the chain's life.
struct InterceptorContext {
  Clock* clock = nullptr;
  // The negotiated transport-wide sequence-number extension id, if any; read
  // per packet, so a renegotiation takes effect at once.
  std::function<std::optional<uint8_t>()> transport_cc_id;
  // A pacing stage announces its pacer here, and the congestion controller's
  // estimator factory is given it.
  std::function<void(cc::Pacer&)> attach_pacer;
};

using InterceptorFactory =
    std::function<Result<std::unique_ptr<Interceptor>>(const InterceptorContext&)>;

class InterceptorRegistry {
 public:
  // Appends a stage; packets pass stages in the order they were added.
  void Add(InterceptorFactory factory) { factories_.push_back(std::move(factory)); }
  size_t size() const { return factories_.size(); }

  // One stage from each factory, in order; the first failure ends the build.
  Result<std::vector<std::unique_ptr<Interceptor>>> Build(const InterceptorContext& context) const;

 private:
  std::vector<InterceptorFactory> factories_;
};

}  // namespace qv::rtc::media
