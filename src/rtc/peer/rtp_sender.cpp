#include "rtc/peer/rtp_sender.h"

#include <algorithm>
#include <chrono>

#include "core/format.h"
#include "core/log.h"
#include "rtc/peer/random.h"
#include "rtc/rtp/h264_packetizer.h"
#include "rtc/rtp/h265_packetizer.h"
#include "rtc/rtp/vp8_packetizer.h"

namespace qv::rtc::peer {
namespace {

// Codecs without a payload format of their own here (audio) go one sample
// per packet.
class WholeSamplePacketizer final : public rtp::Packetizer {
 public:
  Result<std::vector<rtp::Payload>> Packetize(std::span<const uint8_t> frame,
                                              std::size_t max_payload_size) override {
    if (frame.empty()) return Fail(Errorf("peer: empty sample"));
    if (frame.size() > max_payload_size) {
      return Fail(
          Errorf("peer: a %d-byte sample does not fit one packet", static_cast<int>(frame.size())));
    }
    return std::vector<rtp::Payload>{{.data = {frame.begin(), frame.end()}, .marker = false}};
  }
};

std::unique_ptr<rtp::Packetizer> MakePacketizer(std::string_view codec_name,
                                                uint16_t first_picture_id) {
  auto is = [codec_name](std::string_view name) { return EqualFold(codec_name, name); };
  if (is("VP8")) return std::make_unique<rtp::Vp8Packetizer>(first_picture_id);
  if (is("H264")) return std::make_unique<rtp::H264Packetizer>();
  if (is("H265")) return std::make_unique<rtp::H265Packetizer>();
  return std::make_unique<WholeSamplePacketizer>();
}

}  // namespace

RtpSender::RtpSender(MediaKind kind, uint32_t ssrc, std::shared_ptr<media::MediaPlane> plane,
                     Post post, Clock* clock)
    : kind_(kind),
      ssrc_(ssrc),
      plane_(std::move(plane)),
      post_(std::move(post)),
      clock_(clock ? *clock : RealClock()),
      next_sequence_(RandomValue<uint16_t>()),
      next_picture_id_(RandomValue<uint16_t>()) {}

RtpSender::~RtpSender() {
  std::shared_ptr<StaticSampleTrack> bound;
  std::string id;
  {
    std::lock_guard lock(mu_);
    bound = std::move(bound_track_);
    id = BindingIdLocked();
  }
  if (bound) bound->Unbind(id);
}

std::shared_ptr<StaticSampleTrack> RtpSender::track() const {
  std::lock_guard lock(mu_);
  return track_;
}

Result<void> RtpSender::ReplaceTrack(std::shared_ptr<StaticSampleTrack> track) {
  if (track && track->kind() != kind_) {
    return Fail(Errorf("peer: a %s track on a %s sender", MediaKindText(track->kind()),
                       MediaKindText(kind_)));
  }
  {
    std::lock_guard lock(mu_);
    track_ = std::move(track);
  }
  Update();
  return {};
}

void RtpSender::OnRtcp(std::function<void(const rtcp::Packet&)> reader) {
  std::lock_guard lock(mu_);
  reader_ = std::move(reader);
}

void RtpSender::OnKeyframeNeeded(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  keyframe_needed_ = std::move(handler);
}

void RtpSender::DeliverKeyframeNeeded() {
  auto run = [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    std::function<void()> handler;
    {
      std::lock_guard lock(self->mu_);
      if (self->stopped_) return;
      handler = self->keyframe_needed_;
    }
    if (handler) handler();
  };
  if (post_) {
    post_(std::move(run));
  } else {
    run();
  }
}

void RtpSender::DeliverRtcp(const rtcp::Packet& packet) {
  auto run = [weak = weak_from_this(), packet] {
    auto self = weak.lock();
    if (!self) return;
    std::function<void(const rtcp::Packet&)> reader;
    {
      std::lock_guard lock(self->mu_);
      if (self->stopped_) return;
      reader = self->reader_;
    }
    if (reader) reader(packet);
  };
  if (post_) {
    post_(std::move(run));
  } else {
    run();
  }
}

std::optional<media::OutboundRtpStats> RtpSender::GetStats() const {
  if (!plane_) return std::nullopt;
  return plane_->Stats(ssrc_);
}

void RtpSender::SetNegotiation(SenderNegotiation negotiation) {
  {
    std::lock_guard lock(mu_);
    negotiation_ = std::move(negotiation);
  }
  Update();
}

void RtpSender::SetTransportReady(bool ready) {
  {
    std::lock_guard lock(mu_);
    transport_ready_ = ready;
  }
  Update();
}

void RtpSender::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  Update();
}

