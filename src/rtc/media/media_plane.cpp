#include "rtc/media/media_plane.h"

#include <algorithm>
#include <atomic>
#include <variant>

#include "core/format.h"
#include "core/log.h"
#include "rtc/rtcp/reader.h"
#include "rtc/rtcp/report_block.h"
#include "rtc/rtcp/writer.h"

namespace qv::rtc::media {

class MediaPlane::RatePacer final : public cc::Pacer {
 public:
  void SetPacingRate(std::int64_t bps) override { bps_.store(bps); }

 private:
  std::atomic<std::int64_t> bps_{0};
};

namespace {

// The senders a packet from the remote is about; empty for packets about the
// remote's own streams.
std::vector<uint32_t> NamedSsrcs(const rtcp::Packet& packet) {
  std::vector<uint32_t> out;
  std::visit(
      [&out](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, rtcp::Nack> || std::is_same_v<T, rtcp::Pli>) {
          out.push_back(p.media_ssrc);
        } else if constexpr (std::is_same_v<T, rtcp::Fir>) {
          for (const auto& entry : p.entries) out.push_back(entry.ssrc);
        } else if constexpr (std::is_same_v<T, rtcp::Remb>) {
          out = p.ssrcs;
        } else if constexpr (std::is_same_v<T, rtcp::ReceiverReport> ||
                             std::is_same_v<T, rtcp::SenderReport>) {
          for (const auto& block : p.report_blocks) out.push_back(block.ssrc);
        }
      },
      packet);
  return out;
}

std::vector<cc::PacketFeedback> ToFeedback(const rtcp::TransportFeedback& feedback) {
  std::vector<cc::PacketFeedback> out;
  out.reserve(feedback.packets.size());
  std::chrono::microseconds arrival = feedback.ReferenceTime();
  for (const auto& status : feedback.packets) {
    if (status.received) arrival += status.delta;
    out.push_back(
        {.sequence = status.sequence_number, .received = status.received, .arrival = arrival});
  }
  return out;
}

}  // namespace

MediaPlane::MediaPlane(MediaPlaneConfig config)
    : config_(std::move(config)), clock_(*config_.clock) {}

MediaPlane::~MediaPlane() { Close(); }

Result<std::unique_ptr<MediaPlane>> MediaPlane::Create(MediaPlaneConfig config) {
  if (!config.clock) return Fail(Errorf("media: no clock"));
  if (!config.send_rtp || !config.send_rtcp) return Fail(Errorf("media: no wire"));
  if (config.report_interval <= std::chrono::milliseconds::zero())
    return Fail(Errorf("media: report interval must be positive"));
  std::unique_ptr<MediaPlane> plane(new MediaPlane(std::move(config)));
  if (auto r = plane->Init(); !r) return Fail(r.error());
  return plane;
}

Result<void> MediaPlane::Init() {
  InterceptorContext context;
  context.clock = &clock_;
  context.transport_cc_id = [this]() -> std::optional<uint8_t> {
    std::lock_guard lock(mu_);
    return transport_cc_id_;
  };
  context.estimator_factory = config_.estimator_factory;
  context.attach_estimator = [this](cc::BandwidthEstimator& estimator) {
    estimator_.store(&estimator);
  };
  context.target_bitrate = [this]() -> std::int64_t {
    auto* estimator = estimator_.load();
    return estimator ? estimator->TargetBitrate() : 0;
  };
  context.request_keyframe = [this](uint32_t ssrc) {
    std::function<void()> ask;
    {
      std::lock_guard lock(mu_);
      auto it = senders_.find(ssrc);
      if (it == senders_.end() || closed_) return;
      ask = it->second.config.on_keyframe_needed;
    }
    if (ask) ask();
  };
  auto chain = config_.interceptors.Build(context);
  if (!chain) return Fail(chain.error());
  chain_ = std::move(*chain);
  if (!estimator_.load()) {
    fallback_pacer_ = std::make_unique<RatePacer>();
    auto estimator = cc::SendSideEstimator::Create(clock_, *fallback_pacer_, {});
    if (!estimator) return Fail(Errorf("media: estimator: %w", estimator.error()));
    fallback_estimator_ = std::move(*estimator);
    estimator_.store(fallback_estimator_.get());
  }
  if (config_.on_estimator) config_.on_estimator(estimator_.load()->Unwrap());
  ScheduleReports();
  return {};
}

