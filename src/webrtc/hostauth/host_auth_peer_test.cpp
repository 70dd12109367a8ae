#include "webrtc/hostauth/host_auth_peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "channels/fake_data_channel.h"
#include "core/fake_clock.h"
#include "core/json.h"
#include "rtc/dtls/certificate.h"
#include "rtc/peer/fake_peer.h"
#include "testing/log_capture.h"
#include "testing/wait_until.h"
#include "webrtc/fake_session_media.h"

namespace qv::webrtc::hostauth {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The viewer's DTLS certificate as the transport reports it, and its
// fingerprint as the viewer's offers state it.
const std::vector<std::uint8_t> kViewerCert = {0x30, 0x03, 0x02, 0x01, 0x07};
const std::vector<std::uint8_t> kOtherCert = {0x30, 0x03, 0x02, 0x01, 0x08};

std::string FingerprintOf(const std::vector<std::uint8_t>& der) {
  std::uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), d);
  return rtc::dtls::FormatFingerprint(d);
}

std::string OfferSdp(const std::string& fp, bool video = false, std::string ufrag = "abcd") {
  std::string s =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
      "a=ice-ufrag:" +
      ufrag +
      "\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=setup:actpass\r\n"
      "a=sctp-port:5000\r\na=max-message-size:262144\r\n"
      "a=fingerprint:sha-256 " +
      fp + "\r\n";
  if (video) {
    s += "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=sendrecv\r\n"
         "a=rtpmap:96 VP8/90000\r\n";
  }
  return s;
}

std::string Desc(std::string type, std::string sdp) {
  json::Value v = json::Value::object();
  v["type"] = type;
  v["sdp"] = sdp;
  return json::Write(v);
}

class Recorder final : public HostAuthHandler {
 public:
  void HostAuthEnded(std::string reason) override {
    std::lock_guard lock(mu_);
    ended_.push_back(std::move(reason));
  }
  void HostAuthMessage(std::string bytes) override {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(bytes));
  }
  void HostAuthReady(std::string fp_host, std::string fp_client) override {
    if (ready_hook_) ready_hook_();
    std::lock_guard lock(mu_);
    ready_.emplace_back(std::move(fp_host), std::move(fp_client));
  }
  // Runs in HostAuthReady, on the check's thread, before the call is recorded.
  void SetReadyHook(std::function<void()> hook) { ready_hook_ = std::move(hook); }
  std::vector<std::string> Ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::vector<std::pair<std::string, std::string>> Ready() const {
    std::lock_guard lock(mu_);
    return ready_;
  }

 private:
  std::function<void()> ready_hook_;  // set before the peer exists
  mutable std::mutex mu_;
  std::vector<std::string> ended_, messages_;
  std::vector<std::pair<std::string, std::string>> ready_;
};

