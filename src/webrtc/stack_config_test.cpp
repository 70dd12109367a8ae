#include "webrtc/stack_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>

#include "core/fake_clock.h"
#include "core/json.h"
#include "core/log.h"
#include "rtc/rtp/extension_map.h"
#include "rtc/rtp/rtp_packet.h"
#include "testing/log_capture.h"
#include "testing/wait_until.h"

namespace qv::webrtc {
namespace {

using LogLines = test::LogCapture;

TEST(StackConfigTest, VideoRowsCarryPlainNack) {
  const auto rows = SupportedVideoCodecs();
  const struct {
    const char* mime;
    int pt;
    const char* fmtp;
  } kWant[] = {
      {"video/AV1", 41, "profile=0"},
      {"video/H265", 45, "level-id=150;profile-id=1;tier-flag=0;tx-mode=SRST"},
      {"video/H265", 47, "level-id=153;profile-id=2;tier-flag=0;tx-mode=SRST"},
      {"video/H265", 49, "level-id=180;profile-id=1;tier-flag=0;tx-mode=SRST"},
      {"video/H264", 119, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f"},
      {"video/H264", 117, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f"},
      {"video/H264", 109, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"},
      {"video/H264", 103, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f"},
      {"video/VP8", 96, ""},
  };
  ASSERT_EQ(rows.size(), std::size(kWant));
  const std::vector<rtc::sdp::Feedback> fb = {{"goog-remb", std::nullopt},
                                              {"ccm", "fir"},
                                              {"nack", std::nullopt},
                                              {"nack", "pli"},
                                              {"transport-cc", std::nullopt}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(kWant[i].mime);
    EXPECT_EQ(rows[i].mime_type, kWant[i].mime);
    EXPECT_EQ(rows[i].payload_type, kWant[i].pt);
    EXPECT_EQ(rows[i].fmtp, kWant[i].fmtp);
    EXPECT_EQ(rows[i].clock_rate, 90000u);
    EXPECT_EQ(rows[i].channels, 0);
    EXPECT_EQ(rows[i].feedback, fb);
  }
  const auto opus = OpusCodec();
  EXPECT_EQ(opus.payload_type, 111);
  EXPECT_EQ(opus.clock_rate, 48000u);
  EXPECT_EQ(opus.channels, 2);
  EXPECT_EQ(opus.fmtp, "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1");
  EXPECT_EQ(opus.feedback, (std::vector<rtc::sdp::Feedback>{{"transport-cc", std::nullopt}}));
}

TEST(StackConfigTest, RegistersAllRowsAndOpus) {
  rtc::peer::MediaEngine engine;
  ASSERT_TRUE(RegisterCodecsWithHighProfile(engine).has_value());
  std::vector<int> pts;
  for (const auto& c : engine.Codecs(rtc::peer::MediaKind::kVideo)) pts.push_back(c.payload_type);
  EXPECT_EQ(pts, (std::vector<int>{41, 45, 47, 49, 119, 117, 109, 103, 96}));
  ASSERT_EQ(engine.Codecs(rtc::peer::MediaKind::kAudio).size(), 1u);
  // A second registration collides: the first error comes back.
  EXPECT_FALSE(RegisterCodecsWithHighProfile(engine).has_value());
}

TEST(StackConfigTest, IceServersKeepCredentialsOutOfTheLog) {
  {
    LogLines logs;
    auto got = IceServersFromConfig({});
    EXPECT_TRUE(got.empty());
    EXPECT_THAT(
        logs.Text(),
        ::testing::HasSubstr("[ICE] No backend ICE servers configured; not adding implicit STUN"));
  }
  LogLines logs;
  auto got = IceServersFromConfig(
      {{.urls = {"stun:stun.example.net:3478"}, .username = "", .credential = "ignored"},
       {.urls = {"turn:198.18.0.1:3478?transport=udp", "turns:relay.example.net:443"},
        .username = "alice",
        .credential = "s3cret-credential"}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].credential.empty()) << "a server without a user name carries no credential";
  EXPECT_EQ(got[1].username, "alice");
  EXPECT_EQ(got[1].credential, "s3cret-credential");
  const std::string text = logs.Text();
  EXPECT_THAT(
      text, ::testing::HasSubstr("[ICE] Added server: [stun:stun.example.net:3478] (username: )"));
  EXPECT_THAT(text, ::testing::HasSubstr("[ICE] Added server: [turn:198.18.0.1:3478?transport=udp "
                                         "turns:relay.example.net:443] (username: alice)"));
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("ignored"), std::string::npos);

  auto s = IceSettings(got, {});
  EXPECT_EQ(s.disconnected_timeout, std::chrono::seconds(5));
  EXPECT_EQ(s.failed_timeout, std::chrono::seconds(10));
  EXPECT_EQ(s.keepalive_interval, std::chrono::seconds(2));
  EXPECT_TRUE(s.renomination);
  EXPECT_FALSE(s.allow_loopback);
}

// A DTLS ClientHello with its handshake header, message_seq `seq` and one
// key share per group.
std::vector<std::uint8_t> Hello(int seq, std::vector<std::uint16_t> groups) {
  std::vector<std::uint8_t> body = {0xFE, 0xFD};
  body.insert(body.end(), 32, 0x11);  // random
  body.push_back(0);                  // session id
  body.push_back(0);                  // cookie
  body.insert(body.end(), {0, 2, 0xC0, 0x2B});
  body.insert(body.end(), {1, 0});
  std::vector<std::uint8_t> ext = {0x00, 0x0A, 0, 2, 0, 0x1D};  // supported_groups stub
  std::vector<std::uint8_t> shares;
  for (auto g : groups) {
    const std::size_t klen = g == 0x11EC ? 1216 : 32;
    shares.push_back(static_cast<std::uint8_t>(g >> 8));
    shares.push_back(static_cast<std::uint8_t>(g));
    shares.push_back(static_cast<std::uint8_t>(klen >> 8));
    shares.push_back(static_cast<std::uint8_t>(klen));
    shares.insert(shares.end(), klen, 0x42);
  }
  if (!groups.empty()) {
    const std::size_t len = shares.size() + 2;
    ext.insert(
        ext.end(),
        {0, 51, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len),
         static_cast<std::uint8_t>(shares.size() >> 8), static_cast<std::uint8_t>(shares.size())});
    ext.insert(ext.end(), shares.begin(), shares.end());
  }
  body.push_back(static_cast<std::uint8_t>(ext.size() >> 8));
  body.push_back(static_cast<std::uint8_t>(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  const std::size_t n = body.size();
  std::vector<std::uint8_t> m = {1,
                                 static_cast<std::uint8_t>(n >> 16),
                                 static_cast<std::uint8_t>(n >> 8),
                                 static_cast<std::uint8_t>(n),
                                 static_cast<std::uint8_t>(seq >> 8),
                                 static_cast<std::uint8_t>(seq),
                                 0,
                                 0,
                                 0,
                                 static_cast<std::uint8_t>(n >> 16),
                                 static_cast<std::uint8_t>(n >> 8),
                                 static_cast<std::uint8_t>(n)};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

TEST(DTLSKexTest, CountsDistinctHellosAndReadsTheLastShares) {
  const struct {
    const char* name;
    std::vector<std::vector<std::uint8_t>> hellos;
    std::string version;
    std::string want;
  } kCases[] = {
      {"DTLS 1.2",
       {Hello(0, {0x001D, 0x0017})},
       "FEFD",
       "version=1.2 group=unknown pq=false hrr=false client_hellos=1"},
      {"retransmitted hello is no retry",
       {Hello(0, {0x001D}), Hello(0, {0x001D}), Hello(0, {0x001D})},
       "FEFD",
       "version=1.2 group=unknown pq=false hrr=false client_hellos=1"},
      {"1.3 after a HelloRetryRequest with one ML-KEM share",
       {Hello(0, {0x001D, 0x0017}), Hello(1, {0x11EC})},
       "FEFC",
       "version=1.3 group=X25519MLKEM768 pq=true hrr=true client_hellos=2"},
      {"1.3 with two shares names no group",
       {Hello(0, {0x001D, 0x0017})},
       "FEFC",
       "version=1.3 group=unknown pq=false hrr=false client_hellos=1"},
      {"1.3 with one classical share",
       {Hello(0, {0x0017})},
       "FEFC",
       "version=1.3 group=P-256 pq=false hrr=false client_hellos=1"},
      {"unknown version text",
       {},
       "DTLS9",
       "version=DTLS9 group=unknown pq=false hrr=false client_hellos=0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DTLSKexRecorder rec;
    for (const auto& h : c.hellos) rec.OnClientHello(h);
    EXPECT_EQ(rec.Result(c.version).String(), c.want);
  }
}

TEST(DTLSKexTest, TruncatedHellosAreCountedWithoutShares) {
  auto h = Hello(0, {0x11EC});
  DTLSKexRecorder rec;
  for (std::size_t cut = 0; cut < h.size(); cut += 7) {
    rec.OnClientHello(std::span(h).first(cut));  // must not read past the end
  }
  EXPECT_LE(rec.Result("FEFC").client_hellos, 1);
}

DTLSKex Kex(std::string version, std::string group) {
  DTLSKex k;
  k.version = std::move(version);
  k.group = std::move(group);
  return k;
}

TEST(DTLSKexTest, WithDTLSKexAddsVersionAndGroup) {
  const std::string caps = R"({"type":"capabilities","codecs":["VP8"]})";
  auto same = WithDTLSKex(caps, Kex("FEFF", ""));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, caps);
  auto got = WithDTLSKex(caps, Kex("1.3", "X25519MLKEM768"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(
      *got,
      R"({"type":"capabilities","codecs":["VP8"],"dtls_version":"1.3","dtls_group":"X25519MLKEM768"})");
  EXPECT_FALSE(WithDTLSKex("{not json", Kex("1.2", "")).has_value());
}

TEST(StackConfigTest, CloseStackBoundedGivesUpAfterOneSecond) {
  FakeClock clock;
  LogLines logs;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  auto waiter = std::async(std::launch::async, [&] {
    return CloseStackBounded(
        clock,
        [&, released] {
          released.wait();
          finished = true;
        },
        "media peer");
  });
  ASSERT_TRUE(clock.AwaitPendingTimers(1));
  clock.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(waiter.get());
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("[PEER] media peer close still running after 1s"));
  clock.Advance(std::chrono::seconds(2));
  release.set_value();
  EXPECT_TRUE(test::WaitUntil([&] {
    return logs.Text().find("background close finished after 3000ms") != std::string::npos;
  }));
  EXPECT_THAT(logs.Text(),
              ::testing::HasSubstr("[PEER] media peer background close finished after 3000ms"));

  // A quick close returns true and logs nothing.
  LogLines quiet;
  EXPECT_TRUE(CloseStackBounded(
      clock, [] {}, "pre-proof peer"));
  EXPECT_EQ(quiet.Text().find("[PEER]"), std::string::npos);
  EXPECT_EQ(clock.PendingTimers(), 0u) << "the timer is stopped on every path";
}

TEST(StackConfigTest, NewRTCStackConfiguresTheChain) {
  LogLines logs;
  FakeClock clock;
  StackOptions opts;
  opts.clock = &clock;
  auto st = NewRTCStack(std::move(opts));
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  ASSERT_TRUE(st->config.interceptors.has_value());
  // Tap, the NACK responder's departures, congestion control (which stamps
  // the transport-wide numbers as packets leave the pacer), NACK responder.
  EXPECT_EQ(st->config.interceptors->size(), 4u);
  EXPECT_TRUE(st->config.ice.ice_servers.empty());
  EXPECT_EQ(st->config.media_engine.Codecs(rtc::peer::MediaKind::kVideo).size(), 9u);
  EXPECT_TRUE(st->config.client_hello_hook);
  EXPECT_EQ(st->config.dtls_groups, (std::vector<std::string>{"X25519", "P-256", "P-384"}));
  EXPECT_TRUE(st->config.estimator_factory);
  EXPECT_EQ(st->Pacer(), nullptr) << "the pacer is made with the chain";
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("[GCC] Congestion control interceptor added"));
  // The hook feeds the recorder.
  auto h = Hello(0, {0x001D});
  st->config.client_hello_hook(h);
  EXPECT_EQ(st->dtls_kex->Result("FEFD").client_hellos, 1);
}

// The stack's chain built as a peer connection builds it, on a fake clock,
// with transport-wide numbers under extension id 5.
struct ChainRig {
  // VP8 on SSRC 1 with NACK, PLI and transport-wide feedback (id 5).
  static rtc::media::StreamInfo Video() {
    rtc::media::StreamInfo video;
    video.ssrc = 1;
    video.payload_type = 96;
    video.mime_type = "video/VP8";
    static_cast<void>(video.extensions.Register(5, rtc::rtp::kTransportWideCcUri));
    video.rtcp_feedback = {"nack", "nack pli", "transport-cc"};
    return video;
  }
  static StackOptions Options(FakeClock& clock) {
    StackOptions opts;
    opts.clock = &clock;
    return opts;
  }

  FakeClock clock;
  qv::Result<RTCStack> st = NewRTCStack(Options(clock));
  rtc::cc::BandwidthEstimator* estimator = nullptr;
  qv::Result<std::vector<std::unique_ptr<rtc::media::Interceptor>>> chain =
      Fail(Error::New("not built"));

  ChainRig() {
    if (!st) return;
    rtc::media::InterceptorContext context{
        .clock = &clock,
        .transport_cc_id = [] { return std::optional<std::uint8_t>(5); },
        .estimator_factory = st->config.estimator_factory,
        .attach_estimator = [this](rtc::cc::BandwidthEstimator& e) { estimator = &e; },
        .target_bitrate = [this] { return estimator ? estimator->TargetBitrate() : 0; },
        .request_keyframe = nullptr,
    };
    chain = st->config.interceptors->Build(context);
  }
};

// The chain the stack runs, driven on a fake clock: packets leave the pacer
// in its order, numbered transport-wide in that order; a NACK's repair
// overtakes queued media; audio the viewer gives no transport-wide feedback
// for takes no number.
TEST(StackConfigTest, ChainNumbersPacketsInSendOrderAndRepairsFirst) {
  ChainRig rig;
  ASSERT_TRUE(rig.st.has_value()) << rig.st.error().Text();
  ASSERT_TRUE(rig.chain.has_value()) << rig.chain.error().Text();
  FakeClock& clock = rig.clock;
  auto& st = rig.st;
  auto& chain = rig.chain;
  ASSERT_NE(rig.estimator, nullptr);
  ASSERT_NE(st->Pacer(), nullptr);
  EXPECT_EQ(rig.estimator->TargetBitrate(), st->Pacer()->EffectiveBitrate())
      << "the NACK responder reads the pacer's rate as its budget";

  std::mutex mu;
  std::vector<std::vector<std::uint8_t>> wire;
  auto transport = [&](std::vector<std::uint8_t> p) -> Result<void> {
    std::lock_guard lock(mu);
    wire.push_back(std::move(p));
    return {};
  };
  rtc::media::StreamInfo video = ChainRig::Video();
  ASSERT_TRUE(video.extensions.IdOf(rtc::rtp::ExtensionType::kTransportWideCc).has_value());
  rtc::media::StreamInfo audio;
  audio.ssrc = 2;
  audio.payload_type = 111;
  audio.mime_type = "audio/opus";
  audio.clock_rate = 48000;
  ASSERT_TRUE(audio.extensions.Register(5, rtc::rtp::kTransportWideCcUri).has_value());
  audio.rtcp_feedback = {"nack"};
  auto video_writer = rtc::media::BindChain(*chain, video, transport);
  auto audio_writer = rtc::media::BindChain(*chain, audio, transport);
  EXPECT_TRUE(st->twcc->IsAudioStream(2));
  EXPECT_FALSE(st->twcc->TransportCcExtensionId(2).has_value());
  EXPECT_EQ(st->twcc->TransportCcExtensionId(1), std::optional<std::uint8_t>(5));

  auto rtp = [](std::uint32_t ssrc, std::uint16_t seq, std::uint32_t ts, std::size_t payload) {
    rtc::rtp::RtpPacket p;
    p.header.ssrc = ssrc;
    p.header.sequence_number = seq;
    p.header.timestamp = ts;
    p.header.payload_type = ssrc == 1 ? 96 : 111;
    p.payload.assign(payload, 0);
    return *rtc::rtp::SerializeRtp(p);
  };
  for (std::uint16_t s = 0; s < 40; ++s) ASSERT_TRUE(video_writer(rtp(1, s, s / 4 * 3000, 1200)));
  auto wire_size = [&] {
    std::lock_guard lock(mu);
    return wire.size();
  };
  // Tick until a few packets are out, then NACK the first.
  for (int i = 0; i < 400 && wire_size() < 5; ++i) {
    ASSERT_TRUE(clock.AwaitPendingTimers(1));
    clock.Advance(std::chrono::milliseconds(5));
  }
  ASSERT_GE(wire_size(), 5u);
  // The pacer's loop waits on its timer: nothing is in flight.
  ASSERT_TRUE(clock.AwaitPendingTimers(1));
  const std::size_t before = wire_size();
  for (auto& stage : *chain)
    stage->OnRtcp(rtc::rtcp::Nack{.sender_ssrc = 9, .media_ssrc = 1, .sequence_numbers = {0}});
  ASSERT_TRUE(audio_writer(rtp(2, 0, 960, 100)));
  for (int i = 0; i < 2000 && wire_size() < 42; ++i) {
    ASSERT_TRUE(clock.AwaitPendingTimers(1));
    clock.Advance(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(wire_size(), 42u);
  std::lock_guard lock(mu);
  std::vector<int> numbers;
  std::optional<std::size_t> repair_at, audio_at;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    auto parsed = rtc::rtp::ParseRtpPacket(wire[i]);
    ASSERT_TRUE(parsed.has_value());
    auto ext = parsed->header.GetExtension(5);
    if (parsed->header.ssrc == 2) {
      audio_at = i;
      EXPECT_FALSE(ext.has_value()) << "audio without transport-wide feedback is not numbered";
      continue;
    }
    ASSERT_TRUE(ext.has_value());
    numbers.push_back((*ext)[0] << 8 | (*ext)[1]);
    if (i >= before && parsed->header.sequence_number == 0) repair_at = i;
  }
  for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
  ASSERT_TRUE(repair_at.has_value());
  ASSERT_TRUE(audio_at.has_value());
  EXPECT_EQ(*audio_at, before) << "audio leaves at once";
  EXPECT_EQ(*repair_at, before + 1) << "the repair leaves before the queued media";
  for (auto& stage : *chain) stage->Close();
}

// A packet that waited in the pacer's queue longer than the NACK history's
// second is still repaired when its loss on the way is reported: its age
// counts from when it left the pacer.
TEST(StackConfigTest, ChainRepairsAPacketThatWaitedLongInThePacer) {
  ChainRig rig;
  ASSERT_TRUE(rig.st.has_value()) << rig.st.error().Text();
  ASSERT_TRUE(rig.chain.has_value()) << rig.chain.error().Text();
  FakeClock& clock = rig.clock;
  auto& chain = rig.chain;
  std::mutex mu;
  std::vector<std::uint16_t> wire;  // sequence numbers in send order
  auto transport = [&](std::vector<std::uint8_t> p) -> Result<void> {
    std::lock_guard lock(mu);
    wire.push_back(static_cast<std::uint16_t>(p[2] << 8 | p[3]));
    return {};
  };
  const rtc::media::StreamInfo video = ChainRig::Video();
  auto writer = rtc::media::BindChain(*chain, video, transport);
  auto rtp = [](std::uint16_t seq) {
    rtc::rtp::RtpPacket p;
    p.header.ssrc = 1;
    p.header.sequence_number = seq;
    p.header.timestamp = seq / 10 * 3000u;
    p.header.payload_type = 96;
    p.payload.assign(1100, 0);
    return *rtc::rtp::SerializeRtp(p);
  };
  auto sent = [&](std::uint16_t seq) {
    std::lock_guard lock(mu);
    return std::find(wire.begin(), wire.end(), seq) != wire.end();
  };
  // A second and a half of the pacer's starting rate (5 Mb/s) queued at once.
  constexpr std::uint16_t kQueued = 850;
  for (std::uint16_t s = 0; s < kQueued; ++s) ASSERT_TRUE(writer(rtp(s)));
  const std::uint16_t late = kQueued - 20;
  for (int i = 0; i < 1000 && !sent(late); ++i) {
    ASSERT_TRUE(clock.AwaitPendingTimers(1));
    clock.Advance(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(sent(late));
  // It left more than a second after it was queued; the next frame is
  // queued now, and the NACK for the late packet comes a round trip later.
  ASSERT_TRUE(writer(rtp(kQueued)));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(clock.AwaitPendingTimers(1));
    clock.Advance(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(clock.AwaitPendingTimers(1));
  std::size_t before = 0;
  {
    std::lock_guard lock(mu);
    before = wire.size();
  }
  for (auto& stage : *chain)
    stage->OnRtcp(rtc::rtcp::Nack{.sender_ssrc = 9, .media_ssrc = 1, .sequence_numbers = {late}});
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(clock.AwaitPendingTimers(1));
    clock.Advance(std::chrono::milliseconds(5));
  }
  {
    std::lock_guard lock(mu);
    EXPECT_NE(std::find(wire.begin() + static_cast<std::ptrdiff_t>(before), wire.end(), late),
              wire.end())
        << "the late packet is resent";
  }
  for (auto& stage : *chain) stage->Close();
}

}  // namespace
}  // namespace qv::webrtc