void MediaPlane::ScheduleReports() {
  report_timer_ = clock_.AfterFunc(config_.report_interval, [this] {
    if (auto r = SendReports(); !r) log::Printf("[RTCP] sender report: %v", r.error());
    std::lock_guard lock(mu_);
    if (!closed_) report_timer_->Reset(config_.report_interval);
  });
}

Result<void> MediaPlane::AddSender(SenderConfig sender, StreamFacts facts) {
  if (sender.ssrc == 0) return Fail(Errorf("media: sender SSRC 0"));
  if (sender.clock_rate == 0) return Fail(Errorf("media: sender %d: no clock rate", sender.ssrc));
  const uint32_t ssrc = sender.ssrc;
  StreamInfo info{.ssrc = ssrc,
                  .payload_type = facts.payload_type,
                  .mime_type = std::move(facts.mime_type),
                  .clock_rate = sender.clock_rate,
                  .extensions = {},
                  .rtcp_feedback = std::move(facts.rtcp_feedback)};
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Errorf("media: closed"));
    if (senders_.contains(ssrc)) return Fail(Errorf("media: sender %d already added", ssrc));
    info.extensions = facts.extensions ? *facts.extensions : extensions_;
    // Claimed now, so a second AddSender of the SSRC fails while we bind.
    senders_[ssrc].stats.ssrc = ssrc;
  }
  // The stages are bound outside our lock: they take their own.
  PacketWriter writer = BindChain(
      chain_, info, [this](std::vector<uint8_t> packet) { return ToWire(std::move(packet)); });
  std::lock_guard lock(mu_);
  auto it = senders_.find(ssrc);
  if (it == senders_.end()) return Fail(Errorf("media: sender %d removed while added", ssrc));
  it->second.config = std::move(sender);
  it->second.writer = std::move(writer);
  it->second.transport_cc_id = info.extensions.IdOf(rtp::ExtensionType::kTransportWideCc);
  return {};
}

void MediaPlane::RemoveSender(uint32_t ssrc) {
  {
    std::lock_guard lock(mu_);
    if (senders_.erase(ssrc) == 0) return;
  }
  for (const auto& stage : chain_) stage->UnbindLocalStream(ssrc);
}

void MediaPlane::SetExtensions(const rtp::ExtensionMap& extensions) {
  std::lock_guard lock(mu_);
  extensions_ = extensions;
  transport_cc_id_ = extensions.IdOf(rtp::ExtensionType::kTransportWideCc);
}

Result<void> MediaPlane::SendFrame(std::span<const rtp::RtpPacket> packets) {
  return SendPackets(packets, true);
}

Result<void> MediaPlane::SendPadding(std::span<const rtp::RtpPacket> packets) {
  return SendPackets(packets, false);
}

bool MediaPlane::PaddingAllowed(uint32_t ssrc) {
  return std::all_of(chain_.begin(), chain_.end(),
                     [ssrc](const auto& stage) { return stage->AllowsPadding(ssrc); });
}

Result<void> MediaPlane::SendPackets(std::span<const rtp::RtpPacket> packets, bool frame) {
  if (packets.empty()) return {};
  const uint32_t ssrc = packets.front().header.ssrc;
  PacketWriter writer;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Errorf("media: closed"));
    auto it = senders_.find(ssrc);
    if (it == senders_.end() || !it->second.writer) {
      return Fail(Errorf("media: no sender with SSRC %d", ssrc));
    }
    writer = it->second.writer;
    if (frame) {
      it->second.stats.frames_sent++;
      it->second.last_timestamp = packets.front().header.timestamp;
      it->second.last_timestamp_at = clock_.Monotonic();
    }
  }
  for (const auto& packet : packets) {
    if (packet.header.ssrc != ssrc) return Fail(Errorf("media: a frame's packets of two SSRCs"));
    auto bytes = rtp::SerializeRtp(packet);
    if (!bytes) return Fail(Errorf("media: RTP packet: %w", bytes.error()));
    if (auto r = writer(std::move(*bytes)); !r) return r;
  }
  return {};
}