class HostAuthPeerTest : public ::testing::Test {
 public:
  Config BaseConfig() {
    Config c;
    c.media_generation = 4;
    c.attempt_id = 9;
    c.pq = PQConfig{.session_id = "s", .generation = 4, .operator_key = nullptr, .signer = nullptr};
    return c;
  }
  PeerEnv Env() {
    PeerEnv env;
    env.clock = &clock_;
    env.make_surface =
        [this](RTCStack&,
               rtc::peer::Callbacks cb) -> Result<std::unique_ptr<rtc::peer::PeerSurface>> {
      auto p = std::make_unique<rtc::peer::FakePeer>(std::move(cb));
      p->SetAnswerSdp(OfferSdp(FingerprintOf({0x01})));
      p->SetOfferSdp(OfferSdp(FingerprintOf({0x01})));
      fake_ = p.get();
      return std::unique_ptr<rtc::peer::PeerSurface>(std::move(p));
    };
    return env;
  }
  Result<std::shared_ptr<HostAuthPeer>> New(Config c) {
    HostAuthEnv env;
    env.peer = Env();
    env.remote_certificate = remote_certificate_;
    // The channels arrive as the post-quantum gate hands them over.
    env.route = [this](std::shared_ptr<DataChannel> raw, AcceptFn accept) {
      auto sealed = std::make_shared<testing::FakeDataChannel>(raw->Label(), next_state_);
      {
        std::lock_guard lock(mu_);
        sealed_.push_back(sealed);
      }
      accept(sealed);
    };
    return HostAuthPeer::New(handler_, std::move(c), std::move(env));
  }
  std::shared_ptr<HostAuthPeer> Make() {
    auto peer = New(BaseConfig());
    EXPECT_TRUE(peer.has_value()) << (peer ? "" : peer.error().Text());
    return peer ? *peer : nullptr;
  }
  // The first offer is applied and the viewer presents `cert`.
  void Offer(HostAuthPeer& peer, const std::vector<std::uint8_t>& cert = kViewerCert) {
    auto answer = peer.HandleOffer(Desc("offer", OfferSdp(FingerprintOf(kViewerCert))));
    ASSERT_TRUE(answer.has_value()) << answer.error().Text();
    rtc::peer::TransportStats ts;
    ts.remote_certificate_der = cert;
    fake_->SetTransportStats(ts);
  }
  std::shared_ptr<testing::FakeDataChannel> Channel(const std::string& label) {
    rtc::peer::FakeDataChannelInit init;
    init.label = label;
    fake_->DeliverDataChannel(init);
    std::lock_guard lock(mu_);
    return sealed_.back();
  }
  // Offer, "hostauth" open and cross-checked.
  std::shared_ptr<testing::FakeDataChannel> Ready(HostAuthPeer& peer) {
    Offer(peer);
    auto ch = Channel("hostauth");
    EXPECT_TRUE(test::WaitUntil([&] { return !handler_->Ready().empty(); })) << logs_.Text();
    return ch;
  }
  bool EndedWith(std::vector<std::string> want) {
    return test::WaitUntil([&] { return handler_->Ended() == want; });
  }

  test::LogCapture logs_;
  FakeClock clock_;
  std::shared_ptr<Recorder> handler_ = std::make_shared<Recorder>();
  rtc::peer::FakePeer* fake_ = nullptr;
  webrtc::ReadyState next_state_ = webrtc::ReadyState::kOpen;
  std::function<std::vector<std::uint8_t>()> remote_certificate_;  // empty: the transport's
  std::mutex mu_;
  std::vector<std::shared_ptr<testing::FakeDataChannel>> sealed_;
};

TEST_F(HostAuthPeerTest, ConstructionRefusals) {
  const struct {
    std::string name;
    std::function<void(Config&, std::shared_ptr<Recorder>&)> change;
    std::string error;
  } cases[] = {
      {"zero generation", [](Config& c, auto&) { c.media_generation = 0; },
       "webrtc: zero media generation is unconfirmed authority"},
      {"no handler", [](Config&, auto& h) { h = nullptr; }, "webrtc: hostauth needs a handler"},
      {"no post-quantum layer", [](Config& c, auto&) { c.pq.reset(); },
       "webrtc: a PeerConnection without the post-quantum layer"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = BaseConfig();
    handler_ = std::make_shared<Recorder>();
    tc.change(c, handler_);
    auto peer = New(std::move(c));
    ASSERT_FALSE(peer.has_value());
    EXPECT_EQ(peer.error().Text(), tc.error);
  }
  handler_ = std::make_shared<Recorder>();
  auto peer = Make();
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->FingerprintHost().size(), 32u);
  EXPECT_THAT(logs_.Text(),
              HasSubstr("[HOSTAUTH] pre-proof peer generation=4 (no capture, no transceiver)"));
}

