// Two peers of ours on loopback: an Opus audio sender, and several video
// senders sharing one BUNDLE transport, seen from the receiving peer's on_rtp.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "rtc/peer/peer_connection.h"
#include "rtc/rtp/extension_map.h"
#include "rtc/rtp/test_frames.h"
#include "rtc/rtp/vp8_packetizer.h"
#include "rtc/sdp/sdp.h"

namespace qv::rtc::peer {
namespace {

using namespace std::chrono_literals;

const CodecParameters kOpus{"audio/opus",
                            48000,
                            2,
                            "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1",
                            {{"transport-cc", std::nullopt}},
                            111};
const CodecParameters kSendersVp8{"video/VP8", 90000, 0, "", {{"nack", "pli"}}, 96};

int CountDirEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Carries one side's trickled candidates to the other once the other side
// can take them (after its remote description).
struct SenderTrickle {
  std::mutex mu;
  std::vector<ice::CandidateInit> held;
  PeerConnection* target = nullptr;

  void Add(const std::optional<ice::CandidateInit>& candidate) {
    std::lock_guard lock(mu);
    if (!candidate) return;
    if (target) {
      EXPECT_TRUE(target->AddIceCandidate(*candidate).has_value());
    } else {
      held.push_back(*candidate);
    }
  }
  void Open(PeerConnection* to) {
    std::lock_guard lock(mu);
    target = to;
    for (const auto& c : held) EXPECT_TRUE(target->AddIceCandidate(c).has_value());
    held.clear();
  }
  void Stop() {
    std::lock_guard lock(mu);
    target = nullptr;
    held.clear();
  }
};

struct SenderEvents {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PeerState> states;
  int negotiation_needed = 0;
  std::vector<rtp::RtpPacket> rtp;

  bool WaitState(PeerState want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return !states.empty() && states.back() == want; });
  }
  template <typename Pred>
  bool Wait(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, pred);
  }
  std::vector<rtp::RtpPacket> Of(uint32_t ssrc) {
    std::lock_guard lock(mu);
    std::vector<rtp::RtpPacket> out;
    for (const auto& p : rtp) {
      if (p.header.ssrc == ssrc) out.push_back(p);
    }
    std::ranges::sort(out, [](const auto& a, const auto& b) {
      return static_cast<int16_t>(a.header.sequence_number - b.header.sequence_number) < 0;
    });
    return out;
  }
};

// Counts a track's bindings so that a test writes only once a sender took it.
struct BindCount {
  std::mutex mu;
  std::condition_variable cv;
  int binds = 0;
  int unbinds = 0;

  // The hooks share the counter: the peer unbinds the track at its close,
  // after the test body that made the counter has ended.
  static void Watch(const std::shared_ptr<BindCount>& self, StaticSampleTrack& track) {
    track.OnBind([self](const std::string&) {
      std::lock_guard lock(self->mu);
      ++self->binds;
      self->cv.notify_all();
    });
    track.OnUnbind([self](const std::string&) {
      std::lock_guard lock(self->mu);
      ++self->unbinds;
      self->cv.notify_all();
    });
  }
  bool WaitBound() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return binds > unbinds; });
  }
};

class MediaSendersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process keeps a few threads and descriptors of its own once they
    // are first used; a first connected pair starts them before the counts.
    static const bool warmed = [this] {
      Start();
      Negotiate();
      const bool ok = offerer_events_.WaitState(PeerState::kConnected);
      Stop();
      return ok;
    }();
    ASSERT_TRUE(warmed);
    threads_before_ = CountDirEntries("/proc/self/task");
    fds_before_ = CountDirEntries("/proc/self/fd");
    Start();
  }

  void TearDown() override {
    Stop();
    EXPECT_EQ(CountDirEntries("/proc/self/task"), threads_before_) << "threads leaked";
    EXPECT_EQ(CountDirEntries("/proc/self/fd"), fds_before_) << "descriptors leaked";
  }

  void Start() {
    offerer_events_.states.clear();
    answerer_events_.states.clear();
    offerer_events_.negotiation_needed = 0;
    auto loop = ice::EventLoop::Create();
    ASSERT_TRUE(loop.has_value());
    loop_ = *loop;
    offerer_ = Make(offerer_events_, offerer_trickle_);
    answerer_ = Make(answerer_events_, answerer_trickle_);
    ASSERT_TRUE(offerer_ && answerer_);
  }

  void Stop() {
    offerer_trickle_.Stop();
    answerer_trickle_.Stop();
    offerer_.reset();
    answerer_.reset();
    answerer_events_.rtp.clear();
    loop_.reset();
  }

  std::unique_ptr<PeerConnection> Make(SenderEvents& events, SenderTrickle& trickle) {
    Configuration config;
    config.loop = loop_;
    config.ice.allow_loopback = true;
    config.ice.interface_filter = [](std::string_view name) { return name == "lo"; };
    config.ice.address_filter = [](const std::string& ip) { return ip == "127.0.0.1"; };
    EXPECT_TRUE(config.media_engine.RegisterCodec(kSendersVp8, MediaKind::kVideo).has_value());
    EXPECT_TRUE(config.media_engine.RegisterCodec(kOpus, MediaKind::kAudio).has_value());
    Callbacks callbacks;
    callbacks.on_rtp = [&events](const rtp::RtpPacket& packet) {
      std::lock_guard lock(events.mu);
      events.rtp.push_back(packet);
      events.cv.notify_all();
    };
    callbacks.on_negotiation_needed = [&events] {
      std::lock_guard lock(events.mu);
      ++events.negotiation_needed;
      events.cv.notify_all();
    };
    callbacks.on_ice_candidate = [&trickle](const std::optional<ice::CandidateInit>& c) {
      trickle.Add(c);
    };
    callbacks.on_connection_state = [&events](PeerState state) {
      std::lock_guard lock(events.mu);
      events.states.push_back(state);
      events.cv.notify_all();
    };
    auto pc = PeerConnection::Create(std::move(config), std::move(callbacks));
    EXPECT_TRUE(pc.has_value()) << (pc ? "" : pc.error().Text());
    return pc ? std::move(*pc) : nullptr;
  }

  void NegotiateWith(const Description& offer) {
    ASSERT_TRUE(offerer_->SetLocalDescription(offer).has_value());
    auto applied = answerer_->SetRemoteDescription(offer);
    ASSERT_TRUE(applied.has_value()) << applied.error().Text();
    offerer_trickle_.Open(answerer_.get());
    auto answer = answerer_->CreateAnswer();
    ASSERT_TRUE(answer.has_value()) << answer.error().Text();
    ASSERT_TRUE(answerer_->SetLocalDescription(*answer).has_value());
    auto taken = offerer_->SetRemoteDescription(*answer);
    ASSERT_TRUE(taken.has_value()) << taken.error().Text();
    answerer_trickle_.Open(offerer_.get());
  }

  void Negotiate() {
    auto offer = offerer_->CreateOffer();
    ASSERT_TRUE(offer.has_value()) << offer.error().Text();
    NegotiateWith(*offer);
  }

  // Connected, and the receiver holds its SRTP keys (made on another thread,
  // announced by no event, so looked at every 10 ms).
  void WaitMediaReady() {
    ASSERT_TRUE(offerer_events_.WaitState(PeerState::kConnected));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (answerer_->GetTransportStats().srtp_profile.empty()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no SRTP keys";
      std::unique_lock lock(answerer_events_.mu);
      answerer_events_.cv.wait_for(lock, 10ms);
    }
  }

  // The mid extension as the answer negotiated it for the section `mid`.
  rtp::ExtensionMap NegotiatedExtensions(const std::string& mid) {
    const auto answer = answerer_->LocalDescription();
    EXPECT_TRUE(answer.has_value());
    if (!answer) return {};
    auto parsed = sdp::Parse(answer->sdp);
    EXPECT_TRUE(parsed.has_value());
    if (!parsed) return {};
    const auto* section = parsed->FindMedia(mid);
    EXPECT_NE(section, nullptr);
    if (!section) return {};
    auto rows = section->Extmaps();
    EXPECT_TRUE(rows.has_value());
    auto map = rtp::ExtensionMap::FromExtmaps(rows ? *rows : std::vector<sdp::Extmap>{});
    EXPECT_TRUE(map.has_value());
    return map ? *map : rtp::ExtensionMap{};
  }

  std::shared_ptr<ice::EventLoop> loop_;
  SenderEvents offerer_events_, answerer_events_;
  SenderTrickle offerer_trickle_, answerer_trickle_;
  std::unique_ptr<PeerConnection> offerer_, answerer_;
  int threads_before_ = 0;
  int fds_before_ = 0;
};