std::string RtpSender::BindingIdLocked() const {
  return Sprintf("sender-%d-%d", ssrc_, generation_);
}

void RtpSender::Update() {
  std::shared_ptr<StaticSampleTrack> unbind_track, bind_track;
  std::string unbind_id;
  std::optional<TrackBinding> binding;
  std::optional<media::SenderConfig> plane_sender;
  media::StreamFacts plane_facts;
  {
    std::lock_guard lock(mu_);
    const bool want = !stopped_ && transport_ready_ && negotiation_.sending && negotiation_.codec &&
                      track_ && plane_;
    if (want && bound_track_ == track_ && bound_codec_ == negotiation_.codec) return;
    if (bound_track_) {
      unbind_track = std::move(bound_track_);
      unbind_id = BindingIdLocked();
      bound_codec_.reset();
      if (auto* vp8 = dynamic_cast<rtp::Vp8Packetizer*>(packetizer_.get())) {
        next_picture_id_ = vp8->NextPictureId();
      }
      packetizer_.reset();
    }
    if (want) {
      ++generation_;
      bound_track_ = track_;
      if (timestamp_track_.lock() != track_) {
        timestamp_track_ = track_;
        rebase_pending_ = true;
      }
      bound_codec_ = negotiation_.codec;
      packetizer_ = MakePacketizer(bound_codec_->Name(), next_picture_id_);
      std::weak_ptr<RtpSender> weak = weak_from_this();
      const uint64_t generation = generation_;
      binding = TrackBinding{
          .id = BindingIdLocked(),
          .codec = *bound_codec_,
          .send = [weak, generation](std::span<const uint8_t> data,
                                     uint32_t timestamp) -> Result<void> {
            auto self = weak.lock();
            if (!self) return Fail(Errorf("peer: the sender is gone"));
            return self->SendSample(generation, data, timestamp);
          },
          .send_rtp = [weak, generation](rtp::RtpPacket packet) -> Result<void> {
            auto self = weak.lock();
            if (!self) return Fail(Errorf("peer: the sender is gone"));
            return self->SendPacket(generation, std::move(packet));
          },
      };
      bind_track = track_;
      if (!added_to_plane_) {
        added_to_plane_ = true;
        plane_sender = media::SenderConfig{
            .ssrc = ssrc_,
            .clock_rate = bound_codec_->clock_rate,
            .on_rtcp =
                [weak](const rtcp::Packet& packet) {
                  if (auto self = weak.lock()) self->DeliverRtcp(packet);
                },
            .on_keyframe_needed =
                [weak] {
                  if (auto self = weak.lock()) self->DeliverKeyframeNeeded();
                },
        };
        // What the interceptors bind the stream with.
        plane_facts.payload_type = bound_codec_->payload_type;
        plane_facts.mime_type = bound_codec_->mime_type;
        plane_facts.extensions = negotiation_.extensions;
        for (const auto& fb : bound_codec_->feedback) {
          plane_facts.rtcp_feedback.push_back(fb.parameter ? fb.type + " " + *fb.parameter
                                                           : fb.type);
        }
      }
    }
  }
  if (unbind_track) unbind_track->Unbind(unbind_id);
  if (plane_sender) {
    if (auto r = plane_->AddSender(std::move(*plane_sender), std::move(plane_facts)); !r)
      log::Printf("[RTP] sender %d: %v", ssrc_, r.error());
  }
  if (bind_track) {
    log::Printf("[RTP] sender %d sends track %q as %s", ssrc_, bind_track->id(),
                binding->codec.mime_type);
    const std::string id = binding->id;
    bind_track->Bind(std::move(*binding));
    // A concurrent change may have moved on (and unbound this binding) before
    // it was bound; then it is stale, and removed again here.
    bool stale = false;
    {
      std::lock_guard lock(mu_);
      stale = bound_track_ != bind_track || BindingIdLocked() != id;
    }
    if (stale) bind_track->Unbind(id);
  }
}