TEST_F(HostAuthPeerTest, OffersBeforeTheProof) {
  const std::string fp = FingerprintOf(kViewerCert);
  const struct {
    std::string name;
    std::vector<std::string> offers;  // in order; all but the last must pass
    std::string error;                // of the last; empty: it passes
    std::vector<std::string> ended;
  } cases[] = {
      {"one application section", {OfferSdp(fp)}, "", {}},
      {"media in the first offer",
       {OfferSdp(fp, true)},
       "webrtc: hostauth gate: auth_offer (media m-line in offer 1)",
       {"auth_offer"}},
      {"a second offer before the proof",
       {OfferSdp(fp), OfferSdp(fp)},
       "webrtc: hostauth gate: auth_offer (re-offer before ok)",
       {"auth_offer"}},
      {"no fingerprint", {"v=0\r\ns=-\r\n"}, "", {"key_dtls"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    handler_ = std::make_shared<Recorder>();
    auto peer = Make();
    for (std::size_t i = 0; i < tc.offers.size(); ++i) {
      auto got = peer->HandleOffer(Desc("offer", tc.offers[i]));
      if (i + 1 < tc.offers.size() || (tc.error.empty() && tc.ended.empty())) {
        ASSERT_TRUE(got.has_value()) << got.error().Text();
        EXPECT_THAT(*got, HasSubstr("\"type\":\"answer\""));
      } else {
        ASSERT_FALSE(got.has_value());
        if (!tc.error.empty()) {
          EXPECT_EQ(got.error().Text(), tc.error);
        }
        ASSERT_NE(AsGateError(got.error()), nullptr);
      }
    }
    EXPECT_TRUE(EndedWith(tc.ended)) << ::testing::PrintToString(handler_->Ended());
    peer->Close();
  }
}

TEST_F(HostAuthPeerTest, AStackRefusalLeavesTheGateForACorrectedOffer) {
  auto peer = Make();
  fake_->FailNext("SetRemoteDescription", Error::New("bad sdp"));
  auto first = peer->HandleOffer(Desc("offer", OfferSdp(FingerprintOf(kViewerCert))));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(AsGateError(first.error()), nullptr);
  EXPECT_TRUE(peer->HandleOffer(Desc("offer", OfferSdp(FingerprintOf(kViewerCert)))).has_value());
  EXPECT_TRUE(handler_->Ended().empty());
}

TEST_F(HostAuthPeerTest, OtherOperationsBeforeTheProof) {
  auto peer = Make();
  Offer(*peer);
  auto offer = peer->CreateOffer();
  ASSERT_FALSE(offer.has_value());
  EXPECT_EQ(offer.error().Text(), "webrtc: no host offer before ok");
  EXPECT_EQ(peer->GetPendingLocalOffer().value_or("x"), "");
  EXPECT_FALSE(peer->SendHostAuth("hi").has_value()) << "no channel yet";
  auto d = peer->DescribeRemoteCandidate(
      "candidate:1 1 udp 2122260223 198.18.0.2 50000 typ host ufrag abcd");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->generation, 4u);
  EXPECT_EQ(d->attempt_id, 9u);
  EXPECT_EQ(d->ufrag_match, "unknown");
  // Candidates go straight to the stack.
  ASSERT_TRUE(peer->AddICECandidate(R"({"candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host",)"
                                    R"("sdpMid":"0","sdpMLineIndex":0})")
                  .has_value());
  EXPECT_THAT(fake_->calls(), ::testing::Contains(HasSubstr("AddIceCandidate candidate:1")));
  EXPECT_TRUE(handler_->Ended().empty());
  // An answer before the proof ends the grant.
  auto answer = peer->HandleAnswer(Desc("answer", OfferSdp(FingerprintOf(kViewerCert))));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().Text(), "webrtc: hostauth gate: auth_offer (answer before ok)");
  EXPECT_TRUE(EndedWith({"auth_offer"}));
}

