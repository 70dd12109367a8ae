#include "rtc/media/media_plane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "core/fake_clock.h"
#include "rtc/rtcp/reader.h"
#include "rtc/rtcp/report_block.h"
#include "rtc/rtcp/writer.h"

namespace qv::rtc::media {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kSsrcA = 0x11111111;
constexpr uint32_t kSsrcB = 0x22222222;
constexpr uint8_t kTransportCcId = 3;

// Passes each packet on at once on the caller's thread and remembers the
// rates it was given and the packets that went through it.
class ImmediatePacer final : public PacedSender {
 public:
  ImmediatePacer(Output output, std::vector<int64_t>* rates, int* enqueued)
      : output_(std::move(output)), rates_(rates), enqueued_(enqueued) {}
  void SetPacingRate(std::int64_t bps) override { rates_->push_back(bps); }
  Result<void> Enqueue(std::vector<uint8_t> packet) override {
    ++*enqueued_;
    output_(std::move(packet), cluster_);
    return {};
  }
  void Close() override {}
  // The probe cluster the packets after this call leave in; -1: none.
  void SendInCluster(int id) { cluster_ = id; }

 private:
  Output output_;
  std::vector<int64_t>* rates_;
  int* enqueued_;
  int cluster_ = -1;
};

// Writes its name into a shared log and passes the packet on.
class RecordingStage final : public Interceptor {
 public:
  RecordingStage(std::string name, std::vector<std::string>* log)
      : name_(std::move(name)), log_(log) {}
  std::string_view Name() const override { return name_; }
  PacketWriter BindLocalStream(const StreamInfo& info, PacketWriter writer) override {
    if (bound_) bound_->push_back(info);
    return [this, writer = std::move(writer)](std::vector<uint8_t> packet) {
      log_->push_back(name_);
      return writer(std::move(packet));
    };
  }
  void UnbindLocalStream(uint32_t ssrc) override {
    log_->push_back(name_ + ":unbind " + std::to_string(ssrc));
  }
  void OnRtcp(const rtcp::Packet&) override { log_->push_back(name_ + ":rtcp"); }

  std::vector<StreamInfo>* bound_ = nullptr;

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

InterceptorFactory Recording(std::string name, std::vector<std::string>* log,
                             std::vector<StreamInfo>* bound = nullptr) {
  return [name, log, bound](const InterceptorContext&) -> Result<std::unique_ptr<Interceptor>> {
    auto stage = std::make_unique<RecordingStage>(name, log);
    stage->bound_ = bound;
    return stage;
  };
}

// Holds every packet until Flush, then lets them out newest first: a pacer
// that reorders, as one with a priority queue for repairs does.
class ReversingPacer final : public PacedSender {
 public:
  explicit ReversingPacer(Output output) : output_(std::move(output)) {}
  void SetPacingRate(std::int64_t) override {}
  Result<void> Enqueue(std::vector<uint8_t> packet) override {
    held_.push_back(std::move(packet));
    return {};
  }
  void Close() override {}
  void Flush() {
    while (!held_.empty()) {
      auto packet = std::move(held_.back());
      held_.pop_back();
      output_(std::move(packet), -1);
    }
  }

 private:
  Output output_;
  std::vector<std::vector<uint8_t>> held_;
};

// Stands between the stack and its estimator and reports its own target, as
// a retransmission budget does.
class BudgetWrapper final : public cc::EstimatorWrapper {
 public:
  BudgetWrapper(std::unique_ptr<cc::BandwidthEstimator> inner, std::atomic<int64_t>* budget)
      : EstimatorWrapper(std::move(inner)), budget_(budget) {}
  int64_t TargetBitrate() const override { return budget_->load(); }

 private:
  std::atomic<int64_t>* budget_;
};

// Remembers every packet the media plane reported sent.
class SentRecorder final : public cc::EstimatorWrapper {
 public:
  SentRecorder(std::unique_ptr<cc::BandwidthEstimator> inner, std::vector<cc::SentPacket>* sent)
      : EstimatorWrapper(std::move(inner)), sent_(sent) {}
  void OnPacketSent(const cc::SentPacket& packet) override {
    sent_->push_back(packet);
    EstimatorWrapper::OnPacketSent(packet);
  }

 private:
  std::vector<cc::SentPacket>* sent_;
};

rtp::RtpPacket MakePacket(uint32_t ssrc, uint16_t seq, uint32_t timestamp, size_t payload_size,
                          bool marker) {
  rtp::RtpPacket packet;
  packet.header.ssrc = ssrc;
  packet.header.payload_type = 96;
  packet.header.sequence_number = seq;
  packet.header.timestamp = timestamp;
  packet.header.marker = marker;
  packet.payload.assign(payload_size, static_cast<uint8_t>(seq));
  return packet;
}

std::vector<rtp::RtpPacket> MakeFrame(uint32_t ssrc, uint16_t first_seq, uint32_t timestamp,
                                      int count, size_t size) {
  std::vector<rtp::RtpPacket> frame;
  for (int i = 0; i < count; ++i) {
    frame.push_back(
        MakePacket(ssrc, static_cast<uint16_t>(first_seq + i), timestamp, size, i == count - 1));
  }
  return frame;
}

std::vector<uint8_t> Compound(std::vector<rtcp::Packet> packets) {
  auto bytes = rtcp::WriteCompound(packets);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(std::vector<uint8_t>{});
}

class MediaPlaneTest : public ::testing::Test {
 protected:
  MediaPlaneConfig Config(InterceptorRegistry registry) {
    MediaPlaneConfig config;
    config.clock = &clock_;
    config.send_rtp = [this](std::vector<uint8_t>& packet) -> Result<void> {
      std::lock_guard lock(mu_);
      wire_log_.push_back("wire");
      rtp_.push_back(packet);
      return {};
    };
    config.send_rtcp = [this](std::vector<uint8_t>& packet) -> Result<void> {
      std::lock_guard lock(mu_);
      rtcp_.push_back(packet);
      return {};
    };
    config.interceptors = std::move(registry);
    config.cname = "host-cname";
    return config;
  }

