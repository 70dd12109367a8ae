#include "rtc/peer/rtp_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/fake_clock.h"
#include "core/format.h"
#include "rtc/media/default_interceptors.h"
#include "rtc/rtcp/transport_feedback.h"
#include "rtc/rtcp/writer.h"
#include "rtc/rtp/h264_packetizer.h"
#include "rtc/rtp/test_frames.h"
#include "rtc/rtp/vp8_packetizer.h"

namespace qv::rtc::peer {
namespace {

using namespace std::chrono_literals;
using rtp::testing::Bytes;

constexpr uint32_t kSsrc = 0x5eed;
constexpr uint8_t kMidId = 4;
constexpr uint8_t kTransportCcId = 5;

const CodecParameters kSenderVp8{"video/VP8", 90000, 0, "", {}, 96};
const CodecParameters kSenderH264{
    "video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f", {}, 102};

// A sender over a real media plane whose wire is a list, its pacer passing
// packets on at once.
class RtpSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    media::MediaPlaneConfig config;
    config.clock = &clock_;
    config.send_rtp = [this](std::vector<uint8_t>& packet) -> Result<void> {
      std::lock_guard lock(mu_);
      wire_.push_back(packet);
      return {};
    };
    config.send_rtcp = [](std::vector<uint8_t>&) -> Result<void> { return {}; };
    media::DefaultInterceptorOptions options;
    options.pacer =
        [](Clock&,
           media::PacedSender::Output output) -> Result<std::unique_ptr<media::PacedSender>> {
      return std::make_unique<Immediate>(std::move(output));
    };
    config.interceptors = media::DefaultInterceptors(std::move(options));
    auto plane = media::MediaPlane::Create(std::move(config));
    ASSERT_TRUE(plane.has_value());
    plane_ = std::move(*plane);
    ASSERT_TRUE(extensions_.Register(kMidId, rtp::kSdesMidUri).has_value());
    ASSERT_TRUE(extensions_.Register(kTransportCcId, rtp::kTransportWideCcUri).has_value());
    plane_->SetExtensions(extensions_);
    sender_ =
        std::make_shared<RtpSender>(MediaKind::kVideo, kSsrc, plane_, RtpSender::Post{}, &clock_);
  }
  void TearDown() override { plane_->Close(); }

  SenderNegotiation Sending(CodecParameters codec) {
    return SenderNegotiation{
        .sending = true, .codec = std::move(codec), .mid = "1", .extensions = extensions_};
  }

  std::vector<rtp::RtpPacket> TakeWire() {
    std::lock_guard lock(mu_);
    std::vector<rtp::RtpPacket> out;
    for (const auto& bytes : wire_) {
      auto parsed = rtp::ParseRtpPacket(bytes);
      EXPECT_TRUE(parsed.has_value());
      if (parsed) out.push_back(*parsed);
      EXPECT_LE(bytes.size() + kSrtpReserve, kMaxRtpPacketSize);
    }
    wire_.clear();
    return out;
  }

  class Immediate final : public media::PacedSender {
   public:
    explicit Immediate(Output output) : output_(std::move(output)) {}
    void SetPacingRate(std::int64_t) override {}
    Result<void> Enqueue(std::vector<uint8_t> packet) override {
      output_(std::move(packet), -1);
      return {};
    }
    void Close() override {}

   private:
    Output output_;
  };

  FakeClock clock_;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> wire_;
  rtp::ExtensionMap extensions_;
  std::shared_ptr<media::MediaPlane> plane_;
  std::shared_ptr<RtpSender> sender_;
};