uint32_t RtpSender::StreamTimestampLocked(uint32_t timestamp, uint32_t clock_rate) {
  const auto now = clock_.Monotonic();
  if (rebase_pending_) {
    rebase_pending_ = false;
    timestamp_offset_ = 0;
    if (last_timestamp_) {
      // At least one tick ahead, so the first sample of the new track is
      // newer than the last one of the old, however soon it follows.
      const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(now - last_sent_at_);
      const int64_t ticks = std::max<int64_t>(
          1, std::min<int64_t>(gap.count(), int64_t{3600} * 1'000'000) * clock_rate / 1'000'000);
      timestamp_offset_ = *last_timestamp_ + static_cast<uint32_t>(ticks) - timestamp;
    }
  }
  const uint32_t stamped = timestamp + timestamp_offset_;
  last_timestamp_ = stamped;
  last_sent_at_ = now;
  return stamped;
}

Result<void> RtpSender::SendPacket(uint64_t generation, rtp::RtpPacket packet) {
  std::lock_guard send(send_mu_);
  {
    std::lock_guard lock(mu_);
    if (generation != generation_ || !bound_codec_)
      return Fail(Errorf("peer: sender %d is not sending", ssrc_));
    raw_packets_ = true;
    packet.header.ssrc = ssrc_;
    packet.header.payload_type = bound_codec_->payload_type;
    packet.header.timestamp =
        StreamTimestampLocked(packet.header.timestamp, bound_codec_->clock_rate);
    // The header extensions are the negotiation's: the caller's ids mean
    // nothing on this connection.
    packet.header.extensions.clear();
    packet.header.raw_extension.reset();
    const auto& extensions = negotiation_.extensions;
    if (extensions.IdOf(rtp::ExtensionType::kSdesMid) && !negotiation_.mid.empty())
      static_cast<void>(rtp::SetMid(packet.header, extensions, negotiation_.mid));
    if (extensions.IdOf(rtp::ExtensionType::kTransportWideCc))
      static_cast<void>(rtp::SetTransportSequenceNumber(packet.header, extensions, 0));
    if (packet.Size() + kSrtpReserve > kMaxRtpPacketSize)
      return Fail(Errorf("peer: RTP packet of %d bytes exceeds the MTU", packet.Size()));
  }
  std::vector<rtp::RtpPacket> packets;
  packets.push_back(std::move(packet));
  return plane_->SendFrame(packets);
}