Result<void> MediaPlane::ToWire(std::vector<uint8_t> packet) {
  auto view = rtp::ParseRtp(packet);
  if (!view) return Fail(Errorf("media: outgoing RTP: %w", view.error()));
  const uint32_t ssrc = view->header.ssrc;
  const uint16_t sequence = view->header.sequence_number;
  const size_t payload = view->payload.size();
  const size_t header = packet.size() - payload;
  std::optional<uint16_t> transport_seq;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Errorf("media: closed"));
    std::optional<uint8_t> id = transport_cc_id_;
    if (auto it = senders_.find(ssrc); it != senders_.end() && it->second.transport_cc_id) {
      id = it->second.transport_cc_id;
    }
    if (id) transport_seq = rtp::TransportSequenceNumberAt(view->header, *id);
  }
  if (auto r = config_.send_rtp(packet); !r) return r;
  {
    std::lock_guard lock(mu_);
    if (auto it = senders_.find(ssrc); it != senders_.end()) {
      Sender& sender = it->second;
      sender.stats.packets_sent++;
      sender.stats.bytes_sent += payload;
      sender.stats.header_bytes_sent += header;
      sender.has_sent = true;
      // Originals leave in sequence order (the pacer keeps it); anything not
      // newer than the highest sent is a repair.
      if (sender.highest_sequence &&
          static_cast<int16_t>(sequence - *sender.highest_sequence) <= 0) {
        sender.stats.retransmitted_packets_sent++;
        sender.stats.retransmitted_bytes_sent += payload;
      } else {
        sender.highest_sequence = sequence;
      }
    }
  }
  if (transport_seq) {
    estimator_.load()->OnPacketSent(
        {.sequence = *transport_seq, .size = packet.size(), .send_time = clock_.Monotonic()});
  }
  return {};
}

void MediaPlane::HandleRtcp(std::span<const uint8_t> datagram) {
  const rtcp::ParsedCompound parsed = rtcp::ParseCompound(datagram);
  if (parsed.error) log::Printf("[RTCP] %v", *parsed.error);
  const uint64_t ntp_now = rtcp::ToNtp(clock_.Now());
  for (const auto& packet : parsed.packets) {
    if (std::holds_alternative<rtcp::SourceDescription>(packet) ||
        std::holds_alternative<rtcp::Bye>(packet))
      continue;
    const bool transport_wide = std::holds_alternative<rtcp::TransportFeedback>(packet);
    std::vector<std::function<void(const rtcp::Packet&)>> readers;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      if (transport_wide) {
        for (auto& [ssrc, sender] : senders_) {
          if (sender.config.on_rtcp) readers.push_back(sender.config.on_rtcp);
        }
      } else {
        for (uint32_t ssrc : NamedSsrcs(packet)) {
          auto it = senders_.find(ssrc);
          if (it == senders_.end()) continue;
          Sender& sender = it->second;
          if (std::holds_alternative<rtcp::Nack>(packet)) sender.stats.nack_count++;
          if (std::holds_alternative<rtcp::Pli>(packet)) sender.stats.pli_count++;
          if (std::holds_alternative<rtcp::Fir>(packet)) sender.stats.fir_count++;
          if (sender.config.on_rtcp) readers.push_back(sender.config.on_rtcp);
        }
        // Feedback that names only streams we do not send is not ours to act
        // on. A report naming no stream at all (the remote's own SR, an RR
        // before it received anything) still reaches the stages.
        const std::vector<uint32_t> named = NamedSsrcs(packet);
        if (readers.empty() && !named.empty() && std::ranges::none_of(named, [this](uint32_t ssrc) {
              return senders_.contains(ssrc);
            })) {
          unknown_dropped_++;
          continue;
        }
      }
    }
    if (const auto* feedback = std::get_if<rtcp::TransportFeedback>(&packet)) {
      const auto lines = ToFeedback(*feedback);
      estimator_.load()->OnTransportFeedback(lines);
    }
    const std::vector<rtcp::ReportBlock>* blocks = nullptr;
    if (const auto* rr = std::get_if<rtcp::ReceiverReport>(&packet)) blocks = &rr->report_blocks;
    if (const auto* sr = std::get_if<rtcp::SenderReport>(&packet)) blocks = &sr->report_blocks;
    if (blocks) {
      for (const auto& block : *blocks) {
        const auto measured = rtcp::RoundTripTime(block, ntp_now);
        {
          std::lock_guard lock(mu_);
          auto it = senders_.find(block.ssrc);
          if (it == senders_.end()) continue;
          auto& remote = it->second.remote;
          if (!remote) remote.emplace().ssrc = block.ssrc;
          remote->packets_lost = block.cumulative_lost;
          remote->fraction_lost = block.fraction_lost / 256.0;
          remote->jitter = block.jitter;
          remote->extended_highest_sequence = block.extended_highest_sequence;
          remote->reports_received++;
          if (measured) {
            remote->round_trip_time = *measured;
            remote->total_round_trip_time += *measured;
            remote->round_trip_time_measurements++;
            last_rtt_ = *measured;
          }
        }
        estimator_.load()->OnReceiverReport(block.fraction_lost / 256.0,
                                            measured.value_or(std::chrono::microseconds::zero()));
      }
    }
    for (const auto& stage : chain_) stage->OnRtcp(packet);
    for (const auto& reader : readers) reader(packet);
  }
}