TEST_F(RtpSenderTest, PacketizesByTheNegotiatedCodecWithinTheMtu) {
  const Bytes access_unit =
      rtp::testing::AnnexB({rtp::testing::MakeNal({0x67}, 20), rtp::testing::MakeNal({0x68}, 6),
                            rtp::testing::MakeNal({0x65}, 4000, 7)});
  const struct {
    const char* name;
    CodecParameters codec;
    Bytes frame;
    std::unique_ptr<rtp::Depacketizer> depacketizer;
    Bytes want;
  } kCases[] = {
      {"vp8", kSenderVp8, rtp::testing::MakeVp8Frame(true, 4000),
       std::make_unique<rtp::Vp8Depacketizer>(), rtp::testing::MakeVp8Frame(true, 4000)},
      {"h264", kSenderH264, access_unit, std::make_unique<rtp::H264Depacketizer>(),
       rtp::testing::Normalized({rtp::testing::MakeNal({0x67}, 20),
                                 rtp::testing::MakeNal({0x68}, 6),
                                 rtp::testing::MakeNal({0x65}, 4000, 7)})},
  };
  std::optional<uint32_t> last_timestamp;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto track = std::make_shared<StaticSampleTrack>(c.codec, c.name, "stream");
    ASSERT_TRUE(sender_->ReplaceTrack(track).has_value());
    sender_->SetTransportReady(true);
    sender_->SetNegotiation(Sending(c.codec));
    // The first track's own clock; a later one runs on from the last sent
    // timestamp (the fake clock stands still: one tick on).
    const uint32_t timestamp = last_timestamp ? *last_timestamp + 1 : track->NextTimestamp();
    ASSERT_TRUE(track->WriteSample(Sample{c.frame, 33ms}).has_value());
    const auto packets = TakeWire();
    ASSERT_GT(packets.size(), 3u);
    last_timestamp = packets.back().header.timestamp;
    for (const auto& p : packets) {
      EXPECT_EQ(p.header.ssrc, kSsrc);
      EXPECT_EQ(p.header.payload_type, c.codec.payload_type);
      EXPECT_EQ(p.header.timestamp, timestamp);
      EXPECT_EQ(rtp::GetMid(p.header, extensions_).value_or(std::nullopt), "1");
      EXPECT_TRUE(rtp::GetTransportSequenceNumber(p.header, extensions_)
                      .value_or(std::nullopt)
                      .has_value());
    }
    auto frame = rtp::DepacketizeFrame(packets, *c.depacketizer);
    ASSERT_TRUE(frame.has_value()) << frame.error().Text();
    EXPECT_EQ(*frame, c.want);
  }
}

TEST_F(RtpSenderTest, BindsOnlyWhileEverythingAllowsSending) {
  auto track = std::make_shared<StaticSampleTrack>(kSenderVp8, "video", "stream");
  std::vector<std::string> hooks;
  track->OnBind([&hooks](const std::string&) { hooks.push_back("bind"); });
  track->OnUnbind([&hooks](const std::string&) { hooks.push_back("unbind"); });
  const Bytes frame = rtp::testing::MakeVp8Frame(false, 500);
  auto write = [&] {
    EXPECT_TRUE(track->WriteSample(Sample{frame, 33ms}).has_value());
    return TakeWire().size();
  };

  ASSERT_TRUE(sender_->ReplaceTrack(track).has_value());
  EXPECT_EQ(write(), 0u) << "no negotiation, no keys";
  sender_->SetNegotiation(Sending(kSenderVp8));
  EXPECT_EQ(write(), 0u) << "no SRTP keys yet";
  sender_->SetTransportReady(true);
  EXPECT_EQ(write(), 1u);
  EXPECT_EQ(hooks, (std::vector<std::string>{"bind"}));

  // Renegotiated to a direction that does not send: unbound; back: bound.
  sender_->SetNegotiation(SenderNegotiation{
      .sending = false, .codec = kSenderVp8, .mid = "1", .extensions = extensions_});
  EXPECT_EQ(write(), 0u);
  sender_->SetNegotiation(Sending(kSenderVp8));
  EXPECT_EQ(write(), 1u);
  EXPECT_EQ(hooks, (std::vector<std::string>{"bind", "unbind", "bind"}));

  // A track of the other kind is refused and changes nothing.
  auto audio = std::make_shared<StaticSampleTrack>(
      CodecParameters{"audio/opus", 48000, 2, "", {}, 111}, "a", "s");
  EXPECT_FALSE(sender_->ReplaceTrack(audio).has_value());
  EXPECT_EQ(sender_->track(), track);

  // A replacement takes over at once; the old track sends nothing more.
  auto replacement = std::make_shared<StaticSampleTrack>(kSenderVp8, "video2", "stream");
  ASSERT_TRUE(sender_->ReplaceTrack(replacement).has_value());
  EXPECT_EQ(write(), 0u);
  ASSERT_TRUE(replacement->WriteSample(Sample{frame, 33ms}).has_value());
  const auto packets = TakeWire();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(hooks, (std::vector<std::string>{"bind", "unbind", "bind", "unbind"}));

  // Stopped for good: nothing more goes out.
  sender_->Stop();
  ASSERT_TRUE(replacement->WriteSample(Sample{frame, 33ms}).has_value());
  EXPECT_TRUE(TakeWire().empty());
  const auto stats = sender_->GetStats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->frames_sent, 3u);
  EXPECT_EQ(stats->packets_sent, 3u);
}