TEST_F(MediaSendersTest, OpusTrackSendsOnePacketPerSampleAtFortyEightKilohertz) {
  auto transceiver = offerer_->AddTransceiver(MediaKind::kAudio,
                                              TransceiverInit{sdp::Direction::kSendOnly, {"mic"}});
  ASSERT_TRUE(transceiver.has_value()) << transceiver.error().Text();
  // The track names only the capability; the negotiation supplies the row.
  auto track = std::make_shared<StaticSampleTrack>(
      CodecParameters{"audio/opus", 48000, 2, "", {}, 0}, "audio", "mic");
  auto bound = std::make_shared<BindCount>();
  BindCount::Watch(bound, *track);
  ASSERT_TRUE((*transceiver)->SetTrack(track).has_value());

  Negotiate();
  const auto codec = (*transceiver)->NegotiatedCodec();
  ASSERT_TRUE(codec.has_value());
  EXPECT_EQ(codec->mime_type, "audio/opus");
  EXPECT_EQ(codec->payload_type, 111);
  EXPECT_EQ((*transceiver)->current_direction(), sdp::Direction::kSendOnly);

  // The answer's audio section carries opus with its rate, channels, format
  // parameters and feedback.
  {
    auto answer = sdp::Parse(answerer_->LocalDescription()->sdp);
    ASSERT_TRUE(answer.has_value());
    const auto* audio = answer->FindMedia(*(*transceiver)->mid());
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->media, "audio");
    EXPECT_NE(audio->port, 0);
    auto codecs = audio->Codecs();
    ASSERT_TRUE(codecs.has_value());
    ASSERT_FALSE(codecs->empty());
    const sdp::Codec& opus = codecs->front();
    EXPECT_EQ(opus.payload_type, 111);
    EXPECT_EQ(opus.name, "opus");
    EXPECT_EQ(opus.clock_rate, 48000u);
    EXPECT_EQ(opus.channels, 2u);
    EXPECT_EQ(opus.fmtp, kOpus.fmtp);
    EXPECT_EQ(opus.Parameter("useinbandfec"), "1");
    EXPECT_NE(std::ranges::find(opus.feedback, sdp::Feedback{"transport-cc", std::nullopt}),
              opus.feedback.end());
  }

  WaitMediaReady();
  ASSERT_TRUE(bound->WaitBound());
  const rtp::ExtensionMap extensions = NegotiatedExtensions(*(*transceiver)->mid());

  // 20 ms Opus frames of a few bytes each.
  const std::vector<std::vector<uint8_t>> samples = {
      {0xfc, 0x01, 0x02}, {0xfc, 0xaa}, {0xfc, 0x10, 0x20, 0x30, 0x40}, {0xfc}, {0xfc, 0xff, 0xfe}};
  const uint32_t first = track->NextTimestamp();
  for (const auto& sample : samples) {
    ASSERT_TRUE(track->WriteSample(Sample{sample, 20ms}).has_value());
  }
  EXPECT_EQ(track->NextTimestamp(), first + 960u * samples.size());

  const uint32_t ssrc = (*transceiver)->ssrc();
  ASSERT_TRUE(answerer_events_.Wait([&] {
    return std::ranges::count_if(answerer_events_.rtp, [&](const auto& p) {
             return p.header.ssrc == ssrc;
           }) >= static_cast<long>(samples.size());
  }));
  const auto packets = answerer_events_.Of(ssrc);
  ASSERT_EQ(packets.size(), samples.size()) << "one packet per sample";
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& p = packets[i];
    EXPECT_EQ(p.header.payload_type, 111);
    EXPECT_EQ(p.header.timestamp, first + 960u * i);
    EXPECT_EQ(p.header.sequence_number,
              static_cast<uint16_t>(packets[0].header.sequence_number + i));
    // Whole samples carry no frame-end marker: that rule is video's.
    EXPECT_FALSE(p.header.marker);
    EXPECT_EQ(p.payload, samples[i]);
    auto mid = rtp::GetMid(p.header, extensions);
    ASSERT_TRUE(mid.has_value());
    EXPECT_EQ(*mid, (*transceiver)->mid());
  }
  // The plane counts a packet once the socket took it, which may be after
  // the remote saw it.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::optional<media::OutboundRtpStats> stats;
  while ((stats = (*transceiver)->sender()->GetStats(),
          !stats || stats->packets_sent < samples.size())) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "packets not counted";
    std::unique_lock lock(answerer_events_.mu);
    answerer_events_.cv.wait_for(lock, 10ms);
  }
  EXPECT_EQ(stats->packets_sent, samples.size());
}