Result<void> MediaPlane::SendReports() {
  std::vector<rtcp::Packet> packets;
  rtcp::SourceDescription sdes;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    const uint64_t ntp = rtcp::ToNtp(clock_.Now());
    const auto now = clock_.Monotonic();
    for (const auto& [ssrc, sender] : senders_) {
      if (!sender.has_sent) continue;
      // The RTP clock moves on from the last frame's timestamp at the
      // codec's rate, so the report maps the wall clock onto the stream.
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::microseconds>(now - sender.last_timestamp_at);
      const uint64_t ticks = static_cast<uint64_t>(std::max<int64_t>(0, elapsed.count())) *
                             sender.config.clock_rate / 1'000'000;
      packets.push_back(rtcp::SenderReport{
          .sender_ssrc = ssrc,
          .ntp_time = ntp,
          .rtp_timestamp = sender.last_timestamp + static_cast<uint32_t>(ticks),
          .packet_count = static_cast<uint32_t>(sender.stats.packets_sent),
          .octet_count = static_cast<uint32_t>(sender.stats.bytes_sent),
          .report_blocks = {},
      });
      if (sdes.chunks.size() < 31) sdes.chunks.push_back({.ssrc = ssrc, .cname = config_.cname});
    }
  }
  if (packets.empty()) return {};
  if (!config_.cname.empty()) packets.push_back(std::move(sdes));
  auto datagram = rtcp::WriteCompound(packets);
  if (!datagram) return Fail(Errorf("media: sender report: %w", datagram.error()));
  return config_.send_rtcp(*datagram);
}

std::optional<OutboundRtpStats> MediaPlane::Stats(uint32_t ssrc) const {
  std::lock_guard lock(mu_);
  auto it = senders_.find(ssrc);
  if (it == senders_.end()) return std::nullopt;
  return it->second.stats;
}

std::vector<OutboundRtpStats> MediaPlane::AllStats() const {
  std::lock_guard lock(mu_);
  std::vector<OutboundRtpStats> out;
  for (const auto& [ssrc, sender] : senders_) out.push_back(sender.stats);
  return out;
}

std::vector<RemoteInboundRtpStats> MediaPlane::AllRemoteInboundStats() const {
  std::lock_guard lock(mu_);
  std::vector<RemoteInboundRtpStats> out;
  for (const auto& [ssrc, sender] : senders_) {
    if (sender.remote) out.push_back(*sender.remote);
  }
  return out;
}

std::optional<std::chrono::microseconds> MediaPlane::LastRoundTripTime() const {
  std::lock_guard lock(mu_);
  return last_rtt_;
}

uint64_t MediaPlane::unknown_ssrc_dropped() const {
  std::lock_guard lock(mu_);
  return unknown_dropped_;
}

void MediaPlane::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (report_timer_) report_timer_->Stop();
  if (auto* estimator = estimator_.load()) estimator->Close();
  for (const auto& stage : chain_) stage->Close();
}

}  // namespace qv::rtc::media
