#include "rtc/media/default_interceptors.h"

#include <mutex>

#include "core/format.h"
#include "core/log.h"
#include "rtc/cc/leaky_bucket_pacer.h"
#include "rtc/rtcp/report_block.h"
#include "rtc/rtp/extension_map.h"
#include "rtc/rtp/rtp_packet.h"

namespace qv::rtc::media {
namespace {

class LeakyBucketSender final : public PacedSender {
 public:
  LeakyBucketSender(Clock& clock, Output output, cc::LeakyBucketConfig config)
      : pacer_(
            clock,
            [output = std::move(output)](cc::PacedPacket packet) {
              output(std::move(packet.data));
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

class NackStage final : public Interceptor {
 public:
  NackStage(Clock& clock, nack::ResponderOptions options)
      : clock_(clock), responder_(std::move(options)) {}

  std::string_view Name() const override { return "nack-responder"; }
  void Bind(SendFn next) override { next_ = std::move(next); }

  Result<void> Send(std::vector<uint8_t> packet) override {
    if (auto r = responder_.OnPacketSent(packet, clock_.Monotonic()); !r) {
      return Fail(Errorf("media: NACK history: %w", r.error()));
    }
    return next_(std::move(packet));
  }

  void OnRtcp(const rtcp::Packet& packet) override {
    if (const auto* nack = std::get_if<rtcp::Nack>(&packet)) {
      auto resend = responder_.OnNack(nack->media_ssrc, nack->sequence_numbers, clock_.Monotonic());
      for (auto& bytes : resend) {
        if (auto r = next_(std::move(bytes)); !r)
          log::Printf("[RTP] NACK resend failed: %v", r.error());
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
      if (auto rtt = rtcp::RoundTripTime(block, rtcp::ToNtp(clock_.Now()))) responder_.SetRtt(*rtt);
    }
  }

 private:
  Clock& clock_;
  nack::Responder responder_;
  SendFn next_;
};

class StamperStage final : public Interceptor {
 public:
  explicit StamperStage(std::function<std::optional<uint8_t>()> id) : id_(std::move(id)) {}

  std::string_view Name() const override { return "transport-cc-stamper"; }
  void Bind(SendFn next) override { next_ = std::move(next); }

  Result<void> Send(std::vector<uint8_t> packet) override {
    const std::optional<uint8_t> id = id_ ? id_() : std::nullopt;
    if (!id) return next_(std::move(packet));
    auto parsed = rtp::ParseRtpPacket(packet);
    if (!parsed) return Fail(Errorf("media: transport-wide stamp: %w", parsed.error()));
    uint16_t seq = 0;
    {
      std::lock_guard lock(mu_);
      seq = next_seq_++;
    }
    const uint8_t value[2] = {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    if (auto r = parsed->header.SetExtension(*id, value); !r) {
      return Fail(Errorf("media: transport-wide stamp: %w", r.error()));
    }
    auto bytes = rtp::SerializeRtp(*parsed);
    if (!bytes) return Fail(Errorf("media: transport-wide stamp: %w", bytes.error()));
    return next_(std::move(*bytes));
  }

 private:
  const std::function<std::optional<uint8_t>()> id_;
  SendFn next_;
  std::mutex mu_;
  uint16_t next_seq_ = 1;  // guarded by mu_
};

class PacingStage final : public Interceptor {
 public:
  std::string_view Name() const override { return "pacer"; }

  // Makes the pacer; its output reads next_, which Bind sets before any
  // packet can be queued.
  Result<void> Init(Clock& clock, const PacerFactory& factory) {
    auto pacer = factory(clock, [this](std::vector<uint8_t> packet) {
      if (auto r = next_(std::move(packet)); !r)
        log::Printf("[RTP] paced send failed: %v", r.error());
    });
    if (!pacer) return Fail(Errorf("media: pacer: %w", pacer.error()));
    pacer_ = std::move(*pacer);
    return {};
  }
  PacedSender& pacer() { return *pacer_; }

  void Bind(SendFn next) override { next_ = std::move(next); }
  Result<void> Send(std::vector<uint8_t> packet) override {
    return pacer_->Enqueue(std::move(packet));
  }
  void Close() override { pacer_->Close(); }
  ~PacingStage() override {
    if (pacer_) pacer_->Close();
  }

 private:
  SendFn next_;
  std::unique_ptr<PacedSender> pacer_;
};

class TapStage final : public Interceptor {
 public:
  explicit TapStage(TapHook hook) : hook_(std::move(hook)) {}
  std::string_view Name() const override { return "tap"; }
  void Bind(SendFn next) override { next_ = std::move(next); }
  Result<void> Send(std::vector<uint8_t> packet) override {
    hook_(packet);
    return next_(std::move(packet));
  }

 private:
  const TapHook hook_;
  SendFn next_;
};

}  // namespace

PacerFactory LeakyBucketPacerFactory(cc::LeakyBucketConfig config) {
  return
      [config](Clock& clock, PacedSender::Output output) -> Result<std::unique_ptr<PacedSender>> {
        return std::make_unique<LeakyBucketSender>(clock, std::move(output), config);
      };
}

InterceptorFactory NackResponderInterceptor(nack::ResponderOptions options) {
  return [options](const InterceptorContext& context) -> Result<std::unique_ptr<Interceptor>> {
    if (!context.clock) return Fail(Errorf("media: NACK responder: no clock"));
    return std::make_unique<NackStage>(*context.clock, options);
  };
}

InterceptorFactory TransportCcStamper() {
  return [](const InterceptorContext& context) -> Result<std::unique_ptr<Interceptor>> {
    return std::make_unique<StamperStage>(context.transport_cc_id);
  };
}

InterceptorFactory PacingInterceptor(PacerFactory factory) {
  if (!factory) factory = LeakyBucketPacerFactory();
  return [factory](const InterceptorContext& context) -> Result<std::unique_ptr<Interceptor>> {
    if (!context.clock) return Fail(Errorf("media: pacer: no clock"));
    auto stage = std::make_unique<PacingStage>();
    if (auto r = stage->Init(*context.clock, factory); !r) return Fail(r.error());
    if (context.attach_pacer) context.attach_pacer(stage->pacer());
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
  registry.Add(NackResponderInterceptor(std::move(options.nack)));
  registry.Add(TransportCcStamper());
  registry.Add(PacingInterceptor(std::move(options.pacer)));
  if (options.tap) registry.Add(TapInterceptor(std::move(options.tap)));
  return registry;
}

}  // namespace qv::rtc::media