TEST_F(RtpSenderTest, SequenceNumbersRunOnAcrossRebinding) {
  auto track = std::make_shared<StaticSampleTrack>(kSenderVp8, "video", "stream");
  ASSERT_TRUE(sender_->ReplaceTrack(track).has_value());
  sender_->SetTransportReady(true);
  sender_->SetNegotiation(Sending(kSenderVp8));
  const Bytes frame = rtp::testing::MakeVp8Frame(false, 500);
  ASSERT_TRUE(track->WriteSample(Sample{frame, 33ms}).has_value());
  // A renegotiation to another codec rebinds with its payload type; the
  // stream's sequence numbers run on.
  sender_->SetNegotiation(Sending(kSenderH264));
  const Bytes unit = rtp::testing::AnnexB({rtp::testing::MakeNal({0x65}, 300)});
  auto h264_track = std::make_shared<StaticSampleTrack>(kSenderH264, "h264", "stream");
  ASSERT_TRUE(sender_->ReplaceTrack(h264_track).has_value());
  ASSERT_TRUE(h264_track->WriteSample(Sample{unit, 33ms}).has_value());
  const auto packets = TakeWire();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].header.payload_type, 96);
  EXPECT_EQ(packets[1].header.payload_type, 102);
  EXPECT_EQ(static_cast<uint16_t>(packets[0].header.sequence_number + 1),
            packets[1].header.sequence_number);
}

TEST_F(RtpSenderTest, PaddingRunsOnInTheStreamAndCountsAsNoFrame) {
  auto track = std::make_shared<StaticSampleTrack>(kSenderVp8, "video", "stream");
  ASSERT_TRUE(sender_->ReplaceTrack(track).has_value());
  sender_->SetTransportReady(true);
  sender_->SetNegotiation(Sending(kSenderVp8));
  // Nothing to pad before the first frame: no timestamp to carry yet.
  auto none = sender_->SendPadding(5000);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
  EXPECT_TRUE(TakeWire().empty());

  const Bytes frame = rtp::testing::MakeVp8Frame(true, 500);
  ASSERT_TRUE(track->WriteSample(Sample{frame, 33ms}).has_value());
  const struct {
    const char* name;
    std::int64_t bytes;
    std::size_t packets;
  } kCases[] = {
      {"nothing asked", 0, 0},
      {"a few bytes: one packet", 10, 1},
      // Each packet fills the MTU: padding takes a sequence number per
      // MTU, not per 255 octets (a receiver without picture ids forgets
      // padding about a hundred numbers back).
      {"about four packets", 4700, 4},
      {"bounded per call", 1'000'000, 64},
  };
  for (const auto& c : kCases) {
    const auto before = TakeWire();
    ASSERT_FALSE(before.empty()) << c.name;  // the frame, or the last case's padding
    const uint16_t last_seq = before.back().header.sequence_number;
    const uint32_t frame_ts = before.back().header.timestamp;
    auto sent = sender_->SendPadding(c.bytes);
    ASSERT_TRUE(sent.has_value()) << c.name;
    EXPECT_EQ(*sent, c.packets) << c.name;
    auto padding = TakeWire();
    ASSERT_EQ(padding.size(), c.packets) << c.name;
    uint16_t seq = last_seq;
    for (const auto& p : padding) {
      EXPECT_EQ(p.header.sequence_number, ++seq) << c.name;
      EXPECT_EQ(p.header.timestamp, frame_ts) << c.name;
      EXPECT_EQ(p.header.ssrc, kSsrc) << c.name;
      EXPECT_EQ(p.header.payload_type, 96) << c.name;
      EXPECT_FALSE(p.header.marker) << c.name;
      EXPECT_TRUE(p.payload.empty()) << c.name;
      EXPECT_EQ(p.padding_size, 255) << c.name;
      EXPECT_LE(p.Size(), kMaxRtpPacketSize - kSrtpReserve) << c.name;
      EXPECT_GT(p.Size(), kMaxRtpPacketSize - kSrtpReserve - 4) << c.name;
      EXPECT_TRUE(p.header.GetExtension(kMidId).has_value()) << c.name;
      EXPECT_TRUE(p.header.GetExtension(kTransportCcId).has_value()) << c.name;
    }
    // Put the last packet back so the next case reads the stream's position.
    ASSERT_TRUE(sender_->SendPadding(1).has_value());
  }
  TakeWire();
  // The next frame runs on after the padding; padding counted as no frame.
  ASSERT_TRUE(track->WriteSample(Sample{frame, 33ms}).has_value());
  const auto stats = sender_->GetStats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->frames_sent, 2u);
}

