#include "rtc/media/default_interceptors.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/format.h"
#include "core/log.h"
#include "rtc/cc/leaky_bucket_pacer.h"
#include "rtc/rtcp/report_block.h"
#include "rtc/rtp/extension_map.h"
#include "rtc/rtp/rtp_packet.h"

namespace qv::rtc::media {
namespace {

constexpr size_t kRtpHeaderSize = 12;

std::optional<uint32_t> SsrcOf(std::span<const uint8_t> packet) {
  if (packet.size() < kRtpHeaderSize) return std::nullopt;
  return (uint32_t{packet[8]} << 24) | (uint32_t{packet[9]} << 16) | (uint32_t{packet[10]} << 8) |
         uint32_t{packet[11]};
}

// A stream's transport-wide extension id: its own facts first, then the
// connection's negotiation. An audio stream whose remote takes no
// transport-wide feedback for it is not numbered: the numbers it used would
// read as lost in the feedback for the other streams.
std::optional<uint8_t> TransportCcId(const StreamInfo& info,
                                     const std::function<std::optional<uint8_t>()>& fallback) {
  if (info.mime_type.starts_with("audio/") && !info.HasFeedback("transport-cc")) {
    return std::nullopt;
  }
  if (auto id = info.extensions.IdOf(rtp::ExtensionType::kTransportWideCc)) return id;
  return fallback ? fallback() : std::nullopt;
}

// Streams whose receiver has no picture ids to join frames by, only the
// sequence numbers between them: H.264 and H.265, and a stream whose codec
// the stage was not told.
bool JoinsFramesBySequence(const StreamInfo& info) {
  std::string mime = info.mime_type;
  std::transform(mime.begin(), mime.end(), mime.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return mime.empty() || mime == "video/h264" || mime == "video/h265";
}

Result<std::vector<uint8_t>> StampTransportSequence(std::vector<uint8_t> packet, uint8_t id,
                                                    uint16_t seq) {
  auto parsed = rtp::ParseRtpPacket(packet);
  if (!parsed) return Fail(Errorf("media: transport-wide stamp: %w", parsed.error()));
  const uint8_t value[2] = {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
  if (auto r = parsed->header.SetExtension(id, value); !r) {
    return Fail(Errorf("media: transport-wide stamp: %w", r.error()));
  }
  auto bytes = rtp::SerializeRtp(*parsed);
  if (!bytes) return Fail(Errorf("media: transport-wide stamp: %w", bytes.error()));
  return std::move(*bytes);
}

// The stack's leaky bucket sends no padding, so it cannot make a probe
// cluster's bytes: it keeps the base's CreateProbeCluster, which ignores it.
class LeakyBucketSender final : public PacedSender {
 public:
  LeakyBucketSender(Clock& clock, Output output, cc::LeakyBucketConfig config)
      : pacer_(
            clock,
            [output = std::move(output)](cc::PacedPacket packet) {
              output(std::move(packet.data), -1);
            },
            config) {}
  ~LeakyBucketSender() override { pacer_.Close(); }

  void SetPacingRate(std::int64_t bps) override { pacer_.SetPacingRate(bps); }
  Result<void> Enqueue(std::vector<uint8_t> packet) override {
    return pacer_.Enqueue(cc::PacedPacket{std::move(packet)});
  }
  void Close() override { pacer_.Close(); }

 private:
  cc::LeakyBucketPacer pacer_;
};

// What a NACK may make us resend: a share of the attached estimator's
// target, read at the moment of resending.
class EstimatorBudget {
 public:
  static constexpr auto kWindow = std::chrono::milliseconds(250);

  EstimatorBudget(Clock& clock, std::function<std::int64_t()> target)
      : clock_(clock), target_(std::move(target)) {}

  bool Charge(size_t bytes) {
    const std::int64_t bps = target_ ? target_() : 0;
    if (bps <= 0) return true;
    const double per_second = static_cast<double>(bps) / 8.0;
    const double cap = per_second * std::chrono::duration<double>(kWindow).count();
    std::lock_guard lock(mu_);
    const auto now = clock_.Monotonic();
    if (!last_) {
      tokens_ = cap;
    } else {
      tokens_ += per_second * std::chrono::duration<double>(now - *last_).count();
    }
    last_ = now;
    tokens_ = std::min(tokens_, cap);
    if (tokens_ < static_cast<double>(bytes)) return false;
    tokens_ -= static_cast<double>(bytes);
    return true;
  }

 private:
  Clock& clock_;
  const std::function<std::int64_t()> target_;
  std::mutex mu_;
  double tokens_ = 0;                    // guarded by mu_
  std::optional<Clock::MonoTime> last_;  // guarded by mu_
};

class NackStage final : public Interceptor {
 public:
  NackStage(Clock& clock, std::shared_ptr<nack::Responder> responder,
            std::function<void(uint32_t)> request_keyframe)
      : clock_(clock),
        responder_(std::move(responder)),
        request_keyframe_(std::move(request_keyframe)) {}

  std::string_view Name() const override { return "nack-responder"; }

  // Every stream keeps a history: a NACK is answered whether or not the
  // stream's rows named "nack", as before the facts were known.
  PacketWriter BindLocalStream(const StreamInfo& info, PacketWriter writer) override {
    {
      std::lock_guard lock(mu_);
      writers_[info.ssrc] = writer;
      if (JoinsFramesBySequence(info)) {
        joins_by_sequence_.insert(info.ssrc);
      } else {
        joins_by_sequence_.erase(info.ssrc);
      }
    }
    return [this, writer = std::move(writer)](std::vector<uint8_t> packet) -> Result<void> {
      if (auto r = responder_->OnPacketSent(packet, clock_.Monotonic()); !r) {
        return Fail(Errorf("media: NACK history: %w", r.error()));
      }
      return writer(std::move(packet));
    };
  }

  void UnbindLocalStream(uint32_t ssrc) override {
    {
      std::lock_guard lock(mu_);
      writers_.erase(ssrc);
      joins_by_sequence_.erase(ssrc);
    }
    responder_->RemoveSsrc(ssrc);
  }

  // A receiver that joins frames by sequence numbers forgets the padding
  // past a hole once the stream has moved on about a hundred numbers; while
  // the oldest hole it waits on is that far behind, padding would only
  // spend the rest of that reach.
  bool AllowsPadding(uint32_t ssrc) override {
    {
      std::lock_guard lock(mu_);
      if (!joins_by_sequence_.contains(ssrc)) return true;
    }
    const auto now = clock_.Monotonic();
    const std::optional<uint16_t> behind = responder_->PaddingHeldBy(ssrc, now);
    if (!behind) return true;
    bool log = false;
    {
      std::lock_guard lock(mu_);
      if (!last_held_log_ || now - *last_held_log_ >= std::chrono::seconds(2)) {
        last_held_log_ = now;
        log = true;
      }
    }
    if (log) {
      log::Printf("[RTP] padding held: a hole %d numbers behind ssrc=%d held=%d", *behind, ssrc,
                  responder_->stats().padding_held);
    }
    return false;
  }

  void OnRtcp(const rtcp::Packet& packet) override {
    if (const auto* feedback = std::get_if<rtcp::TransportFeedback>(&packet)) {
      if (!responder_->HasOpenHoles()) return;
      std::vector<uint16_t> received;
      received.reserve(feedback->packets.size());
      for (const auto& status : feedback->packets) {
        if (status.received) received.push_back(status.sequence_number);
      }
      responder_->OnTransportReceived(received);
      return;
    }
    if (const auto* nack = std::get_if<rtcp::Nack>(&packet)) {
      PacketWriter writer;
      bool joins_by_sequence = false;
      {
        std::lock_guard lock(mu_);
        auto it = writers_.find(nack->media_ssrc);
        if (it == writers_.end()) return;
        writer = it->second;
        joins_by_sequence = joins_by_sequence_.contains(nack->media_ssrc);
      }
      const auto now = clock_.Monotonic();
      // Asked after the receiver let go of the padding past the hole: the
      // repair still goes, but its frames wait for a keyframe whatever we
      // send, and the sooner one is asked for the shorter the wait.
      const bool too_late =
          joins_by_sequence && responder_->TooLateToJoin(nack->media_ssrc, nack->sequence_numbers);
      auto resend = responder_->OnNack(nack->media_ssrc, nack->sequence_numbers, now);
      for (auto& bytes : resend) {
        if (auto r = writer(std::move(bytes)); !r) {
          log::Printf("[RTP] NACK resend failed: %v", r.error());
        }
      }
      LogUnanswered(now);
      if (too_late && request_keyframe_) {
        log::Printf("[RTP] NACK too late to join ssrc=%d late=%d: asking for a keyframe",
                    nack->media_ssrc, responder_->stats().too_late_to_join);
        request_keyframe_(nack->media_ssrc);
      }
      return;
    }
    // A report block answering our SR gives the round trip, which keeps the
    // responder from resending a repair that is still in flight.
    const std::vector<rtcp::ReportBlock>* blocks = nullptr;
    if (const auto* rr = std::get_if<rtcp::ReceiverReport>(&packet)) blocks = &rr->report_blocks;
    if (const auto* sr = std::get_if<rtcp::SenderReport>(&packet)) blocks = &sr->report_blocks;
    if (!blocks) return;
    for (const auto& block : *blocks) {
      if (auto rtt = rtcp::RoundTripTime(block, rtcp::ToNtp(clock_.Now()))) {
        responder_->SetRtt(*rtt, clock_.Monotonic());
      }
    }
  }

 private:
  // A repair asked for and not sent holds the receiver's next frame until it
  // gives up and asks for a keyframe: one line, at most every 2 s, when
  // asked-for packets went unanswered since the last.
  void LogUnanswered(Clock::MonoTime now) {
    const nack::ResponderStats s = responder_->stats();
    const uint64_t unanswered = s.missing + s.refused_by_budget + s.over_burst;
    {
      std::lock_guard lock(mu_);
      if (unanswered == logged_unanswered_) return;
      if (last_log_ && now - *last_log_ < std::chrono::seconds(2)) return;
      last_log_ = now;
      logged_unanswered_ = unanswered;
    }
    log::Printf(
        "[RTP] NACK unanswered requested=%d resent=%d missing=%d refused=%d over_burst=%d "
        "within_rtt=%d",
        s.packets_requested, s.packets_resent, s.missing, s.refused_by_budget, s.over_burst,
        s.resent_within_rtt);
  }

  Clock& clock_;
  const std::shared_ptr<nack::Responder> responder_;
  const std::function<void(uint32_t)> request_keyframe_;
  std::mutex mu_;
  std::map<uint32_t, PacketWriter> writers_;      // guarded by mu_; towards the pacer
  std::set<uint32_t> joins_by_sequence_;          // guarded by mu_
  std::optional<Clock::MonoTime> last_log_;       // guarded by mu_
  std::optional<Clock::MonoTime> last_held_log_;  // guarded by mu_
  uint64_t logged_unanswered_ = 0;                // guarded by mu_
};

// Between the pacer and the transport: tells the NACK responder (whose
// stage sits before the pacer) when each packet left for the wire.
// Each packet carries its transport-wide number by then (the congestion
// stage numbers it as it leaves the pacer): read while a hole is open, so
// that the peer's feedback can tell the responder which repair arrived.
class DepartureStage final : public Interceptor {
 public:
  DepartureStage(Clock& clock, std::shared_ptr<nack::Responder> responder,
                 std::function<std::optional<uint8_t>()> transport_cc_id)
      : clock_(clock), responder_(std::move(responder)), fallback_id_(std::move(transport_cc_id)) {}

  std::string_view Name() const override { return "nack-departures"; }

  PacketWriter BindLocalStream(const StreamInfo& info, PacketWriter writer) override {
    return [this, info, writer = std::move(writer)](std::vector<uint8_t> packet) -> Result<void> {
      std::optional<uint16_t> transport;
      if (responder_->HasOpenHoles()) transport = TransportNumber(packet, info);
      responder_->OnPacketLeft(packet, clock_.Monotonic(), transport);
      return writer(std::move(packet));
    };
  }

 private:
  std::optional<uint16_t> TransportNumber(std::span<const uint8_t> packet,
                                          const StreamInfo& info) const {
    const std::optional<uint8_t> id = TransportCcId(info, fallback_id_);
    if (!id) return std::nullopt;
    auto view = rtp::ParseRtp(packet);
    if (!view) return std::nullopt;
    return rtp::TransportSequenceNumberAt(view->header, *id);
  }

  Clock& clock_;
  const std::shared_ptr<nack::Responder> responder_;
  const std::function<std::optional<uint8_t>()> fallback_id_;
};

class StamperStage final : public Interceptor {
 public:
  explicit StamperStage(std::function<std::optional<uint8_t>()> id) : fallback_(std::move(id)) {}

  std::string_view Name() const override { return "transport-cc-stamper"; }

  PacketWriter BindLocalStream(const StreamInfo& info, PacketWriter writer) override {
    const std::optional<uint8_t> own = info.extensions.IdOf(rtp::ExtensionType::kTransportWideCc);
    return [this, own, writer = std::move(writer)](std::vector<uint8_t> packet) -> Result<void> {
      const std::optional<uint8_t> id = own ? own : (fallback_ ? fallback_() : std::nullopt);
      if (!id) return writer(std::move(packet));
      auto stamped = StampTransportSequence(std::move(packet), *id, next_seq_.fetch_add(1));
      if (!stamped) return Fail(stamped.error());
      return writer(std::move(*stamped));
    };
  }

 private:
  const std::function<std::optional<uint8_t>()> fallback_;
  std::atomic<uint16_t> next_seq_{1};
};

// The stage numbers each paced packet transport-wide and the media plane
// reports it sent by that number: this layer between them gives the report
// the probe cluster the pacer sent the packet in.
class ProbeTaggingEstimator final : public cc::EstimatorWrapper {
 public:
  using cc::EstimatorWrapper::EstimatorWrapper;

  // For the packet numbered `sequence`, about to be written.
  void Mark(uint16_t sequence, int cluster) {
    std::lock_guard lock(mu_);
    marks_[sequence] = cluster;
    marked_.store(marks_.size(), std::memory_order_relaxed);
  }
  // After the write: a packet that never reached the wire leaves no mark for
  // the next packet to take the number.
  void Unmark(uint16_t sequence) {
    std::lock_guard lock(mu_);
    marks_.erase(sequence);
    marked_.store(marks_.size(), std::memory_order_relaxed);
  }

  void OnPacketSent(const cc::SentPacket& packet) override {
    cc::SentPacket tagged = packet;
    if (tagged.probe_cluster < 0 && marked_.load(std::memory_order_relaxed) > 0) {
      std::lock_guard lock(mu_);
      if (auto it = marks_.find(packet.sequence); it != marks_.end()) {
        tagged.probe_cluster = it->second;
        marks_.erase(it);
        marked_.store(marks_.size(), std::memory_order_relaxed);
      }
    }
    cc::EstimatorWrapper::OnPacketSent(tagged);
  }

 private:
  std::mutex mu_;
  std::map<uint16_t, int> marks_;  // guarded by mu_
  std::atomic<size_t> marked_{0};  // marks_.size(), read without the lock
};

class CongestionStage final : public Interceptor {
 public:
  explicit CongestionStage(std::function<std::optional<uint8_t>()> transport_cc_id)
      : fallback_id_(std::move(transport_cc_id)) {}
  ~CongestionStage() override { Close(); }

  std::string_view Name() const override { return "congestion-control"; }

  Result<void> Init(Clock& clock, const EstimatorFactory& factory) {
    CongestionContext context{
        .clock = &clock,
        .output = [this](std::vector<uint8_t> packet,
                         int probe_cluster) { Route(std::move(packet), probe_cluster); },
    };
    auto made = factory(context);
    if (!made) return Fail(Errorf("media: congestion control: %w", made.error()));
    if (!made->pacer || !made->estimator) {
      return Fail(Errorf("media: congestion control: the estimator factory made no %s",
                         made->pacer ? "estimator" : "pacer"));
    }
    pacer_ = std::move(made->pacer);
    auto tagging = std::make_unique<ProbeTaggingEstimator>(std::move(made->estimator));
    tagging_ = tagging.get();
    estimator_ = std::move(tagging);
    return {};
  }
  cc::BandwidthEstimator& estimator() { return *estimator_; }

  PacketWriter BindLocalStream(const StreamInfo& info, PacketWriter writer) override {
    {
      std::unique_lock lock(mu_);
      streams_[info.ssrc] = Stream{std::move(writer), info};
    }
    return [this](std::vector<uint8_t> packet) { return pacer_->Enqueue(std::move(packet)); };
  }

  void UnbindLocalStream(uint32_t ssrc) override {
    std::unique_lock lock(mu_);
    streams_.erase(ssrc);
  }

  void Close() override {
    if (estimator_) estimator_->Close();
    if (pacer_) pacer_->Close();
  }

 private:
  struct Stream {
    PacketWriter writer;
    StreamInfo info;
  };

  // A packet leaving the pacer: a fresh transport-wide number (so the
  // numbers on the wire follow the send order, repairs and reordering
  // included), then its stream's writer.
  void Route(std::vector<uint8_t> packet, int probe_cluster) {
    const std::optional<uint32_t> ssrc = SsrcOf(packet);
    PacketWriter writer;
    std::optional<uint8_t> id;
    {
      std::shared_lock lock(mu_);
      auto it = ssrc ? streams_.find(*ssrc) : streams_.end();
      if (it == streams_.end()) {
        log::Printf("[RTP] pacer: no stream for SSRC %d; packet dropped", ssrc.value_or(0));
        return;
      }
      writer = it->second.writer;
      id = TransportCcId(it->second.info, fallback_id_);
    }
    std::optional<uint16_t> seq;
    if (id) {
      seq = next_seq_.fetch_add(1);
      auto stamped = StampTransportSequence(std::move(packet), *id, *seq);
      if (!stamped) {
        log::Printf("[RTP] pacer: %v", stamped.error());
        return;
      }
      packet = std::move(*stamped);
    }
    // Only a numbered packet can be matched to its cluster's feedback.
    const bool marked = seq && probe_cluster >= 0 && tagging_;
    if (marked) tagging_->Mark(*seq, probe_cluster);
    if (auto r = writer(std::move(packet)); !r)
      log::Printf("[RTP] paced send failed: %v", r.error());
    if (marked) tagging_->Unmark(*seq);
  }

  const std::function<std::optional<uint8_t>()> fallback_id_;
  std::shared_mutex mu_;
  std::map<uint32_t, Stream> streams_;  // guarded by mu_
  std::atomic<uint16_t> next_seq_{1};
  // The estimator may hold the pacer: it goes first.
  std::unique_ptr<PacedSender> pacer_;
  std::unique_ptr<cc::BandwidthEstimator> estimator_;
  ProbeTaggingEstimator* tagging_ = nullptr;  // estimator_, set before packets flow
};

class TapStage final : public Interceptor {
 public:
  explicit TapStage(TapHook hook) : hook_(std::move(hook)) {}
  std::string_view Name() const override { return "tap"; }
  PacketWriter BindLocalStream(const StreamInfo&, PacketWriter writer) override {
    return [this, writer = std::move(writer)](std::vector<uint8_t> packet) {
      hook_(packet);
      return writer(std::move(packet));
    };
  }

 private:
  const TapHook hook_;
};

}  // namespace

PacerFactory LeakyBucketPacerFactory(cc::LeakyBucketConfig config) {
  return
      [config](Clock& clock, PacedSender::Output output) -> Result<std::unique_ptr<PacedSender>> {
        return std::make_unique<LeakyBucketSender>(clock, std::move(output), config);
      };
}

EstimatorFactory StackEstimatorFactory(PacerFactory pacer, cc::EstimatorConfig config) {
  if (!pacer) pacer = LeakyBucketPacerFactory();
  return [pacer, config](const CongestionContext& context) -> Result<Congestion> {
    if (!context.clock) return Fail(Errorf("no clock"));
    auto made = pacer(*context.clock, context.output);
    if (!made) return Fail(Errorf("pacer: %w", made.error()));
    Congestion out;
    out.pacer = std::move(*made);
    auto estimator = cc::SendSideEstimator::Create(*context.clock, *out.pacer, config);
    if (!estimator) return Fail(estimator.error());
    out.estimator = std::move(*estimator);
    return out;
  };
}

namespace {

std::shared_ptr<nack::Responder> MakeResponder(const nack::ResponderOptions& options,
                                               const InterceptorContext& context) {
  nack::ResponderOptions with_budget = options;
  if (!with_budget.budget) {
    auto budget = std::make_shared<EstimatorBudget>(*context.clock, context.target_bitrate);
    with_budget.budget = [budget](size_t bytes) { return budget->Charge(bytes); };
  }
  return std::make_shared<nack::Responder>(std::move(with_budget));
}

}  // namespace

InterceptorFactory NackResponderInterceptor(nack::ResponderOptions options) {
  return [options](const InterceptorContext& context) -> Result<std::unique_ptr<Interceptor>> {
    if (!context.clock) return Fail(Errorf("media: NACK responder: no clock"));
    return std::make_unique<NackStage>(*context.clock, MakeResponder(options, context),
                                       context.request_keyframe);
  };
}

NackInterceptors NackResponderInterceptors(nack::ResponderOptions options) {
  // One build of a registry calls the departure factory first, then the
  // responder's, on one thread: the responder made for the one is handed to
  // the other. Keyed by that thread, so that copies of the registry built
  // at the same time on other threads never share a responder.
  struct Handover {
    std::mutex mu;
    std::map<std::thread::id, std::shared_ptr<nack::Responder>> made;  // guarded by mu
  };
  auto handover = std::make_shared<Handover>();
  NackInterceptors out;
  out.departures = [options, handover](
                       const InterceptorContext& context) -> Result<std::unique_ptr<Interceptor>> {
    if (!context.clock) return Fail(Errorf("media: NACK responder: no clock"));
    auto responder = MakeResponder(options, context);
    {
      std::lock_guard lock(handover->mu);
      handover->made[std::this_thread::get_id()] = responder;
    }
    return std::make_unique<DepartureStage>(*context.clock, std::move(responder),
                                            context.transport_cc_id);
  };
  out.responder = [options, handover](
                      const InterceptorContext& context) -> Result<std::unique_ptr<Interceptor>> {
    if (!context.clock) return Fail(Errorf("media: NACK responder: no clock"));
    std::shared_ptr<nack::Responder> responder;
    {
      std::lock_guard lock(handover->mu);
      if (auto node = handover->made.extract(std::this_thread::get_id())) {
        responder = std::move(node.mapped());
      }
    }
    if (!responder) responder = MakeResponder(options, context);
    return std::make_unique<NackStage>(*context.clock, std::move(responder),
                                       context.request_keyframe);
  };
  return out;
}

InterceptorFactory TransportCcStamper() {
  return [](const InterceptorContext& context) -> Result<std::unique_ptr<Interceptor>> {
    return std::make_unique<StamperStage>(context.transport_cc_id);
  };
}

InterceptorFactory CongestionControlInterceptor(EstimatorFactory factory) {
  return [factory](const InterceptorContext& context) -> Result<std::unique_ptr<Interceptor>> {
    if (!context.clock) return Fail(Errorf("media: congestion control: no clock"));
    const EstimatorFactory& chosen = context.estimator_factory ? context.estimator_factory
                                     : factory                 ? factory
                                                               : StackEstimatorFactory();
    auto stage = std::make_unique<CongestionStage>(context.transport_cc_id);
    if (auto r = stage->Init(*context.clock, chosen); !r) return Fail(r.error());
    if (context.attach_estimator) context.attach_estimator(stage->estimator());
    return stage;
  };
}

InterceptorFactory TapInterceptor(TapHook hook) {
  return [hook](const InterceptorContext&) -> Result<std::unique_ptr<Interceptor>> {
    if (!hook) return Fail(Errorf("media: tap: no hook"));
    return std::make_unique<TapStage>(hook);
  };
}

InterceptorRegistry DefaultInterceptors(DefaultInterceptorOptions options) {
  InterceptorRegistry registry;
  if (options.tap) registry.Add(TapInterceptor(std::move(options.tap)));
  NackInterceptors nack = NackResponderInterceptors(std::move(options.nack));
  registry.Add(std::move(nack.departures));
  registry.Add(CongestionControlInterceptor(
      options.pacer ? StackEstimatorFactory(std::move(options.pacer)) : EstimatorFactory{}));
  registry.Add(std::move(nack.responder));
  return registry;
}

}  // namespace qv::rtc::media