  // The default chain with a pacer that passes packets on at once.
  MediaPlaneConfig DefaultConfig() {
    DefaultInterceptorOptions options;
    options.pacer = [this](Clock&,
                           PacedSender::Output output) -> Result<std::unique_ptr<PacedSender>> {
      return std::make_unique<ImmediatePacer>(std::move(output), &pacer_rates_, &paced_);
    };
    options.tap = [this](std::span<const uint8_t> packet) {
      std::lock_guard lock(mu_);
      tapped_.emplace_back(packet.begin(), packet.end());
    };
    return Config(DefaultInterceptors(std::move(options)));
  }

  std::unique_ptr<MediaPlane> Make(MediaPlaneConfig config) {
    auto plane = MediaPlane::Create(std::move(config));
    EXPECT_TRUE(plane.has_value()) << (plane ? "" : plane.error().Text());
    return plane ? std::move(*plane) : nullptr;
  }

  static rtp::ExtensionMap TransportCcMap() {
    rtp::ExtensionMap map;
    EXPECT_TRUE(map.Register(kTransportCcId, rtp::kTransportWideCcUri).has_value());
    return map;
  }

  // `frames` frames of ten packets on kSsrcA from number 1000, 10 ms apart.
  void SendTenPacketFrames(MediaPlane& plane, int frames) {
    for (int frame = 0; frame < frames; ++frame) {
      ASSERT_TRUE(plane
                      .SendFrame(MakeFrame(kSsrcA, static_cast<uint16_t>(1000 + frame * 10),
                                           frame * 3000, 10, 800))
                      .has_value());
      clock_.Advance(10ms);
    }
  }
  static std::optional<uint16_t> TransportSeq(const std::vector<uint8_t>& bytes) {
    auto parsed = rtp::ParseRtpPacket(bytes);
    if (!parsed) return std::nullopt;
    auto seq = rtp::GetTransportSequenceNumber(parsed->header, TransportCcMap());
    return seq ? *seq : std::nullopt;
  }

  FakeClock clock_;
  std::mutex mu_;
  std::vector<std::string> wire_log_;
  std::vector<std::vector<uint8_t>> rtp_;
  std::vector<std::vector<uint8_t>> rtcp_;
  std::vector<std::vector<uint8_t>> tapped_;
  std::vector<int64_t> pacer_rates_;
  int paced_ = 0;
};

TEST_F(MediaPlaneTest, TheFirstRegisteredStageSitsNextToTheWire) {
  std::vector<std::string> log;
  InterceptorRegistry registry;
  registry.Add(Recording("first", &log));
  registry.Add(Recording("second", &log));
  registry.Add(Recording("third", &log));
  auto config = Config(std::move(registry));
  config.send_rtp = [&log](std::vector<uint8_t>&) -> Result<void> {
    log.push_back("wire");
    return {};
  };
  auto plane = Make(std::move(config));
  ASSERT_NE(plane, nullptr);
  ASSERT_TRUE(plane->AddSender({.ssrc = kSsrcA, .clock_rate = 90000, .on_rtcp = {}}).has_value());
  ASSERT_TRUE(plane->SendFrame(MakeFrame(kSsrcA, 1, 0, 1, 10)).has_value());
  EXPECT_EQ(log, (std::vector<std::string>{"third", "second", "first", "wire"}));

  log.clear();
  plane->HandleRtcp(Compound({rtcp::Pli{.sender_ssrc = 9, .media_ssrc = kSsrcA}}));
  EXPECT_EQ(log, (std::vector<std::string>{"first:rtcp", "second:rtcp", "third:rtcp"}));

  log.clear();
  plane->RemoveSender(kSsrcA);
  EXPECT_EQ(log, (std::vector<std::string>{"first:unbind 286331153", "second:unbind 286331153",
                                           "third:unbind 286331153"}));
  EXPECT_FALSE(plane->SendFrame(MakeFrame(kSsrcA, 2, 0, 1, 10)).has_value());
}

TEST_F(MediaPlaneTest, StagesBindEachStreamWithItsFacts) {
  std::vector<std::string> log;
  std::vector<StreamInfo> bound;
  InterceptorRegistry registry;
  registry.Add(Recording("facts", &log, &bound));
  auto plane = Make(Config(std::move(registry)));
  ASSERT_NE(plane, nullptr);
  plane->SetExtensions(TransportCcMap());
  rtp::ExtensionMap own;
  ASSERT_TRUE(own.Register(7, rtp::kTransportWideCcUri).has_value());
  ASSERT_TRUE(own.Register(4, rtp::kSdesMidUri).has_value());
  StreamFacts video;
  video.payload_type = 45;
  video.mime_type = "video/H264";
  video.extensions = own;
  video.rtcp_feedback = {"nack", "nack pli", "transport-cc"};
  ASSERT_TRUE(
      plane->AddSender({.ssrc = kSsrcA, .clock_rate = 90000, .on_rtcp = {}}, video).has_value());
  StreamFacts audio;
  audio.payload_type = 111;
  audio.mime_type = "audio/opus";
  audio.rtcp_feedback = {"transport-cc"};
  ASSERT_TRUE(
      plane->AddSender({.ssrc = kSsrcB, .clock_rate = 48000, .on_rtcp = {}}, audio).has_value());
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_EQ(bound[0].ssrc, kSsrcA);
  EXPECT_EQ(bound[0].payload_type, 45);
  EXPECT_EQ(bound[0].mime_type, "video/H264");
  EXPECT_EQ(bound[0].extensions.IdOf(rtp::ExtensionType::kTransportWideCc), 7);
  EXPECT_EQ(bound[0].extensions.IdOf(rtp::ExtensionType::kSdesMid), 4);
  EXPECT_TRUE(bound[0].HasFeedback("nack"));
  EXPECT_EQ(bound[1].clock_rate, 48000u);
  // Without its own, a stream gets the connection's negotiated extensions.
  EXPECT_EQ(bound[1].extensions.IdOf(rtp::ExtensionType::kTransportWideCc), kTransportCcId);
  EXPECT_FALSE(bound[1].HasFeedback("nack"));
}

TEST_F(MediaPlaneTest, PacerOrderDecidesTheTransportWideNumbers) {
  ReversingPacer* pacer = nullptr;
  DefaultInterceptorOptions options;
  options.pacer = [&pacer](Clock&,
                           PacedSender::Output output) -> Result<std::unique_ptr<PacedSender>> {
    auto made = std::make_unique<ReversingPacer>(std::move(output));
    pacer = made.get();
    return made;
  };
  auto plane = Make(Config(DefaultInterceptors(std::move(options))));
  ASSERT_NE(plane, nullptr);
  ASSERT_NE(pacer, nullptr);
  plane->SetExtensions(TransportCcMap());
  ASSERT_TRUE(plane->AddSender({.ssrc = kSsrcA, .clock_rate = 90000, .on_rtcp = {}}).has_value());
  ASSERT_TRUE(plane->SendFrame(MakeFrame(kSsrcA, 40, 0, 4, 60)).has_value());
  EXPECT_TRUE(rtp_.empty());
  pacer->Flush();
  ASSERT_EQ(rtp_.size(), 4u);
  for (size_t i = 0; i < rtp_.size(); ++i) {
    SCOPED_TRACE(i);
    auto parsed = rtp::ParseRtpPacket(rtp_[i]);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->header.sequence_number, 43 - i);               // the pacer's order
    EXPECT_EQ(TransportSeq(rtp_[i]), static_cast<uint16_t>(i + 1));  // the wire's order
  }
}

// The estimator matches a probe's feedback by the cluster each packet was
// paced in: the report of each packet sent carries the cluster the pacer
// named for it, under the transport-wide number it left with.
TEST_F(MediaPlaneTest, SentReportsCarryTheProbeClusterThePacerNamed) {
  ImmediatePacer* pacer = nullptr;
  std::vector<cc::SentPacket> reported;
  auto config = DefaultConfig();
  config.estimator_factory = [&](const CongestionContext& context) -> Result<Congestion> {
    auto made = StackEstimatorFactory(
        [&](Clock&, PacedSender::Output output) -> Result<std::unique_ptr<PacedSender>> {
          auto p = std::make_unique<ImmediatePacer>(std::move(output), &pacer_rates_, &paced_);
          pacer = p.get();
          return p;
        })(context);
    if (!made) return made;
    made->estimator = std::make_unique<SentRecorder>(std::move(made->estimator), &reported);
    return made;
  };
  auto plane = Make(std::move(config));
  ASSERT_NE(plane, nullptr);
  ASSERT_NE(pacer, nullptr);
  plane->SetExtensions(TransportCcMap());
  ASSERT_TRUE(plane->AddSender({.ssrc = kSsrcA, .clock_rate = 90000, .on_rtcp = {}}).has_value());

  struct Step {
    int cluster;  // what the pacer names for the frame's packets
    int packets;
  };
  const Step steps[] = {{-1, 2}, {3, 3}, {-1, 1}, {4, 2}, {5, 1}};
  std::vector<int> want;  // by transport-wide number, from 1
  uint16_t seq = 100;
  uint32_t timestamp = 0;
  for (const Step& step : steps) {
    pacer->SendInCluster(step.cluster);
    ASSERT_TRUE(plane->SendFrame(MakeFrame(kSsrcA, seq, timestamp, step.packets, 300)).has_value());
    seq = static_cast<uint16_t>(seq + step.packets);
    timestamp += 3000;
    want.insert(want.end(), step.packets, step.cluster);
  }
  ASSERT_EQ(reported.size(), want.size());
  ASSERT_EQ(rtp_.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reported[i].sequence, TransportSeq(rtp_[i]));
    EXPECT_EQ(reported[i].sequence, static_cast<uint16_t>(i + 1));
    EXPECT_EQ(reported[i].probe_cluster, want[i]);
  }
}

