#include "webrtc/peer_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "core/fake_clock.h"
#include "core/json.h"
#include "core/log.h"
#include "rtc/peer/fake_peer.h"
#include "testing/log_capture.h"
#include "testing/wait_until.h"
#include "webrtc/fake_session_media.h"

namespace qv::webrtc {
namespace {

using rtc::jsep::SignalingState;
using ::testing::HasSubstr;

const char kFp[] =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:"
    "89";

std::string Sdp(std::string fp = kFp) {
  std::string s =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
      "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=setup:actpass\r\n"
      "a=sctp-port:5000\r\na=max-message-size:262144\r\n";
  if (!fp.empty()) s += "a=fingerprint:sha-256 " + fp + "\r\n";
  return s;
}

std::string Desc(std::string type, std::string sdp) {
  json::Value v = json::Value::object();
  v["type"] = type;
  v["sdp"] = sdp;
  return json::Write(v);
}

using LogLines = test::LogCapture;

rtc::peer::FakeDataChannelInit Init(std::string label) {
  rtc::peer::FakeDataChannelInit init;
  init.label = std::move(label);
  return init;
}

class SessionPeerTest : public ::testing::Test {
 public:
  Config BaseConfig() {
    Config c;
    c.media_generation = 2;
    c.pq = PQConfig{.session_id = "s", .generation = 2, .operator_key = nullptr, .signer = nullptr};
    c.on_offer = [this](std::string o) {
      std::lock_guard lock(mu_);
      offers_.push_back(std::move(o));
    };
    c.on_fatal_error = [this](Error e) {
      std::lock_guard lock(mu_);
      fatal_.push_back(e.Text());
    };
    return c;
  }
  std::unique_ptr<PeerConnection> Make(Config c) {
    PeerEnv env;
    env.clock = &clock_;
    env.make_surface =
        [this](RTCStack&,
               rtc::peer::Callbacks cb) -> Result<std::unique_ptr<rtc::peer::PeerSurface>> {
      auto p = std::make_unique<rtc::peer::FakePeer>(std::move(cb));
      p->SetAnswerSdp(Sdp());
      p->SetOfferSdp(Sdp());
      fake_ = p.get();
      return std::unique_ptr<rtc::peer::PeerSurface>(std::move(p));
    };
    auto peer = PeerConnection::New(std::move(c), std::move(env));
    EXPECT_TRUE(peer.has_value()) << (peer ? "" : peer.error().Text());
    return peer ? std::move(*peer) : nullptr;
  }
  std::vector<std::string> Offers() {
    std::lock_guard lock(mu_);
    return offers_;
  }

  LogLines logs_;
  FakeClock clock_;
  rtc::peer::FakePeer* fake_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> offers_;
  std::vector<std::string> fatal_;
};

TEST_F(SessionPeerTest, ConstructionRefusals) {
  Config no_pq = BaseConfig();
  no_pq.pq.reset();
  no_pq.media_generation = 0;
  PeerEnv env;
  env.make_surface = [](RTCStack&,
                        rtc::peer::Callbacks) -> Result<std::unique_ptr<rtc::peer::PeerSurface>> {
    return Fail(Error::New("unused"));
  };
  auto a = PeerConnection::New(no_pq, env);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Text(), "webrtc: a PeerConnection without the post-quantum layer");
  Config zero = BaseConfig();
  zero.media_generation = 0;
  auto b = PeerConnection::New(zero, env);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Text(), "webrtc: zero media generation is unconfirmed authority");
}

TEST_F(SessionPeerTest, OfferAnswerWithCandidatesThatOvertakeTheOffer) {
  auto peer = Make(BaseConfig());
  ASSERT_TRUE(
      peer->AddICECandidate(
              R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0})")
          .has_value());
  auto answer = peer->HandleOffer(Desc("offer", Sdp()));
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  auto v = json::Parse(*answer).value();
  EXPECT_EQ(v["type"], "answer");
  EXPECT_EQ(fake_->SignalingState(), SignalingState::kStable);
  const auto calls = fake_->calls();
  // The queued candidate is applied right after the offer, before the answer.
  auto at = [&](std::string_view prefix) {
    return std::find_if(calls.begin(), calls.end(),
                        [&](const std::string& c) { return c.starts_with(prefix); }) -
           calls.begin();
  };
  EXPECT_LT(at("SetRemoteDescription offer"), at("AddIceCandidate"));
  EXPECT_LT(at("AddIceCandidate"), at("CreateAnswer"));
  // A candidate for a mid the offer does not have is refused.
  auto bad = peer->AddICECandidate(
      R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMid":"7","sdpMLineIndex":0})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Text(), HasSubstr("unknown mid"));
  EXPECT_FALSE(peer->AddICECandidate("{not json").has_value());
}