// An H.264 receiver waits on a hole the sender repairs: padding takes no
// number while the hole lies far behind and its repair is not reported
// received, and a NACK that comes after the receiver let go of the padding
// past the hole asks the sender's owner for a keyframe.
TEST_F(RtpSenderTest, AnH264StreamPadsOnlyWhileItsReceiverCanStillJoinARepair) {
  auto track = std::make_shared<StaticSampleTrack>(kSenderH264, "video", "stream");
  ASSERT_TRUE(sender_->ReplaceTrack(track).has_value());
  sender_->SetTransportReady(true);
  sender_->SetNegotiation(Sending(kSenderH264));
  int keyframes = 0;
  sender_->OnKeyframeNeeded([&keyframes] { ++keyframes; });
  const Bytes delta = rtp::testing::AnnexB({rtp::testing::MakeNal({0x41}, 3000)});
  ASSERT_TRUE(track->WriteSample(Sample{delta, 33ms}).has_value());
  const uint16_t hole = TakeWire().front().header.sequence_number;
  auto nack = [&](uint16_t seq) {
    const std::vector<rtcp::Packet> packets = {
        rtcp::Nack{.sender_ssrc = 9, .media_ssrc = kSsrc, .sequence_numbers = {seq}}};
    auto bytes = rtcp::WriteCompound(packets);
    ASSERT_TRUE(bytes.has_value());
    plane_->HandleRtcp(*bytes);
  };
  // Asked for at once: a young hole holds nothing.
  nack(hole);
  auto repair = TakeWire();
  ASSERT_EQ(repair.size(), 1u);
  const auto repair_number = repair[0].header.GetExtension(kTransportCcId);
  ASSERT_TRUE(repair_number.has_value());
  ASSERT_TRUE(sender_->SendPadding(40 * 1200).has_value());
  ASSERT_TRUE(sender_->SendPadding(40 * 1200).has_value());
  const auto padded = TakeWire();
  ASSERT_GE(padded.size(), 70u);  // about 80: the hole is 64 or more behind
  ASSERT_LT(padded.size(), 100u);
  EXPECT_EQ(keyframes, 0);

  // 80 numbers on, the repair not reported: padding waits, taking no number.
  auto none = sender_->SendPadding(5000);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
  EXPECT_TRUE(TakeWire().empty());

  // Its arrival reported: padding runs on from the next number.
  const uint16_t number = uint16_t((*repair_number)[0] << 8 | (*repair_number)[1]);
  const rtcp::TwccArrival arrival{.sequence_number = number, .arrival = 5ms};
  auto feedback = rtcp::BuildTransportFeedback({.sender_ssrc = 9,
                                                .media_ssrc = kSsrc,
                                                .feedback_packet_count = 0,
                                                .base_sequence_number = number},
                                               {&arrival, 1});
  ASSERT_TRUE(feedback.has_value());
  const std::vector<rtcp::Packet> report = {*feedback};
  auto bytes = rtcp::WriteCompound(report);
  ASSERT_TRUE(bytes.has_value());
  plane_->HandleRtcp(*bytes);
  ASSERT_TRUE(sender_->SendPadding(40 * 1200).has_value());
  auto resumed = TakeWire();
  ASSERT_FALSE(resumed.empty());
  EXPECT_EQ(resumed.front().header.sequence_number,
            uint16_t(padded.back().header.sequence_number + 1));

  // Asked for again past the receiver's reach (and the in-flight guard's
  // round trip): resent, and a keyframe asked.
  clock_.Advance(200ms);
  nack(hole);
  EXPECT_EQ(TakeWire().size(), 1u);
  EXPECT_EQ(keyframes, 1);
}

