// The stack's own send-path stages. The default registry, innermost first:
// an optional tap (sees each packet as it leaves for the wire), congestion
// control (the estimator and the pacer it drives; packets leave the pacer
// re-stamped with the transport-wide number, so the numbers on the wire
// follow the send order), and the NACK responder (keeps what was sent,
// answers NACKs by resending through the pacer, within a budget read from the
// attached estimator at the moment of resending).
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
#include "rtc/cc/send_side_estimator.h"
#include "rtc/media/interceptor.h"
#include "rtc/nack/responder.h"

namespace qv::rtc::media {

using PacerFactory =
    std::function<Result<std::unique_ptr<PacedSender>>(Clock& clock, PacedSender::Output output)>;

// cc::LeakyBucketPacer on the context's clock.
PacerFactory LeakyBucketPacerFactory(cc::LeakyBucketConfig config = {});

// The stack's congestion control: a pacer from `pacer` (empty: a leaky
// bucket) driven by a cc::SendSideEstimator with `config`.
EstimatorFactory StackEstimatorFactory(PacerFactory pacer = {}, cc::EstimatorConfig config = {});

using TapHook = std::function<void(std::span<const uint8_t> packet)>;

// Keeps a history for every stream it binds. An empty budget in
// `options` means the attached estimator's target: resends may use up to a
// quarter second's worth of it, refilled at that rate (no limit while the
// target is 0).
InterceptorFactory NackResponderInterceptor(nack::ResponderOptions options = {});
// The same responder for a chain with a pacer: `responder` goes after the
// congestion-control stage (its resends are paced) and `departures` before
// it, next to the transport, so that a packet's age in the history counts
// from when it left the pacer rather than from when it entered the queue.
// Register both in one registry, in that order of building.
struct NackInterceptors {
  InterceptorFactory departures;
  InterceptorFactory responder;
};
NackInterceptors NackResponderInterceptors(nack::ResponderOptions options = {});
// Writes the next transport-wide sequence number into every packet of a
// stream that negotiated the extension, as it passes: for chains whose
// pacing does not stamp at send time.
InterceptorFactory TransportCcStamper();
// Makes the connection's estimator and pacer (the context's factory when the
// program set one, else `factory`, else StackEstimatorFactory()), announces
// the estimator and queues every bound stream's packets in the pacer.
InterceptorFactory CongestionControlInterceptor(EstimatorFactory factory = {});
InterceptorFactory TapInterceptor(TapHook hook);

struct DefaultInterceptorOptions {
  nack::ResponderOptions nack;
  PacerFactory pacer;  // empty: a LeakyBucketPacer (unless the plane's estimator factory is set)
  TapHook tap;         // empty: no tap stage
};

// Tap (when given), congestion control, NACK responder: registered in that
// order, so the tap sits next to the transport.
InterceptorRegistry DefaultInterceptors(DefaultInterceptorOptions options = {});

}  // namespace qv::rtc::media