// A candidate that overtakes the description it belongs to waits for it:
// applied at once it would join the ICE generation that description ends.
TEST_F(SessionPeerTest, CandidatesOfTheNextIceGenerationWaitForTheirDescription) {
  const auto with_ufrag = [](std::string ufrag) {
    std::string s = Sdp();
    s.replace(s.find("ice-ufrag:abcd"), 14, "ice-ufrag:" + ufrag);
    return s;
  };
  const auto candidate = [](int port, std::string ufrag) {
    json::Value v = json::Value::object();
    v["candidate"] = "candidate:1 1 udp 1 127.0.0.1 " + std::to_string(port) + " typ relay";
    v["sdpMid"] = "0";
    v["sdpMLineIndex"] = 0;
    if (!ufrag.empty()) v["usernameFragment"] = ufrag;
    return json::Write(v);
  };
  auto applied = [&] {
    std::vector<std::string> out;
    for (const auto& c : fake_->calls()) {
      if (c.starts_with("AddIceCandidate")) out.push_back(c.substr(c.find("127.0.0.1") + 10, 4));
    }
    return out;
  };
  auto peer = Make(BaseConfig());
  ASSERT_TRUE(peer->HandleOffer(Desc("offer", Sdp())).has_value());
  const struct {
    const char* name;
    std::function<void()> step;
    std::vector<std::string> want_applied;  // ports, in order, after the step
  } kSteps[] = {
      {"the applied generation's ufrag: at once",
       [&] { ASSERT_TRUE(peer->AddICECandidate(candidate(5001, "abcd")).has_value()); },
       {"5001"}},
      {"no ufrag while stable: at once",
       [&] { ASSERT_TRUE(peer->AddICECandidate(candidate(5002, "")).has_value()); },
       {"5001", "5002"}},
      {"a restart's ufrag before its offer: waits",
       [&] {
         ASSERT_TRUE(peer->AddICECandidate(candidate(5003, "next")).has_value());
         ASSERT_TRUE(peer->AddICECandidate(candidate(5004, "gone")).has_value());
       },
       {"5001", "5002"}},
      {"its offer applied: applied, the other generation's dropped",
       [&] { ASSERT_TRUE(peer->HandleOffer(Desc("offer", with_ufrag("next"))).has_value()); },
       {"5001", "5002", "5003"}},
      {"our restart offer out: a candidate without ufrag waits for the answer",
       [&] {
         peer->TriggerIceRestart("test");
         ASSERT_EQ(fake_->SignalingState(), SignalingState::kHaveLocalOffer);
         ASSERT_TRUE(peer->AddICECandidate(candidate(5005, "")).has_value());
       },
       {"5001", "5002", "5003"}},
      {"the answer applied: applied",
       [&] { ASSERT_TRUE(peer->HandleAnswer(Desc("answer", with_ufrag("last"))).has_value()); },
       {"5001", "5002", "5003", "5005"}},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    s.step();
    EXPECT_EQ(applied(), s.want_applied);
  }
  EXPECT_TRUE(logs_.Has("dropped queued candidate of ufrag \"gone\""));
}

TEST_F(SessionPeerTest, CandidatesBeforeTheOfferAreBounded) {
  auto peer = Make(BaseConfig());
  const std::string c =
      R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0})";
  for (std::size_t i = 0; i < kMaxQueuedRemoteCandidates; ++i) {
    ASSERT_TRUE(peer->AddICECandidate(c).has_value());
  }
  EXPECT_FALSE(peer->AddICECandidate(c).has_value());
}

TEST_F(SessionPeerTest, OfferRefusals) {
  auto peer = Make(BaseConfig());
  auto no_fp = peer->HandleOffer(Desc("offer", Sdp("")));
  ASSERT_FALSE(no_fp.has_value());
  EXPECT_THAT(no_fp.error().Text(), HasSubstr("no fingerprint"));
  EXPECT_FALSE(peer->HandleOffer("[]").has_value());
  EXPECT_FALSE(peer->HandleOffer(Desc("answer", Sdp())).has_value());
  EXPECT_EQ(fake_->SignalingState(), SignalingState::kStable);
}

TEST_F(SessionPeerTest, FailedVideoPreparationRollsTheOfferBack) {
  Config c = BaseConfig();
  auto media = std::make_shared<testing::FakeSessionMedia>();
  media->prepare = [] { return Result<void>(Fail(Error::New("codec: no shared codec"))); };
  c.media = media;
  auto peer = Make(std::move(c));
  auto got = peer->HandleOffer(Desc("offer", Sdp()));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "codec: no shared codec");
  EXPECT_EQ(fake_->SignalingState(), SignalingState::kStable)
      << "the offer is rolled back instead of leaving have-remote-offer";
}

TEST_F(SessionPeerTest, PinnedFingerprintRefusesOtherDescriptions) {
  Config c = BaseConfig();
  c.pinned_remote_fingerprint = std::string(32, '\x11');
  auto peer = Make(std::move(c));
  auto got = peer->HandleOffer(Desc("offer", Sdp()));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "remote description fingerprint differs from the signed one");
  EXPECT_EQ(fake_->SignalingState(), SignalingState::kStable);
}

TEST_F(SessionPeerTest, GlareRollsTheHostOfferBack) {
  auto peer = Make(BaseConfig());
  ASSERT_TRUE(peer->CreateOffer().has_value());
  EXPECT_EQ(fake_->SignalingState(), SignalingState::kHaveLocalOffer);
  EXPECT_FALSE(peer->GetPendingLocalOffer().value().empty());
  auto answer = peer->HandleOffer(Desc("offer", Sdp()));
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_THAT(logs_.Text(), HasSubstr("[RENEGOTIATION] Glare detected"));
  EXPECT_EQ(fake_->SignalingState(), SignalingState::kStable);
  EXPECT_TRUE(peer->GetPendingLocalOffer().value().empty());
  // An answer in stable is stale and ignored.
  EXPECT_TRUE(peer->HandleAnswer(Desc("answer", Sdp())).has_value());
  EXPECT_THAT(logs_.Text(), HasSubstr("Ignoring stale answer"));
}