TEST_F(RtpSenderTest, PaddingFromAnotherThreadKeepsTheWireInSequenceOrder) {
  // The pacer pads from its own thread while the track writes frames: the
  // packets must reach the chain in the order they were numbered.
  auto track = std::make_shared<StaticSampleTrack>(kSenderVp8, "video", "stream");
  ASSERT_TRUE(sender_->ReplaceTrack(track).has_value());
  sender_->SetTransportReady(true);
  sender_->SetNegotiation(Sending(kSenderVp8));
  const Bytes frame = rtp::testing::MakeVp8Frame(false, 3000);
  ASSERT_TRUE(track->WriteSample(Sample{frame, 33ms}).has_value());
  std::atomic<bool> done{false};
  std::thread pad([&] {
    while (!done.load()) static_cast<void>(sender_->SendPadding(600));
  });
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(track->WriteSample(Sample{frame, 33ms}).has_value());
  done = true;
  pad.join();
  const auto packets = TakeWire();
  ASSERT_GT(packets.size(), 300u * 3);
  std::size_t padding = 0;
  for (std::size_t i = 1; i < packets.size(); ++i) {
    ASSERT_EQ(packets[i].header.sequence_number,
              static_cast<uint16_t>(packets[i - 1].header.sequence_number + 1))
        << "packet " << i;
    if (!packets[i].payload.empty()) continue;
    ++padding;
    // Never inside a frame: a receiver takes a packet of the frame's
    // timestamp between its first and its marked last as part of it.
    EXPECT_TRUE(packets[i - 1].header.marker || packets[i - 1].payload.empty()) << "packet " << i;
  }
  EXPECT_GT(padding, 0u);
}

TEST_F(RtpSenderTest, AnAudioSenderNeverPads) {
  const CodecParameters opus{"audio/opus", 48000, 2, "", {}, 111};
  auto audio =
      std::make_shared<RtpSender>(MediaKind::kAudio, kSsrc + 1, plane_, RtpSender::Post{}, &clock_);
  auto track = std::make_shared<StaticSampleTrack>(opus, "audio", "stream");
  ASSERT_TRUE(audio->ReplaceTrack(track).has_value());
  audio->SetTransportReady(true);
  audio->SetNegotiation(Sending(opus));
  ASSERT_TRUE(track->WriteSample(Sample{Bytes(40, 1), 20ms}).has_value());
  TakeWire();
  auto sent = audio->SendPadding(5000);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, 0u);
  EXPECT_TRUE(TakeWire().empty());
}

TEST_F(RtpSenderTest, Vp8PictureIdsRunOnAcrossANewTrack) {
  // A re-offer binds a new track on the same stream: a picture id that
  // started over would look older than the last decoded one to the receiver.
  auto first = std::make_shared<StaticSampleTrack>(kSenderVp8, "video", "stream");
  ASSERT_TRUE(sender_->ReplaceTrack(first).has_value());
  sender_->SetTransportReady(true);
  sender_->SetNegotiation(Sending(kSenderVp8));
  const Bytes frame = rtp::testing::MakeVp8Frame(false, 500);
  ASSERT_TRUE(first->WriteSample(Sample{frame, 33ms}).has_value());
  ASSERT_TRUE(first->WriteSample(Sample{frame, 33ms}).has_value());
  auto second = std::make_shared<StaticSampleTrack>(kSenderVp8, "video-1", "stream");
  ASSERT_TRUE(sender_->ReplaceTrack(second).has_value());
  ASSERT_TRUE(second->WriteSample(Sample{rtp::testing::MakeVp8Frame(true, 500), 33ms}).has_value());
  const auto packets = TakeWire();
  ASSERT_EQ(packets.size(), 3u);
  std::vector<uint16_t> ids;
  for (const auto& p : packets) {
    auto d = rtp::ParseVp8Descriptor(p.payload);
    ASSERT_TRUE(d.has_value());
    ASSERT_TRUE(d->picture_id.has_value());
    ids.push_back(*d->picture_id);
  }
  EXPECT_EQ(ids[1], (ids[0] + 1) & 0x7fff);
  EXPECT_EQ(ids[2], (ids[1] + 1) & 0x7fff);
}