TEST_F(HostAuthPeerTest, CertificateCrossCheck) {
  const struct {
    std::string name;
    std::vector<std::uint8_t> presented;
    bool ready;
  } cases[] = {
      {"the offer's certificate", kViewerCert, true},
      {"another certificate", kOtherCert, false},
      {"no certificate", {}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    handler_ = std::make_shared<Recorder>();
    auto peer = Make();
    Offer(*peer, tc.presented);
    Channel("hostauth");
    if (tc.ready) {
      ASSERT_TRUE(test::WaitUntil([&] { return !handler_->Ready().empty(); }));
      const auto ready = handler_->Ready();
      EXPECT_EQ(ready[0].first, peer->FingerprintHost());
      EXPECT_EQ(ready[0].second, peer->FingerprintClient());
      EXPECT_EQ(ready[0].second.size(), 32u);
      EXPECT_TRUE(handler_->Ended().empty());
    } else {
      EXPECT_TRUE(EndedWith({"key_dtls"}));
      EXPECT_THAT(logs_.Text(), HasSubstr("[HOSTAUTH] certificate cross-check mismatch: key_dtls"));
      EXPECT_TRUE(handler_->Ready().empty());
    }
    peer->Close();
  }
}

TEST_F(HostAuthPeerTest, ACertificateThatNeverComesTimesTheCheckOut) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> reading{false};
  remote_certificate_ = [&] {
    reading = true;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return kViewerCert;
  };
  auto peer = Make();
  Offer(*peer);
  const std::size_t timers = clock_.PendingTimers();
  Channel("hostauth");
  ASSERT_TRUE(test::WaitUntil([&] { return reading.load(); }));
  ASSERT_TRUE(clock_.AwaitPendingTimers(timers + 1)) << "the check waits on the clock";
  clock_.Advance(kCrossCheckBound - std::chrono::milliseconds(1));
  EXPECT_TRUE(handler_->Ended().empty());
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(EndedWith({"key_dtls"}));
  EXPECT_THAT(logs_.Text(), HasSubstr("[HOSTAUTH] certificate cross-check timed out: key_dtls"));
  // The late answer blocks nobody and readies nothing.
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  peer->Close();
  peer.reset();
  EXPECT_TRUE(handler_->Ready().empty());
}

TEST_F(HostAuthPeerTest, MessagesOnTheChannel) {
  auto peer = Make();
  Offer(*peer);
  next_state_ = webrtc::ReadyState::kConnecting;
  auto ch = Channel("hostauth");
  ch->Deliver(true, "early");
  EXPECT_THAT(logs_.Text(), HasSubstr("[HOSTAUTH] message before the cross-check dropped"));
  ch->Open();
  ASSERT_TRUE(test::WaitUntil([&] { return !handler_->Ready().empty(); }));
  ch->Deliver(true, "challenge-answer");
  ch->Deliver(false, std::string(kMaxHostAuthMessage, 'x'));
  EXPECT_THAT(handler_->Messages(),
              ElementsAre("challenge-answer", std::string(kMaxHostAuthMessage, 'x')));
  ASSERT_TRUE(peer->SendHostAuth("challenge").has_value());
  ASSERT_EQ(ch->sent().size(), 1u);
  EXPECT_TRUE(ch->sent()[0].text);
  EXPECT_EQ(ch->sent()[0].bytes, "challenge");
  ch->Deliver(true, std::string(kMaxHostAuthMessage + 1, 'x'));
  EXPECT_TRUE(EndedWith({"auth_offer"}));
  EXPECT_EQ(handler_->Messages().size(), 2u);
  auto sent = peer->SendHostAuth("late");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Text(), "webrtc: hostauth channel unavailable");
}

