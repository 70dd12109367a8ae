// The interceptor chain of the media plane. Each stage binds the local
// streams it is told of, with their facts, and wraps the stream's writer: the
// writer a stage is given leads towards the transport, the one it returns is
// what the stages further out (and the sender) write into. Every stage also
// sees the RTCP that arrives.
//
// Order: the FIRST registered interceptor sits NEXT TO THE TRANSPORT; each
// later one wraps the writers of those before it, so a packet passes the
// stages from the last registered to the first, then the wire.
//
// Threads: writers run on whichever thread writes into them (the track's
// writer, or a pacer's timer thread for the stages below it); OnRtcp runs on
// the RTCP receive thread. Stages are thread-safe and call the writers they
// were given outside their own locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "rtc/cc/estimator.h"
#include "rtc/cc/pacer.h"
#include "rtc/rtcp/packets.h"
#include "rtc/rtp/extension_map.h"

namespace qv::rtc::media {

// Hands a serialized RTP packet of one stream on towards the transport.
using PacketWriter = std::function<Result<void>(std::vector<uint8_t> packet)>;
// The old name of a writer; the same thing.
using SendFn = PacketWriter;

// A local stream as negotiated: what a stage needs to decide whether and how
// it handles the stream.
struct StreamInfo {
  uint32_t ssrc = 0;
  uint8_t payload_type = 0;
  std::string mime_type;  // "video/VP8", "audio/opus"; empty when not told
  uint32_t clock_rate = 90000;
  // The header extensions negotiated for the stream's m-line.
  rtp::ExtensionMap extensions;
  // The codec's a=rtcp-fb types: "nack", "nack pli", "ccm fir",
  // "transport-cc", "goog-remb". Empty when the sender was not told; stages
  // then treat the stream as supporting what they do.
  std::vector<std::string> rtcp_feedback;

  // Whether the remote takes `type` feedback for this stream (true when
  // nothing was told).
  bool HasFeedback(std::string_view type) const;
};

class Interceptor {
 public:
  virtual ~Interceptor() = default;

  virtual std::string_view Name() const = 0;
  // Called once per local stream, before it sends: `writer` leads to the
  // transport (through the stages registered before this one). Returns the
  // writer for the stream's packets, `writer` itself when the stage leaves
  // the stream alone.
  virtual PacketWriter BindLocalStream(const StreamInfo& info, PacketWriter writer) = 0;
  // The stream stopped; the stage drops what it kept for it.
  virtual void UnbindLocalStream(uint32_t /*ssrc*/) {}
  // Every RTCP packet from the remote that concerns one of our senders (or
  // the whole transport); a stage may resend through the writers it keeps.
  virtual void OnRtcp(const rtcp::Packet& /*packet*/) {}
  // Whether the stream `ssrc` may send padding-only packets now (asked
  // before they are numbered, from the padding source's thread).
  virtual bool AllowsPadding(uint32_t /*ssrc*/) { return true; }
  // Bounded and idempotent; afterwards the stage sends nothing.
  virtual void Close() {}
};

// A pacer the congestion-control stage can queue into; the estimator sets
// its rate through cc::Pacer. Thread-safe.
class PacedSender : public cc::Pacer {
 public:
  // Where paced packets go, on the pacer's own thread: the stack then
  // re-stamps the transport-wide number and hands the packet to its stream's
  // writer. `probe_cluster` is the id of the probe cluster the packet was
  // sent in (cc::ProbeCluster), -1 for none: the estimator matches the
  // cluster's feedback by it.
  using Output = std::function<void(std::vector<uint8_t> packet, int probe_cluster)>;

  virtual Result<void> Enqueue(std::vector<uint8_t> packet) = 0;
  // Idempotent and bounded; drops what is queued. Output is not called after.
  virtual void Close() = 0;
};

// What the congestion-control stage gives the estimator factory: the
// connection's clock and where its pacer is to send.
struct CongestionContext {
  Clock* clock = nullptr;
  PacedSender::Output output;
};

// A pacer and the estimator that drives it (the estimator may hold the pacer
// by reference: the stage destroys the estimator first).
struct Congestion {
  std::unique_ptr<PacedSender> pacer;
  std::unique_ptr<cc::BandwidthEstimator> estimator;
};

// Made once per connection. The factory makes its own pacer and may wrap the
// estimator it returns (cc::EstimatorWrapper).
using EstimatorFactory = std::function<Result<Congestion>(const CongestionContext&)>;

// What the media plane lends the stages it builds. The functions stay valid
// for the chain's life.
struct InterceptorContext {
  Clock* clock = nullptr;
  // The connection's negotiated transport-wide sequence-number extension id,
  // for a stream whose own facts name none; read per packet, so a
  // renegotiation takes effect at once.
  std::function<std::optional<uint8_t>()> transport_cc_id;
  // The estimator factory the program configured; empty: the stage's own.
  EstimatorFactory estimator_factory;
  // A congestion-control stage announces its estimator (as made, wrapping
  // included) here.
  std::function<void(cc::BandwidthEstimator&)> attach_estimator;
  // The target of whatever estimator is attached, read at the moment of
  // asking; 0 when none is.
  std::function<std::int64_t()> target_bitrate;
  // Asks the sender of `ssrc` for a keyframe (its SenderConfig's
  // on_keyframe_needed); called outside the plane's locks.
  std::function<void(uint32_t ssrc)> request_keyframe;
};

using InterceptorFactory =
    std::function<Result<std::unique_ptr<Interceptor>>(const InterceptorContext&)>;

class InterceptorRegistry {
 public:
  // Appends a stage. The first added sits next to the transport; each later
  // one wraps the ones before it.
  void Add(InterceptorFactory factory) { factories_.push_back(std::move(factory)); }
  size_t size() const { return factories_.size(); }

  // One stage from each factory, in registration order; the first failure
  // ends the build.
  Result<std::vector<std::unique_ptr<Interceptor>>> Build(const InterceptorContext& context) const;

 private:
  std::vector<InterceptorFactory> factories_;
};

// Writes `writer` through every stage of `chain` for `info`, the first stage
// innermost: the writer a sender uses for the stream.
PacketWriter BindChain(const std::vector<std::unique_ptr<Interceptor>>& chain,
                       const StreamInfo& info, PacketWriter transport);

}  // namespace qv::rtc::media
