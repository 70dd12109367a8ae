// The peer's audio half: the offer scan, the sink's RTP numbering, and two
// peers of ours on loopback, one playing the viewer, the other answering
// through PeerAudio (declining audio without a host; with a host over the
// test worker, the worker's Opus reaching the viewer).
#include "webrtc/audio.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "channels/fake_data_channel.h"
#include "rtc/peer/peer_connection.h"
#include "rtc/sdp/sdp.h"
#include "services/audiohost/host.h"
#include "testing/log_capture.h"
#include "testing/wait_until.h"

namespace qv::webrtc {
namespace {

using namespace std::chrono_literals;
using rtc::peer::CodecParameters;
using rtc::peer::MediaKind;
using rtc::peer::PeerState;

std::string Offer(std::string_view audio_lines) {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + std::string(audio_lines) +
         "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=rtpmap:96 VP8/90000\r\na=recvonly\r\n";
}

TEST(ScanOfferAudioTest, UsableOnlyForRecvonlyOpusOnALivePort) {
  const struct {
    const char* name;
    std::string sdp;
    bool present, usable;
  } cases[] = {
      {"recvonly opus",
       Offer("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=rtpmap:111 opus/48000/2\r\n"
             "a=recvonly\r\n"),
       true, true},
      {"upper case encoding, LF only, blanks around",
       "m=audio 9 UDP/TLS/RTP/SAVPF 109\n  a=rtpmap:109  OPUS/48000/2 \na=recvonly\n", true, true},
      {"sendrecv",
       Offer("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\na=sendrecv\r\n"),
       true, false},
      {"port 0",
       Offer("m=audio 0 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\na=recvonly\r\n"),
       true, false},
      {"no direction line",
       Offer("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n"), true, false},
      {"opus under a payload type not on the m-line",
       Offer("m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=rtpmap:111 opus/48000/2\r\na=recvonly\r\n"), true,
       false},
      {"the last direction line counts",
       Offer("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=recvonly\r\na=rtpmap:111 opus/48000/2\r\n"
             "a=inactive\r\n"),
       true, false},
      {"the video section's lines do not count",
       "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n"
       "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=recvonly\r\n",
       true, false},
      {"a second audio section is not looked at",
       "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\na=recvonly\r\n"
       "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\na=recvonly\r\n",
       true, false},
      {"no audio", Offer(""), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OfferAudio got = ScanOfferAudio(c.sdp);
    EXPECT_EQ(got.present, c.present);
    EXPECT_EQ(got.usable, c.usable);
  }
  EXPECT_EQ(ScanOfferAudio(cases[0].sdp).mid, "0");
}

struct SentPackets {
  std::mutex mu;
  std::vector<rtc::rtp::RtpPacket> packets;
};

audioworker::Frame Frame(std::uint64_t index, std::string data = "\xFC\xFF\xFE", bool dtx = false) {
  audioworker::Frame f;
  f.sample_index = index;
  f.samples = 960;
  f.data = std::move(data);
  f.dtx = dtx;
  return f;
}

TEST(PeerAudioSinkTest, TimestampsFollowTheSampleIndexAndMarkersFollowGaps) {
  auto track = std::make_shared<rtc::peer::RawRtpTrack>(
      CodecParameters{"audio/opus", 48000, 2, "", {}, 0}, "audio", "quorvane-audio");
  auto sent = std::make_shared<SentPackets>();
  track->Bind({.id = "s",
               .codec = track->codec(),
               .send = [](std::span<const uint8_t>, uint32_t) { return Result<void>{}; },
               .send_rtp =
                   [sent](rtc::rtp::RtpPacket p) {
                     std::lock_guard lock(sent->mu);
                     sent->packets.push_back(std::move(p));
                     return Result<void>{};
                   }});
  bool closed = false;
  // The base and the first number sit just below their wrap.
  PeerAudioSink sink(
      track, [&] { return closed; }, nullptr,
      PeerAudioSink::Random{.ts_base = 0xFFFFFC00u, .seq = 0xFFFE});
  const std::uint64_t start = (1ull << 32) + 100;  // only the low 32 bits count
  const struct {
    audioworker::Frame frame;
    bool sent, marker;
  } steps[] = {
      {Frame(start), true, true},
      {Frame(start + 960), true, false},
      {Frame(start + 1920, "", false), false, false},  // empty: not sent
      {Frame(start + 2880), true, true},
      {Frame(start + 3840, "x", true), false, false},  // DTX: not sent
      {Frame(start + 4800), true, true},
      {Frame(start + 9600), true, true},  // a jump of the index
      {Frame(start + 10560), true, false},
  };
  std::size_t want = 0;
  std::uint16_t seq = 0xFFFE;
  for (const auto& s : steps) {
    ASSERT_TRUE(sink.WriteAudioFrame(s.frame).has_value());
    if (!s.sent) continue;
    std::lock_guard lock(sent->mu);
    ASSERT_EQ(sent->packets.size(), ++want);
    const auto& p = sent->packets.back();
    EXPECT_EQ(p.header.marker, s.marker) << "index " << s.frame.sample_index - start;
    EXPECT_EQ(p.header.sequence_number, seq++) << "consecutive across the wrap";
    EXPECT_EQ(p.header.timestamp, static_cast<std::uint32_t>(s.frame.sample_index + 0xFFFFFC00u));
    EXPECT_EQ(std::string(p.payload.begin(), p.payload.end()), s.frame.data);
  }
  closed = true;
  auto r = sink.WriteAudioFrame(Frame(start + 11520));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "peer closed");
  EXPECT_FALSE(sink.SendAudioControl("{}"));
  PeerAudioSink none(nullptr, nullptr, nullptr);
  EXPECT_EQ(none.WriteAudioFrame(Frame(0)).error().Text(), "audio sink closed");
}

TEST(PeerAudioTest, GrantedWithoutHostAnswersUnsupported) {
  auto ch = std::make_shared<testing::FakeDataChannel>("control_reliable");
  bool granted = true;
  PeerAudio audio({.resolver = [&] { return AudioResolution{.host = nullptr, .granted = granted}; },
                   .closed = [] { return false; },
                   .control = [&]() -> std::shared_ptr<ControlChannel> { return ch; }});
  const std::string unsupported =
      R"({"type":"audio_state","state":"unsupported","reason":"unsupported_os",)"
      R"("profile":"standard","profiles":["standard"]})";
  audio.SendUnsupportedNotice(*ch);
  audio.HandleControl(R"({"type":"audio_control","v":1,"enabled":true})");
  auto sent = ch->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes, unsupported);
  EXPECT_EQ(sent[1].bytes, unsupported);
  EXPECT_FALSE(audio.Advertised());
  EXPECT_FALSE(audio.Diagnostics().has_value());
  granted = false;  // not granted: nothing is said
  audio.SendUnsupportedNotice(*ch);
  audio.HandleControl(R"({"type":"audio_control","v":1,"enabled":true})");
  EXPECT_EQ(ch->sent().size(), 2u);
}

// ---- Two peers of ours ---------------------------------------------------------------

const CodecParameters kOpus{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}, 111};

struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PeerState> states;
  std::vector<rtc::rtp::RtpPacket> rtp;
  std::vector<rtc::ice::CandidateInit> held;
  rtc::peer::PeerConnection* target = nullptr;

  void Candidate(const std::optional<rtc::ice::CandidateInit>& c) {
    std::lock_guard lock(mu);
    if (!c) return;
    if (target) {
      (void)target->AddIceCandidate(*c);
    } else {
      held.push_back(*c);
    }
  }
  void Open(rtc::peer::PeerConnection* to) {
    std::lock_guard lock(mu);
    target = to;
    for (const auto& c : held) (void)target->AddIceCandidate(c);
    held.clear();
  }
  template <class Pred>
  bool Wait(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, pred);
  }
};

class AudioPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loop = rtc::ice::EventLoop::Create();
    ASSERT_TRUE(loop.has_value());
    loop_ = *loop;
  }
  void TearDown() override {
    {
      std::lock_guard a(viewer_events_.mu), b(host_events_.mu);
      viewer_events_.target = nullptr;
      host_events_.target = nullptr;
    }
    if (audio_) audio_->Detach();
    viewer_.reset();
    host_.reset();
    if (audio_host_) audio_host_->Close();
  }

  std::unique_ptr<rtc::peer::PeerConnection> Make(Events& events, bool host_side) {
    rtc::peer::Configuration config;
    config.loop = loop_;
    config.ice.allow_loopback = true;
    config.ice.interface_filter = [](std::string_view name) { return name == "lo"; };
    config.ice.address_filter = [](const std::string& ip) { return ip == "127.0.0.1"; };
    EXPECT_TRUE(config.media_engine.RegisterCodec(kOpus, MediaKind::kAudio).has_value());
    rtc::peer::Callbacks cb;
    cb.on_rtp = [&events](const rtc::rtp::RtpPacket& p) {
      std::lock_guard lock(events.mu);
      events.rtp.push_back(p);
      events.cv.notify_all();
    };
    cb.on_ice_candidate = [&events](const std::optional<rtc::ice::CandidateInit>& c) {
      events.Candidate(c);
    };
    cb.on_connection_state = [this, &events, host_side](PeerState s) {
      if (host_side && audio_) audio_->SyncConnected(s);
      std::lock_guard lock(events.mu);
      events.states.push_back(s);
      events.cv.notify_all();
    };
    auto pc = rtc::peer::PeerConnection::Create(std::move(config), std::move(cb));
    EXPECT_TRUE(pc.has_value());
    return pc ? std::move(*pc) : nullptr;
  }

  // The viewer offers a receive-only audio section; the host answers it the
  // way the session's peer does.
  rtc::sdp::SessionDescription Negotiate(AudioResolver resolver) {
    audio_ = std::make_unique<PeerAudio>(PeerAudio::Env{
        .resolver = std::move(resolver), .closed = [] { return false; }, .control = nullptr});
    viewer_ = Make(viewer_events_, false);
    host_ = Make(host_events_, true);
    EXPECT_TRUE(
        viewer_
            ->AddTransceiver(MediaKind::kAudio,
                             {.direction = rtc::sdp::Direction::kRecvOnly, .stream_ids = {}})
            .has_value());
    auto offer = viewer_->CreateOffer();
    EXPECT_TRUE(offer.has_value());
    EXPECT_TRUE(viewer_->SetLocalDescription(*offer).has_value());
    EXPECT_TRUE(ScanOfferAudio(offer->sdp).usable) << offer->sdp;
    audio_->PrepareForOffer(offer->sdp);
    EXPECT_TRUE(host_->SetRemoteDescription(*offer).has_value());
    audio_->AfterOfferApplied(*host_);
    viewer_events_.Open(host_.get());
    auto answer = host_->CreateAnswer();
    EXPECT_TRUE(answer.has_value());
    EXPECT_TRUE(host_->SetLocalDescription(*answer).has_value());
    audio_->FinishAfterAnswer(*host_);
    EXPECT_TRUE(viewer_->SetRemoteDescription(*answer).has_value());
    host_events_.Open(viewer_.get());
    auto parsed = rtc::sdp::Parse(answer->sdp);
    EXPECT_TRUE(parsed.has_value());
    return parsed ? *parsed : rtc::sdp::SessionDescription{};
  }

  const rtc::sdp::MediaDescription* AudioSection(const rtc::sdp::SessionDescription& answer) {
    for (const auto& m : answer.media) {
      if (m.media == "audio") return &m;
    }
    return nullptr;
  }

  std::shared_ptr<rtc::ice::EventLoop> loop_;
  Events viewer_events_, host_events_;
  std::unique_ptr<PeerAudio> audio_;
  std::shared_ptr<audiohost::Host> audio_host_;
  std::unique_ptr<rtc::peer::PeerConnection> viewer_, host_;
};