TEST_F(HostAuthPeerTest, CloseWaitsForACheckInProgress) {
  // The check is held inside its last step until Close has begun, then
  // lingers: a Close that returned without waiting would leave the check
  // holding the peer after its owner let go.
  std::atomic<bool> closing{false}, in_ready{false};
  handler_->SetReadyHook([&] {
    in_ready = true;
    while (!closing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  auto peer = Make();
  Offer(*peer);
  Channel("hostauth");
  ASSERT_TRUE(test::WaitUntil([&] { return in_ready.load(); }));
  std::weak_ptr<HostAuthPeer> weak = peer;
  closing = true;
  peer->Close();
  ASSERT_EQ(handler_->Ready().size(), 1u) << "the check ended before Close returned";
  peer.reset();
  EXPECT_TRUE(weak.expired()) << "nothing but its owner held the peer after Close";
}

TEST_F(HostAuthPeerTest, ChannelsOtherThanOneHostAuthEndTheGrant) {
  const struct {
    std::string name;
    std::vector<std::string> labels;
  } cases[] = {
      {"control before the proof", {"control_reliable"}},
      {"a second hostauth", {"hostauth", "hostauth"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    handler_ = std::make_shared<Recorder>();
    auto peer = Make();
    Offer(*peer);
    std::shared_ptr<testing::FakeDataChannel> last;
    for (const auto& l : tc.labels) last = Channel(l);
    EXPECT_TRUE(last->closed());
    EXPECT_TRUE(EndedWith({"auth_offer"}));
    EXPECT_THAT(logs_.Text(), HasSubstr("[HOSTAUTH] refused data channel label=\"" +
                                        tc.labels.back() + "\": grant ends auth_offer"));
    peer->Close();
  }
}

TEST_F(HostAuthPeerTest, AttachNeedsAVerifiedReadyPeer) {
  auto peer = Make();
  Offer(*peer);
  EXPECT_FALSE(peer->MarkVerified()) << "not ready yet";
  auto early = peer->AttachSession(BaseConfig(), Env());
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Text(), "webrtc: AttachSession before ok");

  Channel("hostauth");
  ASSERT_TRUE(test::WaitUntil([&] { return !handler_->Ready().empty(); }));
  // A refused attach (no generation) leaves the connection to a later one.
  Config bad = BaseConfig();
  bad.media_generation = 0;
  ASSERT_TRUE(peer->MarkVerified());
  EXPECT_FALSE(peer->AttachSession(std::move(bad), Env()).has_value());
  auto media = peer->AttachSession(BaseConfig(), Env());
  ASSERT_TRUE(media.has_value()) << media.error().Text();
  EXPECT_EQ(peer->Attached(), *media);
  auto again = peer->AttachSession(BaseConfig(), Env());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "webrtc: AttachSession before ok");
  EXPECT_THAT(logs_.Text(), HasSubstr("[HOSTAUTH] session attached; waiting for the re-offer"));
  peer->Close();
}

TEST_F(HostAuthPeerTest, TheReofferBringsTheMediaOnTheSameConnection) {
  auto peer = Make();
  auto auth = Ready(*peer);
  fake_->RaiseConnectionState(rtc::peer::PeerState::kConnected);
  ASSERT_TRUE(peer->MarkVerified());

  std::mutex mu;
  std::vector<std::string> states;
  Config cfg = BaseConfig();
  cfg.on_connection_state_change = [&](std::string s) {
    std::lock_guard lock(mu);
    states.push_back(std::move(s));
  };
  auto screen = std::make_shared<testing::FakeSessionMedia>();
  cfg.media = screen;
  std::vector<std::string> accepted;
  cfg.accept = [&](std::shared_ptr<DataChannel> ch) {
    std::lock_guard lock(mu);
    accepted.push_back(ch->Label());
  };
  auto media = peer->AttachSession(std::move(cfg), Env());
  ASSERT_TRUE(media.has_value()) << media.error().Text();

  // The connection is already up: nothing is reported before the re-offer.
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(states.empty());
    EXPECT_EQ(screen->Count("start"), 0);
  }
  auto answer = peer->HandleOffer(Desc("offer", OfferSdp(FingerprintOf(kViewerCert), true)));
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(states, ElementsAre("connected"));
    EXPECT_EQ(screen->Count("start"), 1);
  }
  // A later re-offer is an ordinary one.
  ASSERT_TRUE(
      peer->HandleOffer(Desc("offer", OfferSdp(FingerprintOf(kViewerCert), true))).has_value());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(screen->Count("start"), 1);
    EXPECT_EQ(states.size(), 1u);
  }
  // Further channels go to the media peer's admission; "hostauth" no more.
  Channel("control_reliable");
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(accepted, ElementsAre("control_reliable"));
  }
  auto late = Channel("hostauth");
  EXPECT_TRUE(late->closed());
  EXPECT_TRUE(EndedWith({"auth_offer"}));
  peer->Close();
  EXPECT_TRUE(fake_->closed());
}