TEST_F(RtpSenderTest, TimestampsRunOnAcrossANewTrack) {
  // A new track (a re-offer, a codec change) starts its own clock at random;
  // on the wire the stream runs on from the last timestamp by the time that
  // passed, else the receiver drops the new track's frames as old ones.
  const struct {
    const char* name;
    std::chrono::milliseconds gap;
    uint32_t ticks;  // from the old track's last timestamp to the new one's first
  } kCases[] = {
      {"at once: one tick on", 0ms, 1},
      {"100 ms later", 100ms, 9000},
      {"an hour at most", 5h, 3600u * 90000u},
  };
  const Bytes vp8 = rtp::testing::MakeVp8Frame(true, 300);
  const Bytes h264 = rtp::testing::AnnexB({rtp::testing::MakeNal({0x65}, 300)});
  sender_->SetTransportReady(true);
  sender_->SetNegotiation(Sending(kSenderVp8));
  auto old_track = std::make_shared<StaticSampleTrack>(kSenderVp8, "old", "stream");
  ASSERT_TRUE(sender_->ReplaceTrack(old_track).has_value());
  ASSERT_TRUE(old_track->WriteSample(Sample{vp8, 33ms}).has_value());
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto before = TakeWire();
    ASSERT_FALSE(before.empty());
    const uint32_t last = before.back().header.timestamp;
    clock_.Advance(c.gap);
    // The codec changes with the track, as on a re-offer.
    const bool to_h264 = n++ % 2 == 0;
    const auto& codec = to_h264 ? kSenderH264 : kSenderVp8;
    sender_->SetNegotiation(Sending(codec));
    auto track = std::make_shared<StaticSampleTrack>(codec, Sprintf("new-%d", n), "stream");
    ASSERT_TRUE(sender_->ReplaceTrack(track).has_value());
    ASSERT_TRUE(track->WriteSample(Sample{to_h264 ? h264 : vp8, 33ms}).has_value());
    ASSERT_TRUE(track->WriteSample(Sample{to_h264 ? h264 : vp8, 33ms}).has_value());
    const auto packets = TakeWire();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].header.timestamp, last + c.ticks);
    // Then the track's own spacing: 33 ms at 90 kHz.
    EXPECT_EQ(packets[1].header.timestamp, packets[0].header.timestamp + 2970);
    // A rebinding of the same track (a codec change without a new track)
    // keeps the track's own clock.
    sender_->SetNegotiation(Sending(to_h264 ? kSenderVp8 : kSenderH264));
    ASSERT_TRUE(track->WriteSample(Sample{to_h264 ? vp8 : h264, 33ms}).has_value());
    const auto same = TakeWire();
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0].header.timestamp, packets[1].header.timestamp + 2970);
    // Leave the stream where the next case starts.
    sender_->SetNegotiation(Sending(to_h264 ? kSenderH264 : kSenderVp8));
    ASSERT_TRUE(track->WriteSample(Sample{to_h264 ? h264 : vp8, 33ms}).has_value());
  }
}

TEST_F(RtpSenderTest, AChangeThatOvertakesABindingLeavesNoStaleBinding) {
  sender_->SetTransportReady(true);
  sender_->SetNegotiation(Sending(kSenderVp8));
  auto a = std::make_shared<StaticSampleTrack>(kSenderVp8, "a", "stream");
  auto b = std::make_shared<StaticSampleTrack>(kSenderVp8, "b", "stream");
  auto c = std::make_shared<StaticSampleTrack>(kSenderVp8, "c", "stream");
  ASSERT_TRUE(sender_->ReplaceTrack(a).has_value());
  // Replacing a with b unbinds a first; from a's unbind hook, before b is
  // bound, another change replaces b with c: b's unbind comes before its
  // bind, as it can when two threads replace at once.
  bool once = false;
  a->OnUnbind([&](const std::string&) {
    if (std::exchange(once, true)) return;
    EXPECT_TRUE(sender_->ReplaceTrack(c).has_value());
  });
  ASSERT_TRUE(sender_->ReplaceTrack(b).has_value());
  EXPECT_EQ(sender_->track(), c);
  const Bytes frame = rtp::testing::MakeVp8Frame(false, 300);
  for (const auto& replaced : {a, b}) {
    ASSERT_TRUE(replaced->WriteSample(Sample{frame, 33ms}).has_value());
    EXPECT_TRUE(TakeWire().empty()) << replaced->id() << " still has a binding";
  }
  ASSERT_TRUE(c->WriteSample(Sample{frame, 33ms}).has_value());
  EXPECT_EQ(TakeWire().size(), 1u);
}

}  // namespace
}  // namespace qv::rtc::peer