// The audio path builds its own RTP packets: the sender keeps their
// sequence numbers, timestamps, markers and payloads, and stamps its SSRC,
// payload type and the negotiated extensions. Keyframe requests that name the
// video sender or SSRC 0 reach its reader, on the peer's executor.
TEST_F(MediaSendersTest, RawRtpTrackAndKeyframeRequestsNamingSsrcZero) {
  auto audio = offerer_->AddTransceiver(MediaKind::kAudio,
                                        TransceiverInit{sdp::Direction::kSendOnly, {"mic"}});
  auto video = offerer_->AddTransceiver(MediaKind::kVideo,
                                        TransceiverInit{sdp::Direction::kSendOnly, {"screen"}});
  ASSERT_TRUE(audio.has_value() && video.has_value());
  auto raw = std::make_shared<RawRtpTrack>(CodecParameters{"audio/opus", 48000, 2, "", {}, 0},
                                           "audio", "mic");
  auto frames = std::make_shared<StaticSampleTrack>(kSendersVp8, "video-1", "quorvane-screen-1");
  auto raw_bound = std::make_shared<BindCount>();
  auto video_bound = std::make_shared<BindCount>();
  BindCount::Watch(raw_bound, *raw);
  BindCount::Watch(video_bound, *frames);
  ASSERT_TRUE((*audio)->SetTrack(raw).has_value());
  ASSERT_TRUE((*video)->SetTrack(frames).has_value());

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<rtcp::Packet, std::string>> heard;  // with the thread's name
  (*video)->sender()->OnRtcp([&](const rtcp::Packet& packet) {
    if (!std::holds_alternative<rtcp::Pli>(packet) && !std::holds_alternative<rtcp::Fir>(packet))
      return;
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mu);
    heard.emplace_back(packet, name);
    cv.notify_all();
  });

  Negotiate();
  WaitMediaReady();
  ASSERT_TRUE(raw_bound->WaitBound());
  ASSERT_TRUE(video_bound->WaitBound());
  const rtp::ExtensionMap extensions = NegotiatedExtensions(*(*audio)->mid());

  for (uint16_t i = 0; i < 3; ++i) {
    rtp::RtpPacket packet;
    packet.header.ssrc = 42;         // the sender's wins
    packet.header.payload_type = 7;  // the negotiated one wins
    packet.header.sequence_number = static_cast<uint16_t>(65534 + i);
    packet.header.timestamp = 5000 + 960u * i;
    packet.header.marker = i == 0;
    packet.payload = {0xfc, static_cast<uint8_t>(i)};
    ASSERT_TRUE(raw->WriteRtp(packet).has_value());
  }
  const uint32_t ssrc = (*audio)->ssrc();
  ASSERT_TRUE(answerer_events_.Wait([&] {
    return std::ranges::count_if(answerer_events_.rtp,
                                 [&](const auto& p) { return p.header.ssrc == ssrc; }) >= 3;
  }));
  const auto packets = answerer_events_.Of(ssrc);
  ASSERT_EQ(packets.size(), 3u);
  for (uint16_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(packets[i].header.payload_type, 111);
    EXPECT_EQ(packets[i].header.sequence_number, static_cast<uint16_t>(65534 + i));
    EXPECT_EQ(packets[i].header.timestamp, 5000 + 960u * i);
    EXPECT_EQ(packets[i].header.marker, i == 0);
    EXPECT_EQ(packets[i].payload, (std::vector<uint8_t>{0xfc, static_cast<uint8_t>(i)}));
    auto mid = rtp::GetMid(packets[i].header, extensions);
    ASSERT_TRUE(mid.has_value());
    EXPECT_EQ(*mid, (*audio)->mid());
  }

  const uint32_t video_ssrc = (*video)->ssrc();
  const rtcp::Packet requests[] = {
      rtcp::Pli{.sender_ssrc = 1, .media_ssrc = 0},
      rtcp::Pli{.sender_ssrc = 1, .media_ssrc = video_ssrc},
      rtcp::Fir{.sender_ssrc = 1, .media_ssrc = 0, .entries = {{.ssrc = 0, .sequence_number = 1}}},
      rtcp::Fir{.sender_ssrc = 1,
                .media_ssrc = 0,
                .entries = {{.ssrc = video_ssrc, .sequence_number = 2}}},
  };
  for (const auto& request : requests) ASSERT_TRUE(answerer_->SendRtcp({&request, 1}).has_value());
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return heard.size() >= 4; }))
      << "heard " << heard.size() << " of 4 keyframe requests";
  for (const auto& request : requests) {
    EXPECT_TRUE(std::ranges::any_of(heard, [&](const auto& h) { return h.first == request; }));
  }
  for (const auto& h : heard) EXPECT_EQ(h.second, "qv-peer") << "a reader ran off the executor";
  lock.unlock();

  // A receiver report feeds the estimator; its target reaches the handler
  // (installed now, after creation) on the executor too.
  std::vector<std::pair<int64_t, std::string>> targets;
  offerer_->OnTargetBitrate([&](int64_t bps) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard guard(mu);
    targets.emplace_back(bps, name);
    cv.notify_all();
  });
  // Heavy loss: the loss-based estimate falls.
  const rtcp::Packet rr = rtcp::ReceiverReport{
      .sender_ssrc = 1,
      .report_blocks = {rtcp::ReportBlock{.ssrc = video_ssrc, .fraction_lost = 200}}};
  lock.lock();
  for (int i = 0; i < 50 && targets.empty(); ++i) {
    lock.unlock();
    ASSERT_TRUE(answerer_->SendRtcp({&rr, 1}).has_value());
    lock.lock();
    cv.wait_for(lock, 100ms, [&] { return !targets.empty(); });
  }
  ASSERT_FALSE(targets.empty()) << "no target change after lossy reports";
  EXPECT_GT(targets[0].first, 0);
  EXPECT_EQ(targets[0].second, "qv-peer");
}

}  // namespace
}  // namespace qv::rtc::peer