TEST_F(SessionPeerTest, IceRestartCooldownAndStuckState) {
  auto peer = Make(BaseConfig());
  ASSERT_TRUE(peer->HandleOffer(Desc("offer", Sdp())).has_value());
  peer->TriggerIceRestart("client request: test");
  ASSERT_EQ(Offers().size(), 1u);
  EXPECT_THAT(fake_->calls(), ::testing::Contains("CreateOffer ice-restart"));
  // Within 5 s the next restart is skipped.
  ASSERT_TRUE(peer->HandleAnswer(Desc("answer", Sdp())).has_value());
  clock_.Advance(std::chrono::milliseconds(4999));
  peer->TriggerIceRestart("again");
  EXPECT_EQ(Offers().size(), 1u);
  EXPECT_THAT(logs_.Text(), HasSubstr("[ICE] Skipping restart - cooldown active"));
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(peer->CreateOffer().has_value());  // have-local-offer
  peer->TriggerIceRestart("ICE failed");
  std::lock_guard lock(mu_);
  EXPECT_EQ(fatal_, std::vector<std::string>{"stuck in HaveLocalOffer with ICE failure"});
}

TEST_F(SessionPeerTest, IceOutagesRestartIce) {
  auto peer = Make(BaseConfig());
  ASSERT_TRUE(peer->HandleOffer(Desc("offer", Sdp())).has_value());
  auto restarts = [&] {
    const auto calls = fake_->calls();
    return std::count(calls.begin(), calls.end(), "CreateOffer ice-restart");
  };
  // A disconnection that heals within 2 s restarts nothing.
  fake_->RaiseIceConnectionState(rtc::ice::ConnectionState::kDisconnected);
  fake_->RaiseIceConnectionState(rtc::ice::ConnectionState::kConnected);
  clock_.Advance(kIceDisconnectedGrace);
  EXPECT_EQ(restarts(), 0);
  // One that lasts does.
  fake_->RaiseIceConnectionState(rtc::ice::ConnectionState::kDisconnected);
  clock_.Advance(kIceDisconnectedGrace - std::chrono::milliseconds(1));
  EXPECT_EQ(restarts(), 0);
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(restarts(), 1);
  EXPECT_THAT(logs_.Text(), HasSubstr("[ICE] Triggering ICE restart: ICE disconnected timeout"));
  ASSERT_TRUE(peer->HandleAnswer(Desc("answer", Sdp())).has_value());
  // A failure restarts at once, once the cooldown has passed.
  clock_.Advance(kIceRestartCooldown);
  fake_->RaiseIceConnectionState(rtc::ice::ConnectionState::kFailed);
  EXPECT_EQ(restarts(), 2);
  // Close stops a pending disconnection check.
  fake_->RaiseIceConnectionState(rtc::ice::ConnectionState::kDisconnected);
  peer->Close();
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(SessionPeerTest, RenegotiationAfterConnectedAndEndedByClose) {
  auto peer = Make(BaseConfig());
  ASSERT_TRUE(peer->HandleOffer(Desc("offer", Sdp())).has_value());
  fake_->RaiseNegotiationNeeded();
  // Before the first connection nothing is offered.
  EXPECT_TRUE(test::WaitUntil(
      [&] { return logs_.Text().find("initial negotiation not complete") != std::string::npos; }));
  EXPECT_TRUE(Offers().empty());
  fake_->RaiseConnectionState(rtc::peer::PeerState::kConnected);
  // The TWCC diagnostics' loop keeps a timer of its own on the clock (with
  // a fake stack there is no pacer, so no pacer diagnostics).
  ASSERT_TRUE(clock_.AwaitPendingTimers(1));
  const std::size_t others = clock_.PendingTimers();
  fake_->RaiseNegotiationNeeded();
  // The offer waits 50 ms on the peer's clock for the state to settle.
  ASSERT_TRUE(clock_.AwaitPendingTimers(others + 1));
  EXPECT_TRUE(Offers().empty());
  clock_.Advance(kRenegotiationSettle);
  EXPECT_TRUE(test::WaitUntil([&] { return !Offers().empty(); }));
  ASSERT_EQ(Offers().size(), 1u);
  EXPECT_THAT(logs_.Text(), HasSubstr("[RENEGOTIATION] Sending offer to client"));
  peer->Close();  // joins the renegotiation task
  EXPECT_TRUE(fake_->closed());
  peer->Close();  // idempotent
}

TEST_F(SessionPeerTest, VideoStartsOnConnectedRestartsAfterAReofferAndStopsOnClose) {
  Config c = BaseConfig();
  auto media = std::make_shared<testing::FakeSessionMedia>();
  c.media = media;
  auto peer = Make(std::move(c));
  // The first offer only prepares: video starts with the connection.
  ASSERT_TRUE(peer->HandleOffer(Desc("offer", Sdp())).has_value());
  fake_->RaiseConnectionState(rtc::peer::PeerState::kConnected);
  ASSERT_TRUE(peer->HandleOffer(Desc("offer", Sdp())).has_value());
  peer->Close();
  EXPECT_EQ(media->Events(),
            (std::vector<std::string>{"prepare", "start", "prepare", "resume", "stop+source"}));
}

// What a connection that comes back does to the screen: "failed" stopped
// the stream but kept its capture, and the stream must start again; after a
// mere "disconnected" it kept running and only needs a keyframe (none
// without an encoder).
TEST_F(SessionPeerTest, AReconnectionBringsTheScreenBack) {
  using rtc::peer::PeerState;
  struct Case {
    const char* name;
    PeerState outage;
    std::string codec;
    std::vector<std::string> want;  // after the first "prepare", "start"
    const char* log;
  };
  const Case kCases[] = {
      {"after failed",
       PeerState::kFailed,
       "H264",
       {"stop", "start"},
       "[ICE] Reconnected after ICE failure, restarting video"},
      {"after disconnected",
       PeerState::kDisconnected,
       "H264",
       {"keyframe"},
       "[ICE] Reconnected after ICE restart, forcing keyframe"},
      {"after disconnected, no encoder", PeerState::kDisconnected, "", {}, nullptr},
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    Config c = BaseConfig();
    auto media = std::make_shared<testing::FakeSessionMedia>();
    media->encoder.codec = tc.codec;
    c.media = media;
    auto peer = Make(std::move(c));
    ASSERT_TRUE(peer->HandleOffer(Desc("offer", Sdp())).has_value());
    fake_->RaiseConnectionState(PeerState::kConnected);
    fake_->RaiseConnectionState(tc.outage);
    fake_->RaiseConnectionState(PeerState::kConnected);
    std::vector<std::string> want = {"prepare", "start"};
    want.insert(want.end(), tc.want.begin(), tc.want.end());
    EXPECT_EQ(media->Events(), want);
    if (tc.log) {
      EXPECT_TRUE(logs_.Has(tc.log)) << logs_.Text();
    }
    peer->Close();
  }
}

TEST_F(SessionPeerTest, TransportWideFeedbackReachesTheTwccDiagnostics) {
  auto peer = Make(BaseConfig());
  ASSERT_TRUE(peer->HandleOffer(Desc("offer", Sdp())).has_value());
  fake_->RaiseConnectionState(rtc::peer::PeerState::kConnected);
  rtc::rtcp::TransportFeedback fb;
  fb.base_sequence_number = 10;
  const rtc::rtcp::TwccSymbol received[] = {rtc::rtcp::TwccSymbol::kSmallDelta,
                                            rtc::rtcp::TwccSymbol::kSmallDelta};
  fb.chunks.push_back(rtc::rtcp::TwccChunk::TwoBitVector(received));
  fb.packets = {{.sequence_number = 10, .received = true, .delta = {}},
                {.sequence_number = 11, .received = true, .delta = {}}};
  fake_->DeliverRtcp(fb);
  // The diagnostics' loop writes its window every 2 s of the peer's clock.
  ASSERT_TRUE(clock_.AwaitPendingTimers(1));
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_TRUE(test::WaitUntil([&] {
    return logs_.Text().find("[TWCC] feedbacks=1 pkts_reported=2 received=2") != std::string::npos;
  })) << logs_.Text();
  peer->Close();
}

TEST_F(SessionPeerTest, DataChannelsGoThroughTheGate) {
  auto peer = Make(BaseConfig());
  ASSERT_TRUE(peer->HandleOffer(Desc("offer", Sdp())).has_value());
  auto video = fake_->DeliverDataChannel(Init("video"));
  EXPECT_GE(video->close_calls(), 1) << "unknown labels are closed by the gate";
  auto reliable = fake_->DeliverDataChannel(Init("control_reliable"));
  EXPECT_EQ(reliable->close_calls(), 0) << "a protected channel waits for the handshake";
  EXPECT_EQ(peer->gate().State(), PQState::kWaitInit);
  // A second channel with the same protected label fails the gate and
  // closes the peer on its own task.
  fake_->DeliverDataChannel(Init("control_reliable"));
  EXPECT_TRUE(test::WaitUntil([&] { return fake_->closed(); }));
  EXPECT_TRUE(fake_->closed());
  EXPECT_THAT(logs_.Text(), HasSubstr("reason=second channel control_reliable"));
}

TEST_F(SessionPeerTest, RemoteCertificateMustHashToThePin) {
  const std::vector<std::uint8_t> der = {0x30, 0x03, 0x02, 0x01, 0x01};
  unsigned char digest[32];
  SHA256(der.data(), der.size(), digest);
  struct Case {
    const char* name;
    bool matching_pin;
    bool via_dtls;  // else a data channel arrives first
    bool want_closed;
    std::string log;
  };
  const Case kCases[] = {
      {"matching certificate", true, true, false, ""},
      {"other certificate at DTLS connect", false, true, true,
       "[OPKEY] DTLS peer certificate is not the signed one (dtls): closing"},
      {"other certificate on a data channel", false, false, true,
       "[OPKEY] DTLS peer certificate is not the signed one (data_channel): closing"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogLines logs;
    Config cfg = BaseConfig();
    cfg.pinned_remote_fingerprint =
        c.matching_pin ? std::string(reinterpret_cast<char*>(digest), 32) : std::string(32, '\x22');
    auto peer = Make(std::move(cfg));
    rtc::peer::TransportStats stats;
    stats.remote_certificate_der = der;
    fake_->SetTransportStats(stats);
    std::shared_ptr<rtc::peer::FakeDataChannel> ch;
    if (c.via_dtls) {
      fake_->RaiseDtlsState(rtc::dtls::State::kConnected);
    } else {
      ch = fake_->DeliverDataChannel(Init("pq"));
      EXPECT_GE(ch->close_calls(), 1);
    }
    if (c.want_closed) {
      EXPECT_TRUE(test::WaitUntil([&] { return fake_->closed(); }));
    }
    EXPECT_EQ(fake_->closed(), c.want_closed);
    if (!c.log.empty()) {
      EXPECT_THAT(logs.Text(), HasSubstr(c.log));
    }
  }
}

TEST_F(SessionPeerTest, DiagnosticsSnapshotReadsThePrimaryAndThePair) {
  Config c = BaseConfig();
  auto media = std::make_shared<testing::FakeSessionMedia>();
  media->encoder = EncoderDescription{
      .codec = "VP8", .hardware_status = "software", .implementation = "libvpx", .profile = ""};
  media->ssrc = 111;
  c.media = media;
  auto peer = Make(std::move(c));
  ASSERT_NE(peer, nullptr);
  namespace stats = rtc::peer::stats;
  stats::Report report;
  stats::OutboundRtp monitor, primary;
  monitor.id = "OT222";
  monitor.ssrc = 222;
  monitor.kind = "video";
  monitor.bytes_sent = 50;
  monitor.packets_sent = 100;
  primary.id = "OT111";
  primary.ssrc = 111;
  primary.kind = "video";
  primary.bytes_sent = 9000;
  primary.packets_sent = 200;
  stats::Transport t;
  t.id = "T01";
  t.selected_candidate_pair_id = "CP1";
  stats::CandidatePair pair;
  pair.id = "CP1";
  pair.local_candidate_id = "L1";
  pair.remote_candidate_id = "R1";
  pair.state = "succeeded";
  pair.current_round_trip_time = 0.02;
  stats::Candidate local, remote;
  local.id = "L1";
  local.candidate_type = "relay";
  local.url = "turn:user:pass@198.18.2.1:3478?transport=udp";
  remote.id = "R1";
  remote.remote = true;
  remote.candidate_type = "host";
  report.entries = {monitor, primary, t, pair, local, remote};
  fake_->SetStats(report);

  const json::Value v = diagnostics::DiagnosticsJson(peer->DiagnosticsSnapshot());
  EXPECT_EQ(v["schema"], "session-diagnostics/1");
  EXPECT_EQ(v["available"], true);
  EXPECT_EQ(v["encoder"]["codec"], "VP8");
  EXPECT_EQ(v["encoder"]["hardware"], "software");
  EXPECT_EQ(v["counters"]["bytesSent"], 9000);  // the primary's, not the first listed
  // The viewer's packet report is judged against the primary's packets, not
  // the monitor's listed first (100 sent there would read as no loss).
  peer->dispatch().HandleReliableMessage(R"({"type":"packet_stats","packets_received":100})");
  EXPECT_TRUE(logs_.Has("[PACKET LOSS] Detected 50.0% loss (sent=200, received=100, lost=100)"));
  EXPECT_EQ(v["selectedPair"]["pairId"], "CP1");
  EXPECT_EQ(v["selectedPair"]["rttMs"], 20.0);
  EXPECT_EQ(v["selectedPair"]["local"]["url"], "turn:198.18.2.1:3478");
  EXPECT_EQ(v["selectedPair"]["connectionState"], "new");
  EXPECT_TRUE(v["inputGate"].contains("focusPending"));
  EXPECT_TRUE(v["videoPipeline"].contains("liveEncoders"));

  // No reliable channel yet: no answer, and the trace says why.
  peer->SendDiagnosticsStatus("diag-canary-0001");
  EXPECT_THAT(logs_.Text(), HasSubstr(R"("stage":"gate","outcome":"no_channel")"));
  peer->Close();
}

// The snapshot asks the screen for its part (encoders, tracks, producer
// counters) and keeps what is the peer's own: the statistics' counts, the
// pair, the availability and the process records, whatever the screen
// wrote there.
TEST_F(SessionPeerTest, DiagnosticsSnapshotTakesTheScreensPartAndKeepsItsOwn) {
  using diagnostics::Diagnostics;
  const struct {
    const char* name;
    std::function<void(Diagnostics&)> describe;
    // JSON pointer → value expected in the snapshot.
    std::vector<std::pair<std::string, json::Value>> expect;
    std::vector<std::string> absent;
  } kCases[] = {
      {"a screen that describes nothing",
       nullptr,
       {{"/available", true},
        {"/encoder/available", false},
        {"/encoder/hardware", "unknown"},
        {"/encoder/captureFps", 0},
        {"/counters/bytesSent", 9000},
        {"/counters/currentGenerationId", 0},
        {"/counters/idleEligibility/eligible", false},
        {"/selectedPair/pairId", "CP1"}},
       {"/monitors", "/tracks", "/encoder/sps", "/encoder/codec"}},
      {"the screen's encoders, tracks and counters",
       [](Diagnostics& d) {
         d.encoder.available = true;
         d.encoder.codec = "H264";
         d.encoder.bitrate = 2'000'000;
         d.encoder.fps = 30;
         d.encoder.scale = 0.5;
         d.encoder.native_width = 1920;
         d.encoder.native_height = 1080;
         d.encoder.capture_fps = 60;
         d.encoder.sps = diagnostics::ObservedSPSDiagnostics{.profile_idc = 66,
                                                             .constraint_flags = 0xe0,
                                                             .level_idc = 31,
                                                             .source = "stream-observed",
                                                             .receiver_ceiling = "5.2",
                                                             .receiver_ceiling_assumed = true};
         diagnostics::EncoderDiagnostics monitor;
         monitor.available = true;
         monitor.codec = "VP8";
         monitor.capture_fps = 60;
         d.monitors.push_back(monitor);
         d.tracks.push_back({.track_id = 4,
                             .monitor_id = 0,
                             .primary = true,
                             .producers = 1,
                             .codec = "H264",
                             .encoder = "x264",
                             .hardware = "software"});
         d.tracks.push_back({.track_id = 9,
                             .monitor_id = 2,
                             .primary = false,
                             .producers = 2,
                             .codec = "VP8",
                             .encoder = "VP8 (software)",
                             .hardware = "software"});
         d.counters.retired_encoders = 3;
         d.counters.stale_write_candidates = 5;
         d.counters.current_generation_id = 17;
         d.counters.idle_encode_skips = 40;
         d.counters.idle_clock_advances = 41;
         d.counters.idle_heartbeat_encodes = 42;
         d.counters.published_revision_changes = 43;
         d.counters.track_binds = 2;
         d.counters.track_unbinds = 1;
         d.counters.idle_eligibility = {.source_revision_available = true,
                                        .encoder_revision_support = true,
                                        .eligible = true,
                                        .active = true};
       },
       {{"/encoder/codec", "H264"},
        {"/encoder/bitrate", 2'000'000},
        {"/encoder/scale", 0.5},
        {"/encoder/nativeWidth", 1920},
        {"/encoder/captureFps", 60},
        {"/encoder/sps/profileLevelId", "42e01f"},
        {"/encoder/sps/receiverCeilingAssumed", true},
        {"/monitors/0/codec", "VP8"},
        {"/tracks/0/trackId", 4},
        {"/tracks/0/primary", true},
        {"/tracks/0/encoder", "x264"},
        {"/tracks/1/monitorId", 2},
        {"/tracks/1/producers", 2},
        {"/counters/retiredEncoders", 3},
        {"/counters/staleWriteCandidates", 5},
        {"/counters/currentGenerationId", 17},
        {"/counters/idleEncodeSkips", 40},
        {"/counters/idleClockAdvances", 41},
        {"/counters/idleHeartbeatEncodes", 42},
        {"/counters/publishedRevisionChanges", 43},
        {"/counters/trackBinds", 2},
        {"/counters/trackUnbinds", 1},
        {"/counters/idleEligibility/active", true},
        {"/counters/bytesSent", 9000}},
       {"/monitors/1", "/tracks/2"}},
      {"a screen that writes over the peer's own",
       [](Diagnostics& d) {
         d.available = false;
         d.counters.bytes_sent = 1;
         d.counters.frames_sent = 2;
         d.counters.pli_count = 3;
         d.selected_pair.pair_id = "bogus";
         d.process_media = json::Value{{"livePeers", 99}};
         d.input_gate = json::Value::object();
         d.ice_outcome = diagnostics::MediaOutcome{};
       },
       {{"/available", true},
        {"/counters/bytesSent", 9000},
        {"/counters/framesSent", 12},
        {"/counters/pliCount", 4},
        {"/selectedPair/pairId", "CP1"},
        {"/processMedia", json::Value::object()}},
       {"/iceOutcome", "/processMedia/livePeers"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Config cfg = BaseConfig();
    auto media = std::make_shared<testing::FakeSessionMedia>();
    media->ssrc = 111;
    media->describe = c.describe;
    cfg.media = media;
    auto peer = Make(std::move(cfg));
    ASSERT_NE(peer, nullptr);
    namespace stats = rtc::peer::stats;
    stats::OutboundRtp primary;
    primary.id = "OT111";
    primary.ssrc = 111;
    primary.kind = "video";
    primary.bytes_sent = 9000;
    primary.frames_sent = 12;
    primary.pli_count = 4;
    stats::Transport t;
    t.id = "T01";
    t.selected_candidate_pair_id = "CP1";
    stats::CandidatePair pair;
    pair.id = "CP1";
    stats::Report report;
    report.entries = {primary, t, pair};
    fake_->SetStats(report);

    const json::Value v = diagnostics::DiagnosticsJson(peer->DiagnosticsSnapshot());
    EXPECT_EQ(media->Count("describe"), 1);
    for (const auto& [pointer, want] : c.expect) {
      const json::Value::json_pointer at(pointer);
      ASSERT_TRUE(v.contains(at)) << pointer << " in " << v.dump();
      EXPECT_EQ(v.at(at), want) << pointer;
    }
    for (const auto& pointer : c.absent) {
      EXPECT_FALSE(v.contains(json::Value::json_pointer(pointer))) << pointer << " in " << v.dump();
    }
    peer->Close();
  }
}

// The hint goes out when the first pair is selected and whenever it flips;
// the firewall line only while it holds.
TEST_F(SessionPeerTest, PeersListThemselvesInTheMediaRegistryUntilClosed) {
  auto registry = std::make_shared<mediaregistry::ProcessMediaRegistry>();
  Config ca = BaseConfig();
  ca.media_registry = registry;
  auto a = Make(std::move(ca));
  Config cb = BaseConfig();
  cb.media_registry = registry;
  auto b = Make(std::move(cb));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->Media().peer_id, 1u);
  EXPECT_EQ(b->Media().peer_id, 2u);
  EXPECT_EQ(a->Media().registry, registry);
  auto media = a->DiagnosticsSnapshot().process_media;
  EXPECT_EQ(media["livePeers"], 2);
  EXPECT_EQ(media["peers"][0]["state"], "open");

  a->Close();
  media = b->DiagnosticsSnapshot().process_media;
  EXPECT_EQ(media["livePeers"], 1);
  EXPECT_EQ(media["peers"][0]["peerId"], 2);
  b.reset();
  EXPECT_TRUE(registry->Snapshot().peers.empty());

  // A peer without a registry is listed nowhere and reports an empty table.
  auto c = Make(BaseConfig());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Media().peer_id, 0u);
  EXPECT_EQ(c->DiagnosticsSnapshot().process_media, json::Value::object());
}

TEST_F(SessionPeerTest, NetworkHintAndPairSummaries) {
  namespace stats = rtc::peer::stats;
  Config c = BaseConfig();
  std::mutex hints_mu;
  std::vector<bool> hints;
  c.on_network_hint = [&](bool hint) {
    std::lock_guard lock(hints_mu);
    hints.push_back(hint);
  };
  auto peer = Make(std::move(c));
  ASSERT_NE(peer, nullptr);
  auto candidate = [](std::string id, bool remote, std::string type, std::string address) {
    stats::Candidate x;
    x.id = std::move(id);
    x.remote = remote;
    x.candidate_type = std::move(type);
    x.address = std::move(address);
    x.protocol = "udp";
    return x;
  };
  auto pair = [](std::string id, std::string l, std::string r, std::string state) {
    stats::CandidatePair p;
    p.id = std::move(id);
    p.local_candidate_id = std::move(l);
    p.remote_candidate_id = std::move(r);
    p.state = std::move(state);
    return p;
  };
  stats::Transport t;
  t.id = "T";
  t.selected_candidate_pair_id = "P2";
  stats::Report report;
  // The host pair on one LAN failed (a firewall); the relayed one carries.
  report.entries = {candidate("L1", false, "host", "192.168.1.5"),
                    candidate("L2", false, "host", "198.18.0.2"),
                    candidate("R1", true, "host", "192.168.1.9"),
                    candidate("R2", true, "relay", "198.18.2.1"),
                    pair("P1", "L1", "R1", "failed"),
                    pair("P2", "L2", "R2", "succeeded"),
                    t};
  fake_->SetStats(report);
  auto hints_now = [&] {
    std::lock_guard lock(hints_mu);
    return hints;
  };
  rtc::ice::SelectedPair selected;
  selected.local.type = "host";
  selected.local.address = "198.18.0.2";
  selected.local.port = 5000;
  selected.local.protocol = "udp";
  selected.remote = selected.local;
  selected.remote.address = "198.18.1.2";
  selected.remote.port = 6000;
  const struct {
    const char* name;
    std::string remote_type;
    std::vector<bool> want;
  } kSteps[] = {
      {"a direct pair: published once as false", "host", {false}},
      {"the same again: nothing new", "srflx", {false}},
      {"relayed beside a LAN pair: true", "relay", {false, true}},
      {"relayed again: nothing new", "relay", {false, true}},
      {"direct again: false", "host", {false, true, false}},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    selected.remote.type = step.remote_type;
    fake_->RaiseSelectedPair(selected);
    ASSERT_TRUE(test::WaitUntil([&] { return hints_now() == step.want; }));
  }
  EXPECT_EQ(logs_.Count("relay selected although a LAN path was possible: check firewall"), 1);

  fake_->RaiseConnectionState(rtc::peer::PeerState::kConnected);
  EXPECT_TRUE(
      logs_.Await("[ICE] pairs reason=connected total=2 checked=2 succeeded=1 failed=1 "
                  "in_progress=0 waiting=0 selected=local:host/udp remote:relay/udp"));
  peer->Close();
  peer->Close();
  EXPECT_EQ(logs_.Count("[ICE] pairs reason=closed"), 1);
}

TEST_F(SessionPeerTest, PathPolicyFollowsTheSelectedPair) {
  Config c = BaseConfig();
  c.path_policy = icepolicy::PathPolicy{.version = 4, .relay_kbps = 800, .direct_kbps = 6000};
  std::vector<std::string> acks;
  std::mutex acks_mu;
  c.on_path_policy_applied = [&](std::uint64_t gen, std::uint64_t version, std::string path,
                                 std::int64_t kbps) {
    std::lock_guard lock(acks_mu);
    acks.push_back(Sprintf("%d/%d %s %d", gen, version, path, kbps));
  };
  auto peer = Make(std::move(c));
  ASSERT_NE(peer, nullptr);
  auto ack_count = [&] {
    std::lock_guard lock(acks_mu);
    return acks.size();
  };
  EXPECT_EQ(peer->PathCeilingBps(), 800'000);  // relayed until a pair is known
  ASSERT_TRUE(test::WaitUntil([&] { return ack_count() == 1; }));

  rtc::ice::SelectedPair direct;
  direct.local.type = "host";
  direct.local.address = "198.18.0.2";
  direct.local.port = 5000;
  direct.local.protocol = "udp";
  direct.remote.type = "srflx";
  direct.remote.address = "198.18.1.2";
  direct.remote.port = 6000;
  direct.remote.protocol = "udp";
  fake_->RaiseSelectedPair(direct);
  ASSERT_TRUE(test::WaitUntil([&] { return peer->PathCeilingBps() == 6'000'000; }));
  ASSERT_TRUE(test::WaitUntil([&] { return ack_count() == 2; }));
  EXPECT_TRUE(
      logs_.Await("[ICE] selected pair local=host udp 198.18.0.2:5000 remote=srflx udp "
                  "198.18.1.2:6000 rtt=0ms"));

  rtc::ice::SelectedPair relayed = direct;
  relayed.remote.type = "relay";
  fake_->RaiseSelectedPair(relayed);
  ASSERT_TRUE(test::WaitUntil([&] { return peer->PathCeilingBps() == 800'000; }));
  ASSERT_TRUE(test::WaitUntil([&] { return ack_count() == 3; }));
  {
    std::lock_guard lock(acks_mu);
    EXPECT_THAT(acks,
                ::testing::ElementsAre("2/4 unknown 800", "2/4 direct 6000", "2/4 relay 800"));
  }
  peer->SetPathPolicy({.version = 3, .relay_kbps = 1, .direct_kbps = 1});
  EXPECT_TRUE(logs_.Has("[PATHPOLICY] ignored older version=3"));
  EXPECT_EQ(peer->PathPolicyStatus()->ceiling_kbps, 800);
  peer->Close();
}

TEST_F(SessionPeerTest, OneMediaOutcomePerPeer) {
  std::mutex mu;
  std::vector<std::string> outcomes;
  auto record = [&](const diagnostics::MediaOutcome& o) {
    std::lock_guard lock(mu);
    outcomes.push_back(o.outcome + " " + std::to_string(o.elapsed_ms));
  };
  auto count = [&] {
    std::lock_guard lock(mu);
    return outcomes.size();
  };
  {
    Config c = BaseConfig();
    c.on_media_outcome = record;
    auto peer = Make(std::move(c));
    // Before an offer, a candidate's ufrag cannot be judged.
    EXPECT_EQ(peer->DescribeRemoteCandidate("candidate:1 1 udp 1 198.18.0.5 9 typ host ufrag abcd")
                  ->ufrag_match,
              "unknown");
    ASSERT_TRUE(peer->HandleOffer(Desc("offer", Sdp())).has_value());
    auto d = peer->DescribeRemoteCandidate("candidate:1 1 udp 1 198.18.0.5 9 typ host ufrag abcd");
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->ufrag_match, "yes");
    EXPECT_EQ(d->generation, 2u);
    EXPECT_EQ(peer->DescribeRemoteCandidate("candidate:1 1 udp 1 198.18.0.5 9 typ host ufrag zz")
                  ->ufrag_match,
              "no");
    EXPECT_FALSE(peer->DescribeRemoteCandidate("candidate:1 1 udp").has_value());
    clock_.Advance(std::chrono::milliseconds(700));
    fake_->RaiseIceConnectionState(rtc::ice::ConnectionState::kConnected);
    ASSERT_TRUE(test::WaitUntil([&] { return count() == 1; }));
    fake_->RaiseIceConnectionState(rtc::ice::ConnectionState::kFailed);
    peer->Close();
    ASSERT_TRUE(peer->ICEOutcome().has_value());
    EXPECT_EQ(peer->ICEOutcome()->outcome, "direct");
  }
  {
    Config c = BaseConfig();
    c.on_media_outcome = record;
    auto peer = Make(std::move(c));
    ASSERT_TRUE(peer->HandleOffer(Desc("offer", Sdp())).has_value());
    clock_.Advance(std::chrono::milliseconds(1500));
    peer->Close();
    ASSERT_TRUE(test::WaitUntil([&] { return count() == 2; }));
  }
  std::lock_guard lock(mu);
  EXPECT_THAT(outcomes, ::testing::ElementsAre("direct 700", "aborted 1500"));
  EXPECT_TRUE(
      logs_.Has("[ICE] outcome generation=2 outcome=aborted local=none remote=none "
                "elapsed_ms=1500 gathered=host:0,srflx:0,relay:0"));
}

TEST_F(SessionPeerTest, FastModeIsRefusedWithoutAGpuChild) {
  Config c = BaseConfig();
  auto media = std::make_shared<testing::FakeSessionMedia>();
  media->encoder = EncoderDescription{
      .codec = "VP8", .hardware_status = "software", .implementation = "libvpx", .profile = ""};
  c.media = media;
  auto peer = Make(std::move(c));
  auto a = peer->HandleFastModeRequest({.fast = true, .other_change = false}, 1.0);
  EXPECT_FALSE(a.applied);
  EXPECT_EQ(a.message, "fast mode refused: no_child_entry");
  EXPECT_EQ(peer->HandleFastModeRequest({.fast = true, .other_change = false}, 0.5).message,
            "fast mode refused: scale_not_100");
  a = peer->HandleFastModeRequest({.fast = false, .other_change = false}, 1.0);
  EXPECT_TRUE(a.applied);
  EXPECT_EQ(a.message, "GPU path off (operator)");
  peer->Close();
  EXPECT_EQ(peer->HandleFastModeRequest({.fast = true, .other_change = false}, 1.0).message,
            "encoder not available");
}

TEST(CodecLinesOfInterestTest, H265MentionsAndProfileIdFormats) {
  const std::string sdp =
      "v=0\r\na=rtpmap:96 H265/90000\r\na=fmtp:96 level-id=93\r\n"
      "a=fmtp:97 profile-id=1\r\na=fmtp:98 packetization-mode=1\r\n"
      "a=x profile-id=1\r\na=fmtp:99 profile-level-id=42e01f";
  EXPECT_THAT(CodecLinesOfInterest(sdp),
              ::testing::ElementsAre("a=rtpmap:96 H265/90000", "a=fmtp:97 profile-id=1"));
}

TEST(SDPSupportsCodecTest, PlainSubstringSearch) {
  EXPECT_TRUE(SDPSupportsCodec("a=rtpmap:96 H265/90000", "HEVC"));
  EXPECT_TRUE(SDPSupportsCodec("a=rtpmap:96 h264/90000", "H264"));
  EXPECT_FALSE(SDPSupportsCodec("a=rtpmap:96 VP8/90000", "VP9"));
  EXPECT_FALSE(SDPSupportsCodec("anything", "MPEG"));
}

}  // namespace
}  // namespace qv::webrtc
