// The stack's own send-path stages, in the order the default registry chains
// them: the NACK responder (keeps what was sent, answers NACKs by resending
// through the stages after it, so a repair is stamped and paced like any
// packet), the transport-wide sequence-number stamper, the pacer, and a tap
// that sees each packet as it leaves for the wire.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "rtc/cc/leaky_bucket.h"
#include "rtc/cc/pacer.h"
#include "rtc/media/interceptor.h"
#include "rtc/nack/responder.h"

namespace qv::rtc::media {

// A pacer the chain can queue into; the congestion controller sets its rate
// through cc::Pacer. Thread-safe.
class PacedSender : public cc::Pacer {
 public:
  // Where paced packets go, on the pacer's own thread.
  using Output = std::function<void(std::vector<uint8_t> packet)>;

  virtual Result<void> Enqueue(std::vector<uint8_t> packet) = 0;
  // Idempotent and bounded; drops what is queued. Output is not called after.
  virtual void Close() = 0;
};

using PacerFactory =
    std::function<Result<std::unique_ptr<PacedSender>>(Clock& clock, PacedSender::Output output)>;

// cc::LeakyBucketPacer on the context's clock.
PacerFactory LeakyBucketPacerFactory(cc::LeakyBucketConfig config = {});

using TapHook = std::function<void(std::span<const uint8_t> packet)>;

InterceptorFactory NackResponderInterceptor(nack::ResponderOptions options = {});
// Writes the next transport-wide sequence number into every packet while the
// extension is negotiated; passes packets unchanged otherwise.
InterceptorFactory TransportCcStamper();
// Queues packets in the pacer the factory makes and announces it to the
// congestion controller. An empty factory means LeakyBucketPacerFactory().
InterceptorFactory PacingInterceptor(PacerFactory factory = {});
InterceptorFactory TapInterceptor(TapHook hook);

struct DefaultInterceptorOptions {
  nack::ResponderOptions nack;
  PacerFactory pacer;  // empty: a LeakyBucketPacer
  TapHook tap;         // empty: no tap stage
};

// NACK responder, stamper, pacer, tap: in that order.
InterceptorRegistry DefaultInterceptors(DefaultInterceptorOptions options = {});

}  // namespace qv::rtc::media