TEST_F(AudioPairTest, WithoutAHostTheAudioSectionIsAnsweredInactive) {
  test::LogCapture logs;
  auto answer = Negotiate(nullptr);
  const auto* section = AudioSection(answer);
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(section->GetDirection(), rtc::sdp::Direction::kInactive);
  EXPECT_TRUE(logs.Has("[AUDIO] offer has m=audio; answered inactive (granted=false host=false)"));
  ASSERT_TRUE(viewer_events_.Wait([&] {
    return !viewer_events_.states.empty() && viewer_events_.states.back() == PeerState::kConnected;
  }));
  EXPECT_FALSE(audio_->Advertised());
}

TEST_F(AudioPairTest, TheTestWorkersOpusReachesTheViewer) {
  audioworker::Options so;
  so.launch = [] {
    auto args = audioworker::HandleArgs(3, 4);
    args.push_back("--mode=opus");
    return audioworker::LaunchWorker(QV_AUDIO_TEST_WORKER, args);
  };
  so.supported = [] { return Result<void>{}; };
  audio_host_ = audiohost::Host::New(
      {.worker = std::make_unique<audiohost::SupervisorWorker>(std::move(so))});
  test::LogCapture logs;
  auto answer =
      Negotiate([h = audio_host_] { return AudioResolution{.host = h, .granted = true}; });
  const auto* section = AudioSection(answer);
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(section->GetDirection(), rtc::sdp::Direction::kSendOnly);
  EXPECT_TRUE(audio_->Advertised());
  EXPECT_TRUE(logs.Has("[AUDIO] track negotiated ssrc="));
  EXPECT_TRUE(logs.Has("stream=quorvane-audio"));

  audio_->HandleControl(R"({"type":"audio_control","v":1,"enabled":true})");
  ASSERT_TRUE(viewer_events_.Wait([&] { return viewer_events_.rtp.size() >= 25; }))
      << "packets: " << viewer_events_.rtp.size();
  std::vector<rtc::rtp::RtpPacket> got;
  {
    std::lock_guard lock(viewer_events_.mu);
    got = viewer_events_.rtp;
  }
  EXPECT_EQ(got[0].header.payload_type, 111);
  EXPECT_TRUE(got[0].header.marker) << "the first packet of the stream";
  for (std::size_t i = 1; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].header.ssrc, got[0].header.ssrc);
    EXPECT_EQ(got[i].header.sequence_number,
              static_cast<std::uint16_t>(got[i - 1].header.sequence_number + 1));
    EXPECT_EQ(got[i].header.timestamp, got[i - 1].header.timestamp + 960);
    EXPECT_FALSE(got[i].header.marker);
    EXPECT_EQ(got[i].payload, (std::vector<std::uint8_t>{0xFC, 0xFF, 0xFE}));
  }
  // The sink counts a packet once its write has returned, which can be after
  // the viewer already holds it.
  std::optional<audiohost::AudioDiagnostics> d;
  EXPECT_TRUE(test::WaitUntil([&] {
    d = audio_->Diagnostics();
    return d && d->packets_sent >= got.size();
  })) << "packets sent: "
      << (d ? d->packets_sent : 0) << ", received: " << got.size();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->state, "playing");
}

}  // namespace
}  // namespace qv::webrtc