TEST_F(MediaPlaneTest, NackBudgetIsReadFromTheAttachedEstimatorAtResendTime) {
  std::atomic<int64_t> budget{40'000};  // 5000 bytes a second: 1250 per quarter second
  cc::BandwidthEstimator* told = nullptr;
  auto config = DefaultConfig();
  config.estimator_factory = [this,
                              &budget](const CongestionContext& context) -> Result<Congestion> {
    auto made = StackEstimatorFactory(
        [this](Clock&, PacedSender::Output output) -> Result<std::unique_ptr<PacedSender>> {
          return std::make_unique<ImmediatePacer>(std::move(output), &pacer_rates_, &paced_);
        })(context);
    if (!made) return made;
    made->estimator = std::make_unique<BudgetWrapper>(std::move(made->estimator), &budget);
    return made;
  };
  config.on_estimator = [&told](cc::BandwidthEstimator& estimator) { told = &estimator; };
  auto plane = Make(std::move(config));
  ASSERT_NE(plane, nullptr);
  // The program's reads see the real estimate, not the budget.
  ASSERT_NE(told, nullptr);
  EXPECT_NE(dynamic_cast<cc::SendSideEstimator*>(told), nullptr);
  EXPECT_EQ(plane->estimator(), told);
  EXPECT_EQ(told->TargetBitrate(), 2'000'000);

  ASSERT_TRUE(plane->AddSender({.ssrc = kSsrcA, .clock_rate = 90000, .on_rtcp = {}}).has_value());
  ASSERT_TRUE(plane->SendFrame(MakeFrame(kSsrcA, 200, 0, 4, 1000)).has_value());
  ASSERT_EQ(rtp_.size(), 4u);
  const std::vector<uint16_t> all = {200, 201, 202, 203};
  plane->HandleRtcp(
      Compound({rtcp::Nack{.sender_ssrc = 9, .media_ssrc = kSsrcA, .sequence_numbers = all}}));
  EXPECT_EQ(rtp_.size(), 5u) << "a 1250-byte budget passes one 1000-byte repair";

  // A larger budget counts from the next resend on.
  budget.store(10'000'000);
  clock_.Advance(1s);  // past the round trip that holds back a second repair
  plane->HandleRtcp(
      Compound({rtcp::Nack{.sender_ssrc = 9, .media_ssrc = kSsrcA, .sequence_numbers = all}}));
  EXPECT_EQ(rtp_.size(), 9u);
}

TEST_F(MediaPlaneTest, RefusesFramesOfUnknownSendersAndBadSenders) {
  auto plane = Make(Config({}));
  ASSERT_NE(plane, nullptr);
  EXPECT_FALSE(plane->SendFrame(MakeFrame(kSsrcA, 1, 0, 1, 10)).has_value());
  EXPECT_FALSE(plane->AddSender({.ssrc = 0, .clock_rate = 90000, .on_rtcp = {}}).has_value());
  ASSERT_TRUE(plane->AddSender({.ssrc = kSsrcA, .clock_rate = 90000, .on_rtcp = {}}).has_value());
  EXPECT_FALSE(plane->AddSender({.ssrc = kSsrcA, .clock_rate = 90000, .on_rtcp = {}}).has_value());
  EXPECT_TRUE(rtp_.empty());
}

TEST_F(MediaPlaneTest, StampsTransportWideNumbersInSendOrderOnlyWhenNegotiated) {
  auto plane = Make(DefaultConfig());
  ASSERT_NE(plane, nullptr);
  ASSERT_TRUE(plane->AddSender({.ssrc = kSsrcA, .clock_rate = 90000, .on_rtcp = {}}).has_value());
  ASSERT_TRUE(plane->SendFrame(MakeFrame(kSsrcA, 100, 0, 2, 50)).has_value());
  plane->SetExtensions(TransportCcMap());
  ASSERT_TRUE(plane->SendFrame(MakeFrame(kSsrcA, 102, 3000, 3, 50)).has_value());
  ASSERT_EQ(rtp_.size(), 5u);
  EXPECT_EQ(TransportSeq(rtp_[0]), std::nullopt);
  EXPECT_EQ(TransportSeq(rtp_[1]), std::nullopt);
  for (size_t i = 2; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(TransportSeq(rtp_[i]), static_cast<uint16_t>(i - 1));
  }
  // The tap sees exactly what the wire gets, and every packet was paced.
  EXPECT_EQ(tapped_, rtp_);
  EXPECT_EQ(paced_, 5);
}

// The viewer gives no transport-wide feedback for such an audio stream: a
// number it carried would read as lost among the video's.
TEST_F(MediaPlaneTest, AudioWithoutTransportWideFeedbackTakesNoNumber) {
  auto plane = Make(DefaultConfig());
  ASSERT_NE(plane, nullptr);
  plane->SetExtensions(TransportCcMap());
  ASSERT_TRUE(plane->AddSender({.ssrc = kSsrcA, .clock_rate = 90000, .on_rtcp = {}}).has_value());
  StreamFacts audio;
  audio.payload_type = 111;
  audio.mime_type = "audio/opus";
  audio.rtcp_feedback = {"nack"};
  ASSERT_TRUE(
      plane->AddSender({.ssrc = kSsrcB, .clock_rate = 48000, .on_rtcp = {}}, audio).has_value());
  ASSERT_TRUE(plane->SendFrame(MakeFrame(kSsrcA, 10, 0, 2, 50)).has_value());
  ASSERT_TRUE(plane->SendFrame(MakeFrame(kSsrcB, 20, 0, 1, 50)).has_value());
  ASSERT_TRUE(plane->SendFrame(MakeFrame(kSsrcA, 12, 3000, 2, 50)).has_value());
  ASSERT_EQ(rtp_.size(), 5u);
  EXPECT_EQ(TransportSeq(rtp_[0]), 1);
  EXPECT_EQ(TransportSeq(rtp_[1]), 2);
  EXPECT_EQ(TransportSeq(rtp_[2]), std::nullopt);
  EXPECT_EQ(TransportSeq(rtp_[3]), 3);
  EXPECT_EQ(TransportSeq(rtp_[4]), 4);
}

TEST_F(MediaPlaneTest, NackResendsTheSamePacketThroughTheRestOfTheChain) {
  auto plane = Make(DefaultConfig());
  ASSERT_NE(plane, nullptr);
  std::vector<rtcp::Packet> read;
  ASSERT_TRUE(plane
                  ->AddSender({.ssrc = kSsrcA,
                               .clock_rate = 90000,
                               .on_rtcp = [&read](const rtcp::Packet& p) { read.push_back(p); }})
                  .has_value());
  plane->SetExtensions(TransportCcMap());
  ASSERT_TRUE(plane->SendFrame(MakeFrame(kSsrcA, 500, 0, 4, 80)).has_value());
  ASSERT_EQ(rtp_.size(), 4u);

  plane->HandleRtcp(
      Compound({rtcp::Nack{.sender_ssrc = 9, .media_ssrc = kSsrcA, .sequence_numbers = {502}}}));
  ASSERT_EQ(rtp_.size(), 5u);
  auto original = rtp::ParseRtpPacket(rtp_[2]);
  auto resent = rtp::ParseRtpPacket(rtp_[4]);
  ASSERT_TRUE(original && resent);
  EXPECT_EQ(resent->header.sequence_number, 502);
  EXPECT_EQ(resent->payload, original->payload);
  // Stamped anew and paced like any packet: the repair is a new packet on
  // the transport.
  EXPECT_EQ(TransportSeq(rtp_[4]), 5);
  EXPECT_EQ(paced_, 5);
  EXPECT_EQ(plane->Stats(kSsrcA)->nack_count, 1u);
  EXPECT_EQ(plane->Stats(kSsrcA)->packets_sent, 5u);
  EXPECT_EQ(plane->Stats(kSsrcA)->retransmitted_packets_sent, 1u);
  EXPECT_EQ(plane->Stats(kSsrcA)->retransmitted_bytes_sent, original->payload.size());
  ASSERT_EQ(read.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<rtcp::Nack>(read[0]));

  // A NACK for another SSRC is not ours: nothing is resent.
  plane->HandleRtcp(
      Compound({rtcp::Nack{.sender_ssrc = 9, .media_ssrc = kSsrcB, .sequence_numbers = {502}}}));
  EXPECT_EQ(rtp_.size(), 5u);
  EXPECT_EQ(plane->unknown_ssrc_dropped(), 1u);
}

// Padding-only packets run on in the video's sequence numbers, so a lost one
// is a hole that holds the receiver's next frame until it is resent: a NACK
// for one is answered for as long as a media packet's would be, at the
// packet rates padding reaches.
TEST_F(MediaPlaneTest, NacksForPaddingAreAnsweredAtPaddingRates) {
  const struct {
    const char* name;
    int packets_per_second;  // 255-octet padding packets
    std::chrono::milliseconds age;
    bool answered;
  } kCases[] = {
      {"2 Mb/s, just sent", 900, 20ms, true},
      {"2 Mb/s, 600 ms ago", 900, 600ms, true},
      {"5.5 Mb/s, 300 ms ago", 2450, 300ms, true},
      {"5.5 Mb/s, 800 ms ago", 2450, 800ms, true},
      {"10 Mb/s, 250 ms ago", 4450, 250ms, true},
      {"10 Mb/s, 800 ms ago", 4450, 800ms, true},
      {"older than the history's second", 900, 1200ms, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    rtp_.clear();
    auto plane = Make(DefaultConfig());
    ASSERT_NE(plane, nullptr);
    plane->SetExtensions(TransportCcMap());
    ASSERT_TRUE(plane->AddSender({.ssrc = kSsrcA, .clock_rate = 90000, .on_rtcp = {}}).has_value());
    ASSERT_TRUE(plane->SendFrame(MakeFrame(kSsrcA, 1000, 0, 2, 1000)).has_value());
    // 1.3 s of padding, one packet every 1/rate s, each remembered with its
    // send time.
    const auto gap = std::chrono::nanoseconds(std::chrono::seconds(1)) / c.packets_per_second;
    const auto start = clock_.Monotonic();
    uint16_t seq = 1002;
    std::vector<std::pair<Clock::MonoTime, uint16_t>> sent;
    while (clock_.Monotonic() - start < 1300ms) {
      rtp::RtpPacket padding = MakePacket(kSsrcA, seq, 0, 0, false);
      padding.padding_size = 255;
      ASSERT_TRUE(plane->SendPadding({&padding, 1}).has_value());
      sent.emplace_back(clock_.Monotonic(), seq++);
      clock_.Advance(gap);
    }
    const auto target = clock_.Monotonic() - c.age;
    const auto it = std::ranges::find_if(sent, [&](const auto& s) { return s.first >= target; });
    ASSERT_NE(it, sent.end());
    const uint16_t asked = it->second;
    const size_t before = rtp_.size();
    plane->HandleRtcp(Compound(
        {rtcp::Nack{.sender_ssrc = 9, .media_ssrc = kSsrcA, .sequence_numbers = {asked}}}));
    EXPECT_EQ(rtp_.size(), before + (c.answered ? 1 : 0));
    if (!c.answered || rtp_.size() == before) continue;
    auto resent = rtp::ParseRtpPacket(rtp_.back());
    ASSERT_TRUE(resent.has_value());
    EXPECT_EQ(resent->header.sequence_number, asked);
    EXPECT_TRUE(resent->payload.empty());
    // Only its number fills the hole: the repair carries one padding octet.
    EXPECT_EQ(resent->padding_size, 1);
  }
}

// A receiver that joins frames by sequence numbers (H.264) forgets the
// padding past a hole once about a hundred newer numbers came, so padding,
// which takes numbers and carries nothing, waits while the hole the
// receiver asked for lies 64 or more behind and its feedback has not shown
// the repair arrived.
TEST_F(MediaPlaneTest, PaddingWaitsWhileAnOldHoleIsOpen) {
  const struct {
    const char* name;
    std::string mime;
    bool transport_cc;
    uint16_t asked;      // of the 100 numbers 1000..1099 sent
    bool report_repair;  // the repair's number reported received
    bool report_others;  // every other number reported received
    bool want_allowed;
  } kCases[] = {
      {"a hole 89 behind, no feedback yet", "video/H264", true, 1010, false, false, false},
      {"a hole 89 behind, repair reported received", "video/H264", true, 1010, true, true, true},
      {"a hole 89 behind, only the media reported", "video/H264", true, 1010, false, true, false},
      {"a hole 39 behind", "video/H264", true, 1060, false, false, true},
      {"H.265 joins by numbers too", "video/H265", true, 1010, false, false, false},
      {"VP8 has picture ids", "video/VP8", true, 1010, false, false, true},
      {"no transport-wide numbers: nothing would report the repair", "video/H264", false, 1010,
       false, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    rtp_.clear();
    auto plane = Make(DefaultConfig());
    ASSERT_NE(plane, nullptr);
    if (c.transport_cc) plane->SetExtensions(TransportCcMap());
    ASSERT_TRUE(
        plane
            ->AddSender(
                {.ssrc = kSsrcA, .clock_rate = 90000, .on_rtcp = {}},
                {.payload_type = 102, .mime_type = c.mime, .extensions = {}, .rtcp_feedback = {}})
            .has_value());
    ASSERT_NO_FATAL_FAILURE(SendTenPacketFrames(*plane, 10));
    EXPECT_TRUE(plane->PaddingAllowed(kSsrcA));
    plane->HandleRtcp(Compound(
        {rtcp::Nack{.sender_ssrc = 9, .media_ssrc = kSsrcA, .sequence_numbers = {c.asked}}}));
    ASSERT_EQ(rtp_.size(), 101u);
    clock_.Advance(30ms);
    std::vector<rtcp::TwccArrival> arrivals;
    if (c.transport_cc) {
      const std::optional<uint16_t> repair = TransportSeq(rtp_.back());
      ASSERT_TRUE(repair.has_value());
      for (const auto& packet : rtp_) {
        const std::optional<uint16_t> seq = TransportSeq(packet);
        ASSERT_TRUE(seq.has_value());
        const bool is_repair = *seq == *repair;
        if (is_repair ? c.report_repair : c.report_others) {
          arrivals.push_back({.sequence_number = *seq, .arrival = *seq * 1ms});
        }
      }
    }
    if (!arrivals.empty()) {
      auto feedback =
          rtcp::BuildTransportFeedback({.sender_ssrc = 9,
                                        .media_ssrc = kSsrcA,
                                        .feedback_packet_count = 0,
                                        .base_sequence_number = arrivals.front().sequence_number},
                                       arrivals);
      ASSERT_TRUE(feedback.has_value());
      plane->HandleRtcp(Compound({*feedback}));
    }
    EXPECT_EQ(plane->PaddingAllowed(kSsrcA), c.want_allowed);
  }
}

// A NACK the receiver sends after it let go of the padding past the hole
// (112 or more numbers behind the newest): the repair still goes, and the
// sender is asked for a keyframe, which alone ends the receiver's wait.
TEST_F(MediaPlaneTest, ANackTooLateToJoinAsksTheSenderForAKeyframe) {
  const struct {
    const char* name;
    std::string mime;
    uint16_t asked;  // of 1000..1199 sent
    bool want_keyframe;
  } kCases[] = {
      {"H.264, 189 behind", "video/H264", 1010, true},
      {"H.264, 112 behind", "video/H264", 1087, true},
      {"H.264, 111 behind", "video/H264", 1088, false},
      {"H.264, gone from the history", "video/H264", 400, true},
      {"VP8 joins by picture ids", "video/VP8", 1010, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    rtp_.clear();
    auto plane = Make(DefaultConfig());
    ASSERT_NE(plane, nullptr);
    plane->SetExtensions(TransportCcMap());
    int keyframes = 0;
    ASSERT_TRUE(
        plane
            ->AddSender(
                {.ssrc = kSsrcA,
                 .clock_rate = 90000,
                 .on_rtcp = {},
                 .on_keyframe_needed = [&keyframes] { ++keyframes; }},
                {.payload_type = 102, .mime_type = c.mime, .extensions = {}, .rtcp_feedback = {}})
            .has_value());
    ASSERT_NO_FATAL_FAILURE(SendTenPacketFrames(*plane, 20));
    plane->HandleRtcp(Compound(
        {rtcp::Nack{.sender_ssrc = 9, .media_ssrc = kSsrcA, .sequence_numbers = {c.asked}}}));
    EXPECT_EQ(keyframes, c.want_keyframe ? 1 : 0);
  }
}

TEST_F(MediaPlaneTest, EstimatorDrivesThePacerAndLearnsFromFeedbackAndReports) {
  auto config = DefaultConfig();
  cc::BandwidthEstimator* attached = nullptr;
  config.on_estimator = [&attached](cc::BandwidthEstimator& estimator) { attached = &estimator; };
  auto plane = Make(std::move(config));
  ASSERT_NE(plane, nullptr);
  EXPECT_EQ(attached, plane->estimator());
  // The estimator was made with the chain's pacer: it got the start rate.
  ASSERT_FALSE(pacer_rates_.empty());
  EXPECT_EQ(pacer_rates_.front(), 2'000'000);

  ASSERT_TRUE(plane->AddSender({.ssrc = kSsrcA, .clock_rate = 90000, .on_rtcp = {}}).has_value());
  plane->SetExtensions(TransportCcMap());
  for (int frame = 0; frame < 20; ++frame) {
    ASSERT_TRUE(
        plane->SendFrame(MakeFrame(kSsrcA, static_cast<uint16_t>(frame * 4), frame * 3000, 4, 1000))
            .has_value());
    clock_.Advance(10ms);
  }
  // Every other packet lost: the estimator only counts it when it saw the
  // numbers sent.
  std::vector<rtcp::TwccArrival> arrivals;
  for (uint16_t seq = 1; seq <= 80; seq += 2)
    arrivals.push_back({.sequence_number = seq, .arrival = seq * 1ms});
  auto feedback = rtcp::BuildTransportFeedback({.sender_ssrc = 9,
                                                .media_ssrc = kSsrcA,
                                                .feedback_packet_count = 0,
                                                .base_sequence_number = 1},
                                               arrivals);
  ASSERT_TRUE(feedback.has_value());
  plane->HandleRtcp(Compound({*feedback}));
  const auto stats = plane->estimator()->GetStats();
  EXPECT_GT(std::get<double>(stats.at("averageLoss")), 0.3);

  // A receiver report answering our SR gives the round trip.
  const uint64_t ntp_now = rtcp::ToNtp(clock_.Now());
  rtcp::ReportBlock block{.ssrc = kSsrcA,
                          .last_sr = rtcp::CompactNtp(ntp_now) - rtcp::DurationToCompactNtp(70ms),
                          .delay_since_last_sr = rtcp::DurationToCompactNtp(30ms)};
  plane->HandleRtcp(Compound({rtcp::ReceiverReport{.sender_ssrc = 9, .report_blocks = {block}}}));
  const int64_t rtt = std::get<int64_t>(plane->estimator()->GetStats().at("rttMs"));
  EXPECT_NEAR(rtt, 40, 1);
}

TEST_F(MediaPlaneTest, KeepsWhatTheRemoteReportsOfEachSender) {
  auto plane = Make(DefaultConfig());
  ASSERT_NE(plane, nullptr);
  ASSERT_TRUE(plane->AddSender({.ssrc = kSsrcA, .clock_rate = 90000, .on_rtcp = {}}).has_value());
  ASSERT_TRUE(plane->AddSender({.ssrc = kSsrcB, .clock_rate = 90000, .on_rtcp = {}}).has_value());
  EXPECT_TRUE(plane->AllRemoteInboundStats().empty());
  EXPECT_FALSE(plane->LastRoundTripTime().has_value());

  // Each step hands in one report; the state after it is checked for A.
  struct Step {
    const char* name;
    uint32_t ssrc;
    bool in_sender_report;              // the block rides in an SR, not an RR
    std::chrono::milliseconds lsr_ago;  // 0: the block echoes no SR
    std::chrono::milliseconds dlsr;
    uint8_t fraction_lost;
    int32_t cumulative_lost;
    uint32_t jitter;
    std::optional<std::chrono::milliseconds> want_rtt;  // of A
    uint64_t want_measurements;
    uint64_t want_reports;
  } kSteps[] = {
      {"before any SR", kSsrcA, false, 0ms, 0ms, 0, 0, 10, std::nullopt, 0, 1},
      {"first round trip", kSsrcA, false, 70ms, 30ms, 64, 5, 90, 40ms, 1, 2},
      {"in an SR", kSsrcA, true, 100ms, 20ms, 128, 9, 45, 80ms, 2, 3},
      {"of B only", kSsrcB, false, 50ms, 10ms, 0, 1, 5, 80ms, 2, 3},
      {"echoing no SR keeps the round trip", kSsrcA, false, 0ms, 0ms, 0, 9, 30, 80ms, 2, 4},
  };
  uint32_t a_jitter = 0;
  int32_t a_lost = 0;
  uint8_t a_fraction = 0;
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    const uint64_t ntp_now = rtcp::ToNtp(clock_.Now());
    rtcp::ReportBlock block{.ssrc = step.ssrc,
                            .fraction_lost = step.fraction_lost,
                            .cumulative_lost = step.cumulative_lost,
                            .extended_highest_sequence = 1000,
                            .jitter = step.jitter};
    if (step.lsr_ago > 0ms) {
      block.last_sr = rtcp::CompactNtp(ntp_now) - rtcp::DurationToCompactNtp(step.lsr_ago);
      block.delay_since_last_sr = rtcp::DurationToCompactNtp(step.dlsr);
    }
    if (step.in_sender_report) {
      plane->HandleRtcp(Compound({rtcp::SenderReport{.sender_ssrc = 9, .report_blocks = {block}}}));
    } else {
      plane->HandleRtcp(
          Compound({rtcp::ReceiverReport{.sender_ssrc = 9, .report_blocks = {block}}}));
    }
    if (step.ssrc == kSsrcA) {
      a_jitter = step.jitter;
      a_lost = step.cumulative_lost;
      a_fraction = step.fraction_lost;
    }
    const auto all = plane->AllRemoteInboundStats();
    const auto a = std::ranges::find(all, kSsrcA, &RemoteInboundRtpStats::ssrc);
    ASSERT_NE(a, all.end());
    EXPECT_EQ(a->jitter, a_jitter);
    EXPECT_EQ(a->packets_lost, a_lost);
    EXPECT_DOUBLE_EQ(a->fraction_lost, a_fraction / 256.0);
    EXPECT_EQ(a->round_trip_time_measurements, step.want_measurements);
    EXPECT_EQ(a->reports_received, step.want_reports);
    ASSERT_EQ(a->round_trip_time.has_value(), step.want_rtt.has_value());
    if (step.want_rtt) {
      EXPECT_NEAR(a->round_trip_time->count(), std::chrono::microseconds(*step.want_rtt).count(),
                  100);
    }
  }
  // B's report (40 ms) was the last to measure one.
  ASSERT_TRUE(plane->LastRoundTripTime().has_value());
  EXPECT_NEAR(plane->LastRoundTripTime()->count(), 40'000, 100);
  EXPECT_EQ(plane->AllRemoteInboundStats().size(), 2u);
  // A report on a stream we never sent stays foreign.
  plane->HandleRtcp(Compound({rtcp::ReceiverReport{
      .sender_ssrc = 9, .report_blocks = {rtcp::ReportBlock{.ssrc = 4242}}}}));
  EXPECT_EQ(plane->AllRemoteInboundStats().size(), 2u);
}

TEST_F(MediaPlaneTest, SendsASenderReportPerSendingSsrcEachInterval) {
  auto plane = Make(DefaultConfig());
  ASSERT_NE(plane, nullptr);
  ASSERT_TRUE(plane->AddSender({.ssrc = kSsrcA, .clock_rate = 90000, .on_rtcp = {}}).has_value());
  ASSERT_TRUE(plane->AddSender({.ssrc = kSsrcB, .clock_rate = 48000, .on_rtcp = {}}).has_value());
  ASSERT_TRUE(plane->SendFrame(MakeFrame(kSsrcA, 7, 1000, 3, 100)).has_value());
  clock_.Advance(250ms);
  ASSERT_TRUE(plane->SendFrame(MakeFrame(kSsrcA, 10, 1000 + 22500, 2, 40)).has_value());
  // B never sent: no report for it.
  clock_.Advance(750ms);
  ASSERT_EQ(rtcp_.size(), 1u);
  auto parsed = rtcp::ParseCompound(rtcp_[0]);
  ASSERT_FALSE(parsed.error.has_value());
  ASSERT_EQ(parsed.packets.size(), 2u);
  const auto* sr = std::get_if<rtcp::SenderReport>(&parsed.packets[0]);
  ASSERT_NE(sr, nullptr);
  EXPECT_EQ(sr->sender_ssrc, kSsrcA);
  EXPECT_EQ(sr->ntp_time, rtcp::ToNtp(clock_.Now()));
  // 750 ms after the last frame at 90 kHz.
  EXPECT_EQ(sr->rtp_timestamp, 1000u + 22500u + 67500u);
  EXPECT_EQ(sr->packet_count, 5u);
  EXPECT_EQ(sr->octet_count, 3u * 100 + 2u * 40);
  const auto* sdes = std::get_if<rtcp::SourceDescription>(&parsed.packets[1]);
  ASSERT_NE(sdes, nullptr);
  ASSERT_EQ(sdes->chunks.size(), 1u);
  EXPECT_EQ(sdes->chunks[0].cname, "host-cname");

  clock_.Advance(1s);
  EXPECT_EQ(rtcp_.size(), 2u);
  plane->Close();
  clock_.Advance(3s);
  EXPECT_EQ(rtcp_.size(), 2u);
}

TEST_F(MediaPlaneTest, DispatchesRtcpToTheSendersItNames) {
  auto plane = Make(DefaultConfig());
  ASSERT_NE(plane, nullptr);
  std::vector<std::string> got_a, got_b;
  auto reader = [](std::vector<std::string>* out) {
    return [out](const rtcp::Packet& p) {
      static constexpr const char* kNames[] = {"sr",  "rr",  "sdes", "bye", "nack",
                                               "pli", "fir", "remb", "twcc"};
      ASSERT_LT(p.index(), std::size(kNames));
      out->push_back(kNames[p.index()]);
    };
  };
  ASSERT_TRUE(plane->AddSender({.ssrc = kSsrcA, .clock_rate = 90000, .on_rtcp = reader(&got_a)})
                  .has_value());
  ASSERT_TRUE(plane->AddSender({.ssrc = kSsrcB, .clock_rate = 90000, .on_rtcp = reader(&got_b)})
                  .has_value());
  constexpr uint32_t kOther = 0x33333333;
  rtcp::TransportFeedback twcc = *rtcp::BuildTransportFeedback(
      {.sender_ssrc = 9,
       .media_ssrc = kSsrcA,
       .feedback_packet_count = 0,
       .base_sequence_number = std::nullopt},
      std::vector<rtcp::TwccArrival>{{.sequence_number = 1, .arrival = 1ms}});

  const struct {
    const char* name;
    rtcp::Packet packet;
    std::vector<std::string> want_a, want_b;
    uint64_t dropped;
  } kCases[] = {
      {"pli for A", rtcp::Pli{.sender_ssrc = 9, .media_ssrc = kSsrcA}, {"pli"}, {}, 0},
      {"fir for B",
       rtcp::Fir{
           .sender_ssrc = 9, .media_ssrc = 0, .entries = {{.ssrc = kSsrcB, .sequence_number = 1}}},
       {},
       {"fir"},
       0},
      {"nack for B",
       rtcp::Nack{.sender_ssrc = 9, .media_ssrc = kSsrcB, .sequence_numbers = {1}},
       {},
       {"nack"},
       0},
      {"remb for both",
       rtcp::Remb{.sender_ssrc = 9, .bitrate_bps = 1'000'000, .ssrcs = {kSsrcA, kSsrcB}},
       {"remb"},
       {"remb"},
       0},
      {"rr with a block for A",
       rtcp::ReceiverReport{.sender_ssrc = 9,
                            .report_blocks = {{.ssrc = kSsrcA}, {.ssrc = kOther}}},
       {"rr"},
       {},
       0},
      {"transport-wide feedback", twcc, {"twcc"}, {"twcc"}, 0},
      {"pli for another ssrc", rtcp::Pli{.sender_ssrc = 9, .media_ssrc = kOther}, {}, {}, 1},
      {"fir for another ssrc",
       rtcp::Fir{
           .sender_ssrc = 9, .media_ssrc = 0, .entries = {{.ssrc = kOther, .sequence_number = 1}}},
       {},
       {},
       1},
      {"rr about others only",
       rtcp::ReceiverReport{.sender_ssrc = 9, .report_blocks = {{.ssrc = kOther}}},
       {},
       {},
       1},
      {"the remote's own sender report",
       rtcp::SenderReport{.sender_ssrc = 9,
                          .ntp_time = 1,
                          .rtp_timestamp = 2,
                          .packet_count = 3,
                          .octet_count = 4,
                          .report_blocks = {}},
       {},
       {},
       0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    got_a.clear();
    got_b.clear();
    const uint64_t dropped_before = plane->unknown_ssrc_dropped();
    plane->HandleRtcp(Compound({c.packet}));
    EXPECT_EQ(got_a, c.want_a);
    EXPECT_EQ(got_b, c.want_b);
    EXPECT_EQ(plane->unknown_ssrc_dropped() - dropped_before, c.dropped);
  }
  EXPECT_EQ(plane->Stats(kSsrcA)->pli_count, 1u);
  EXPECT_EQ(plane->Stats(kSsrcB)->fir_count, 1u);
  EXPECT_EQ(plane->Stats(kSsrcB)->nack_count, 1u);
  EXPECT_EQ(plane->Stats(kSsrcA)->nack_count, 0u);

  // Garbage is logged and dropped, never read.
  got_a.clear();
  const std::vector<uint8_t> garbage = {0x81, 0xce, 0xff, 0xff, 1, 2};
  plane->HandleRtcp(garbage);
  EXPECT_TRUE(got_a.empty());
}

TEST_F(MediaPlaneTest, CloseStopsSendingAndReading) {
  auto plane = Make(DefaultConfig());
  ASSERT_NE(plane, nullptr);
  int read = 0;
  ASSERT_TRUE(plane
                  ->AddSender({.ssrc = kSsrcA,
                               .clock_rate = 90000,
                               .on_rtcp = [&read](const rtcp::Packet&) { ++read; }})
                  .has_value());
  plane->Close();
  plane->Close();
  EXPECT_FALSE(plane->SendFrame(MakeFrame(kSsrcA, 1, 0, 1, 10)).has_value());
  plane->HandleRtcp(Compound({rtcp::Pli{.sender_ssrc = 9, .media_ssrc = kSsrcA}}));
  EXPECT_EQ(read, 0);
  EXPECT_TRUE(rtp_.empty());
}

TEST_F(MediaPlaneTest, TheDefaultPacerSendsOnTheClock) {
  DefaultInterceptorOptions options;  // a real LeakyBucketPacer on the fake clock
  auto plane = Make(Config(DefaultInterceptors(std::move(options))));
  ASSERT_NE(plane, nullptr);
  ASSERT_TRUE(plane->AddSender({.ssrc = kSsrcA, .clock_rate = 90000, .on_rtcp = {}}).has_value());
  ASSERT_TRUE(plane->SendFrame(MakeFrame(kSsrcA, 1, 0, 20, 1200)).has_value());
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(mu_);
      if (rtp_.size() == 20) break;
    }
    clock_.Advance(5ms);
  }
  std::lock_guard lock(mu_);
  ASSERT_EQ(rtp_.size(), 20u);
  for (size_t i = 0; i < rtp_.size(); ++i) {
    EXPECT_EQ(rtp::ParseRtpPacket(rtp_[i])->header.sequence_number, i + 1);
  }
}

}  // namespace
}  // namespace qv::rtc::media