Result<void> RtpSender::SendSample(uint64_t generation, std::span<const uint8_t> data,
                                   uint32_t timestamp) {
  std::lock_guard send(send_mu_);
  std::vector<rtp::RtpPacket> packets;
  {
    std::lock_guard lock(mu_);
    if (generation != generation_ || !bound_codec_ || !packetizer_) {
      return Fail(Errorf("peer: sender %d is not sending", ssrc_));
    }
    // Every packet carries the mid and a transport-wide number (written as
    // a placeholder here, stamped on the way out), so the payload budget is
    // what the MTU leaves after this header and the SRTP tag.
    rtp::RtpHeader header;
    const auto& extensions = negotiation_.extensions;
    const bool has_mid =
        extensions.IdOf(rtp::ExtensionType::kSdesMid).has_value() && !negotiation_.mid.empty();
    if (has_mid) static_cast<void>(rtp::SetMid(header, extensions, negotiation_.mid));
    const bool has_twcc = extensions.IdOf(rtp::ExtensionType::kTransportWideCc).has_value();
    if (has_twcc) static_cast<void>(rtp::SetTransportSequenceNumber(header, extensions, 0));
    const size_t header_size = header.Size();
    if (header_size + kSrtpReserve >= kMaxRtpPacketSize)
      return Fail(Errorf("peer: RTP header too large"));
    auto payloads = packetizer_->Packetize(data, kMaxRtpPacketSize - kSrtpReserve - header_size);
    if (!payloads)
      return Fail(Errorf("peer: packetize %s: %w", bound_codec_->mime_type, payloads.error()));
    packets = rtp::WrapPayloads(
        std::move(*payloads), {.ssrc = ssrc_, .payload_type = bound_codec_->payload_type},
        StreamTimestampLocked(timestamp, bound_codec_->clock_rate), next_sequence_);
    for (auto& packet : packets) {
      packet.header.extensions = header.extensions;
    }
  }
  return plane_->SendFrame(packets);
}

Result<std::size_t> RtpSender::SendPadding(std::int64_t bytes) {
  // A packet says at most 255 octets of padding, its count octet included.
  constexpr std::size_t kMaxPadding = 255;
  // Bounds one call: about 75 kB, far more than a 5 ms tick asks for.
  constexpr std::size_t kMaxPackets = 64;
  // A frame on its way into the chain has the stream: padding waits for the
  // pacer's next tick rather than holding the pacer up.
  std::unique_lock send(send_mu_, std::try_to_lock);
  if (!send.owns_lock()) return 0;
  // A stage may hold padding back (a hole the receiver waits on is old):
  // asked before any number is taken.
  if (!plane_->PaddingAllowed(ssrc_)) return 0;
  std::vector<rtp::RtpPacket> packets;
  {
    std::lock_guard lock(mu_);
    if (kind_ != MediaKind::kVideo || generation_ == 0 || !bound_codec_ || !packetizer_ ||
        !last_timestamp_ || raw_packets_ || bytes <= 0) {
      return 0;
    }
    rtp::RtpHeader header;
    header.ssrc = ssrc_;
    header.payload_type = bound_codec_->payload_type;
    header.timestamp = *last_timestamp_;
    const auto& extensions = negotiation_.extensions;
    if (extensions.IdOf(rtp::ExtensionType::kSdesMid) && !negotiation_.mid.empty())
      static_cast<void>(rtp::SetMid(header, extensions, negotiation_.mid));
    if (extensions.IdOf(rtp::ExtensionType::kTransportWideCc))
      static_cast<void>(rtp::SetTransportSequenceNumber(header, extensions, 0));
    // Padding runs on in the media's sequence numbers, and a receiver
    // without picture ids (H.264) bridges frames across padding only while
    // the padding is recent in sequence numbers: a lost padding packet must
    // be repaired before the sequence has moved on by about a hundred.
    // Filling each packet to the MTU with extension padding makes a round
    // trip's padding take a quarter of the numbers 255-octet packets took.
    const std::size_t bare = header.Size() + kMaxPadding;
    const std::size_t full = kMaxRtpPacketSize - kSrtpReserve;
    // Whole words, so that the block's rounding adds nothing past the MTU.
    header.extension_padding = full > bare ? (full - bare) & ~std::size_t{3} : 0;
    const std::size_t each = header.Size() + kMaxPadding;
    const std::size_t count = std::clamp<std::size_t>(
        (static_cast<std::size_t>(bytes) + each / 2) / each, 1, kMaxPackets);
    packets.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      rtp::RtpPacket& packet = packets.emplace_back();
      packet.header = header;
      packet.header.sequence_number = next_sequence_++;
      packet.padding_size = static_cast<uint8_t>(kMaxPadding);
    }
  }
  if (auto r = plane_->SendPadding(packets); !r) return Fail(r.error());
  return packets.size();
}

}  // namespace qv::rtc::peer