TEST_F(HostAuthPeerTest, AReofferWithAnotherFingerprintEndsTheGrant) {
  auto peer = Make();
  Ready(*peer);
  ASSERT_TRUE(peer->MarkVerified());
  auto media = peer->AttachSession(BaseConfig(), Env());
  ASSERT_TRUE(media.has_value());
  auto answer = peer->HandleOffer(Desc("offer", OfferSdp(FingerprintOf(kOtherCert), true)));
  ASSERT_FALSE(answer.has_value());
  const GateError* refusal = AsGateError(answer.error());
  ASSERT_NE(refusal, nullptr) << answer.error().Text();
  EXPECT_EQ(refusal->reason, "key_dtls");
  EXPECT_EQ(refusal->detail, "fingerprint changed on renegotiation");
  EXPECT_TRUE(EndedWith({"key_dtls"}));
  peer->Close();
}

TEST_F(HostAuthPeerTest, APathPolicyKeptBeforeAttachGoesToTheMediaPeer) {
  const struct {
    std::string name;
    std::vector<std::uint64_t> before;   // versions set before attach, in order
    std::optional<std::uint64_t> given;  // the media peer's own
    std::uint64_t want;                  // the version the media peer holds
  } cases[] = {
      {"kept, none given", {3}, std::nullopt, 3},
      {"kept over an older one given", {3}, 2, 3},
      {"the given one as new", {3}, 3, 3},
      {"the given one newer", {3}, 5, 5},
      {"an older one does not replace the kept", {3, 2}, std::nullopt, 3},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    handler_ = std::make_shared<Recorder>();
    auto peer = Make();
    Ready(*peer);
    ASSERT_TRUE(peer->MarkVerified());
    for (auto v : tc.before) {
      peer->SetPathPolicy({.version = v,
                           .relay_kbps = 1000 + 100 * static_cast<std::int64_t>(v),
                           .direct_kbps = 2000});
    }
    Config cfg = BaseConfig();
    if (tc.given) {
      cfg.path_policy =
          icepolicy::PathPolicy{.version = *tc.given,
                                .relay_kbps = 1000 + 100 * static_cast<std::int64_t>(*tc.given),
                                .direct_kbps = 2000};
    }
    auto media = peer->AttachSession(std::move(cfg), Env());
    ASSERT_TRUE(media.has_value());
    auto status = (*media)->PathPolicyStatus();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->version, tc.want);
    peer->Close();
  }
}

TEST_F(HostAuthPeerTest, TheGrantEndsOnce) {
  const struct {
    std::string name;
    std::function<void(HostAuthPeer&, rtc::peer::FakePeer&)> before_close;
    std::vector<std::string> ended;
  } cases[] = {
      {"close", [](HostAuthPeer&, rtc::peer::FakePeer&) {}, {"closed"}},
      {"connection failed, then close",
       [](HostAuthPeer&, rtc::peer::FakePeer& f) {
         f.RaiseConnectionState(rtc::peer::PeerState::kFailed);
       },
       {"closed"}},
      {"refused offer, then close",
       [](HostAuthPeer& p, rtc::peer::FakePeer&) {
         (void)p.HandleOffer(Desc("offer", OfferSdp(FingerprintOf(kViewerCert), true)));
       },
       {"auth_offer"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    handler_ = std::make_shared<Recorder>();
    auto peer = Make();
    tc.before_close(*peer, *fake_);
    peer->Close();
    peer->Close();
    EXPECT_TRUE(peer->Closed());
    EXPECT_TRUE(fake_->closed()) << "the pre-proof stack closes";
    peer.reset();  // the handler calls drain
    EXPECT_EQ(handler_->Ended(), tc.ended);
    EXPECT_FALSE(peer && peer->MarkVerified());
  }
}

}  // namespace
}  // namespace qv::webrtc::hostauth
