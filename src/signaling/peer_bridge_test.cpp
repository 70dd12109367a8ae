#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signaling/peer_bridge_test_fixture.h"

namespace qv::signaling {
namespace {

using namespace std::chrono_literals;
using testing_fixture::Candidate;
using testing_fixture::Description;
using testing_fixture::FakePeer;
using testing_fixture::Gate;
using Access = ClientTestAccess;

class BridgeTest : public testing_fixture::PeerBridgeTest {};

TEST_F(BridgeTest, CandidatesBeforeTheOfferAreFlushedInOrderAfterTheAnswer) {
  DeliverCandidate(1);  // buffered before a new grant generation
  Sync(*link_, 2);
  Access::Fence(*client_);
  DeliverCandidate(2);
  DeliverCandidate(3);
  Sync(*link_, 2);
  EXPECT_EQ(log_.Count("[ICE] Buffered candidate (pc not ready yet)"), 3);
  EXPECT_TRUE(
      log_.Has("[ICE] remote candidate type=host protocol=udp address=192.0.2.1 port=5000 "
               "generation=0 attempt=0 ufrag_match=unknown outcome=buffered"));

  DeliverOffer(SignedOffer());
  auto answers = AwaitFrames("answer", 1);
  ASSERT_EQ(answers.size(), 1u);
  Settle();
  EXPECT_EQ(events_.All(), (std::vector<std::string>{"create:2", "offer:2", "add:2:192.0.2.2",
                                                     "add:2:192.0.2.3"}));
  EXPECT_TRUE(
      log_.Has("address=192.0.2.1 port=5000 generation=1 attempt=2 ufrag_match=unknown "
               "outcome=dropped:generation_mismatch"));
  EXPECT_TRUE(
      log_.Has("address=192.0.2.3 port=5000 generation=4 attempt=2 ufrag_match=unknown "
               "outcome=flushed"));
  const auto answer = PayloadOf(answers[0]);
  EXPECT_EQ(answer["session_id"], "s1");
  EXPECT_EQ(answer["generation"], 4);
  EXPECT_EQ(answer["sdp"], R"({"type":"answer","sdp":"v=0"})");
  EXPECT_FALSE(answer.contains("key_sig"));

  DeliverCandidate(4);  // the peer has applied its offer: straight in
  Settle();
  EXPECT_EQ(events_.All().back(), "add:2:192.0.2.4");
  EXPECT_TRUE(
      log_.Has("address=192.0.2.4 port=5000 generation=4 attempt=2 ufrag_match=unknown "
               "outcome=added"));
}

TEST_F(BridgeTest, CandidatesWhileTheOfferIsAppliedWaitForIt) {
  auto entered = std::make_shared<Gate>();
  auto release = std::make_shared<Gate>();
  script_ = [&](FakePeer& p) {
    p.entered = entered;
    p.release = release;
  };
  DeliverOffer(SignedOffer());
  ASSERT_TRUE(entered->Wait());
  DeliverCandidate(1);
  DeliverCandidate(2);
  Sync(*link_, 2);
  EXPECT_EQ(log_.Count("[ICE] Buffered candidate (pc not ready yet)"), 2);
  release->Open();
  AwaitFrames("answer", 1);
  Settle();
  // Never handed to a peer without its remote description, and in order.
  EXPECT_EQ(events_.All(), (std::vector<std::string>{"create:1", "offer:1", "add:1:192.0.2.1",
                                                     "add:1:192.0.2.2"}));
}

TEST_F(BridgeTest, TheCandidateBufferHoldsAtMost64) {
  for (int i = 1; i <= 66; ++i) DeliverCandidate(i);
  Sync(*link_, 2);
  EXPECT_EQ(Access::BufferedICE(*client_), 64u);
  EXPECT_EQ(log_.Count("[ICE] candidate buffer full (64), dropped a candidate"), 2);
  DeliverOffer(SignedOffer());
  AwaitFrames("answer", 1);
  Settle();
  const auto events = events_.All();
  ASSERT_EQ(events.size(), 2u + 64u);
  EXPECT_EQ(events[2], "add:1:192.0.2.1");
  EXPECT_EQ(events.back(), "add:1:192.0.2.64");
}

TEST_F(BridgeTest, OffersAnswersAndRecoveryRunInOrderOnOneExecutor) {
  auto release = std::make_shared<Gate>();
  script_ = [&](FakePeer& p) {
    if (p.cfg.attempt_id == 1) p.release = release;
  };
  SDPPayload first = SignedOffer();
  DeliverOffer(first);
  SDPPayload answer{"s1", Description("answer", 0xAB), 4, "", ""};
  link_->DeliverText(Frame("answer", EncodePayload(answer)));
  DeliverOffer(SignedOffer());
  // The read thread went on while the first offer is held.
  Sync(*link_, 2);
  release->Open();
  AwaitFrames("answer", 2);
  Settle();
  EXPECT_EQ(events_.All(),
            (std::vector<std::string>{"create:1", "offer:1", "answer:1:" + answer.sdp, "close:1",
                                      "create:2", "offer:2"}));
  const auto p1 = PeerAt(0);
  const auto p2 = PeerAt(1);
  ASSERT_TRUE(p1 && p2);
  ASSERT_EQ(p1->threads.size(), 2u);
  EXPECT_EQ(p1->threads[0], p1->threads[1]);
  EXPECT_EQ(p2->threads[0], p1->threads[0]);
  EXPECT_EQ(factory_threads_[1], p1->threads[0]);
}

TEST_F(BridgeTest, ASecondOfferClosesTheFirstPeerBeforeMakingTheNext) {
  DeliverOffer(SignedOffer());
  AwaitFrames("answer", 1);
  DeliverOffer(SignedOffer());
  AwaitFrames("answer", 2);
  Settle();
  EXPECT_EQ(events_.All(),
            (std::vector<std::string>{"create:1", "offer:1", "close:1", "create:2", "offer:2"}));
  EXPECT_TRUE(log_.Has("Received WebRTC offer for attempt 2"));

  // Nothing of the first attempt goes out any more.
  const auto first = PeerAt(0);
  const std::size_t written = link_->Written().size();
  first->cfg.on_ice_candidate(Candidate(9));
  first->cfg.on_offer(Description("offer", 0x01));
  webrtc::diagnostics::MediaOutcome outcome;
  outcome.outcome = "direct";
  first->cfg.on_media_outcome(outcome);
  first->cfg.on_path_policy_applied(4, 1, "direct", 500);
  EXPECT_EQ(link_->Written().size(), written);
  // The current one still speaks.
  PeerAt(1)->cfg.on_ice_candidate(Candidate(9));
  EXPECT_EQ(FramesOf("ice_candidate").size(), 1u);
}

TEST_F(BridgeTest, OffersOutsideTheApprovalOrUnsignedMakeNoPeer) {
  const struct {
    const char* name;
    SDPPayload offer;
    std::string line;
  } kCases[] = {
      {"generation 0", SignedOffer(0), ""},  // the dispatcher's gate already refuses it
      {"another session", SignedOffer(4, "s2"), ""},
      {"no key_sig",
       [&] {
         auto p = SignedOffer();
         p.key_sig.clear();
         return p;
       }(),
       "[OPKEY] refusing offer for session s1 generation 4: offer carries no key_sig"},
      {"signed for another generation",
       [&] {
         auto p = SignedOffer();
         p.key_sig = SignedOffer(5).key_sig;
         return p;
       }(),
       "[OPKEY] refusing offer for session s1 generation 4: offer key_sig does not verify with "
       "the pinned operator key"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DeliverOffer(c.offer);
    Settle();
    if (!c.line.empty()) {
      EXPECT_TRUE(log_.Has(c.line));
    }
  }
  EXPECT_TRUE(log_.Has("Rejecting offer for session s1: no current local approval or generation"));
  EXPECT_TRUE(log_.Has("Rejecting offer for session s2: no current local approval or generation"));
  EXPECT_EQ(events_.All(), std::vector<std::string>{});
  EXPECT_EQ(FramesOf("answer").size(), 0u);

  // Without a pinned key nothing is accepted either.
  Access::PinKey(*client_, nullptr);
  DeliverOffer(SignedOffer());
  Settle();
  EXPECT_TRUE(
      log_.Has("[OPKEY] refusing offer for session s1 generation 4: no operator key "
               "pinned for this approval"));
  EXPECT_EQ(events_.All(), std::vector<std::string>{});
}

TEST_F(BridgeTest, AnswersMustCarryTheSignedOffersFingerprint) {
  DeliverOffer(SignedOffer(4, "s1", 0xAB));
  AwaitFrames("answer", 1);
  const std::string other = Description("answer", 0xCD);
  const std::string same = Description("answer", 0xAB);
  link_->DeliverText(Frame("answer", EncodePayload(SDPPayload{"s1", other, 4, "", ""})));
  Settle();
  EXPECT_TRUE(log_.Has("[OPKEY] refusing answer: fingerprint differs from the signed offer"));
  link_->DeliverText(Frame("answer", EncodePayload(SDPPayload{"s1", same, 4, "", ""})));
  Settle();
  EXPECT_EQ(events_.All(), (std::vector<std::string>{"create:1", "offer:1", "answer:1:" + same}));
  EXPECT_EQ(PeerAt(0)->cfg.pinned_remote_fingerprint, std::string(32, '\xAB'));
}

TEST_F(BridgeTest, CallbacksOfARevokedAttemptSendNothing) {
  DeliverOffer(SignedOffer());
  AwaitFrames("answer", 1);
  Settle();
  const auto peer = PeerAt(0);
  client_->Revoke();
  ASSERT_EQ(AwaitFrames("session_revoke", 1).size(), 1u);
  Settle();
  const std::size_t written = link_->Written().size();
  peer->cfg.on_offer(Description("offer", 0x01));
  peer->cfg.on_ice_candidate(Candidate(1));
  EXPECT_EQ(link_->Written().size(), written);
  EXPECT_EQ(FramesOf("offer").size(), 0u);
  EXPECT_EQ(FramesOf("ice_candidate").size(), 0u);
}

TEST_F(BridgeTest, CallbacksSendForTheirAttempt) {
  TURNCredentials turn;
  turn.urls = std::vector<std::string>{"turn:turn.example.com:3478?transport=udp"};
  turn.relay_usage_report = true;
  Access::SetTURN(*client_, turn);
  DeliverOffer(SignedOffer());
  AwaitFrames("answer", 1);
  const auto peer = PeerAt(0);
  ASSERT_TRUE(peer->cfg.on_relay_usage);

  peer->cfg.on_offer(R"({"type":"offer","sdp":"host"})");
  peer->cfg.on_media_outcome(webrtc::diagnostics::MediaOutcome{.generation = 99,
                                                               .outcome = "turn_udp",
                                                               .local_type = "relay",
                                                               .remote_type = "host",
                                                               .relay_protocol = "udp",
                                                               .elapsed_ms = -5,
                                                               .gathered_host = -1,
                                                               .gathered_srflx = 2,
                                                               .gathered_relay = -3});
  peer->cfg.on_path_policy_applied(99, 3, "relay", 800);
  peer->cfg.on_relay_usage(webrtc::icepolicy::RelayUsage{99, 10, 20, "udp"});

  const auto offer = PayloadOf(FramesOf("offer").at(0));
  EXPECT_EQ(offer,
            json::Parse(R"({"session_id":"s1","sdp":"{\"type\":\"offer\",\"sdp\":\"host\"}",)"
                        R"("generation":4})")
                .value());
  EXPECT_EQ(PayloadOf(FramesOf("media_outcome").at(0)),
            json::Parse(R"({"session_id":"s1","generation":4,"outcome":"turn_udp",)"
                        R"("local_type":"relay","remote_type":"host","relay_protocol":"udp",)"
                        R"("elapsed_ms":0,"gathered_host":0,"gathered_srflx":2,)"
                        R"("gathered_relay":0})")
                .value());
  EXPECT_EQ(PayloadOf(FramesOf("path_policy_applied").at(0)),
            json::Parse(R"({"session_id":"s1","generation":4,"version":3,"path":"relay",)"
                        R"("ceiling_kbps":800})")
                .value());
  EXPECT_TRUE(log_.Has("[PATHPOLICY] applied version=3 path=relay ceiling_kbps=800 generation=99"));
  EXPECT_EQ(PayloadOf(FramesOf("relay_usage_report").at(0)),
            json::Parse(R"({"session_id":"s1","generation":4,"bytes_sent":10,)"
                        R"("bytes_received":20,"relay_protocol":"udp"})")
                .value());
}

TEST_F(BridgeTest, ICEServersOnlyFromKeptTURNURLs) {
  const struct {
    const char* name;
    std::optional<TURNCredentials> turn;
    std::vector<webrtc::ICEServerConfig> want;
  } kCases[] = {
      {"no credentials", std::nullopt, {}},
      {"every URL dropped",
       TURNCredentials{std::vector<std::string>{"turn:10.0.0.1:3478", "stun:localhost:3478"}, "u",
                       "p", false},
       {}},
      {"some kept",
       TURNCredentials{std::vector<std::string>{"turn:10.0.0.1:3478",
                                                "turn:turn.example.com:3478?transport=udp"},
                       "u", "p", false},
       {webrtc::ICEServerConfig{{"turn:turn.example.com:3478?transport=udp"}, "u", "p"}}},
  };
  std::size_t n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Access::SetTURN(*client_, c.turn);
    DeliverOffer(SignedOffer());
    AwaitFrames("answer", ++n);
    const auto peer = PeerAt(n - 1);
    ASSERT_TRUE(peer);
    ASSERT_EQ(peer->cfg.ice_servers.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(peer->cfg.ice_servers[i].urls, c.want[i].urls);
      EXPECT_EQ(peer->cfg.ice_servers[i].username, c.want[i].username);
      EXPECT_EQ(peer->cfg.ice_servers[i].credential, c.want[i].credential);
    }
    // Relay usage is reported only when the service asks for it.
    EXPECT_FALSE(peer->cfg.on_relay_usage);
  }
}

TEST_F(BridgeTest, ThePeerIsBuiltForItsAttempt) {
  DeliverOffer(SignedOffer());
  AwaitFrames("answer", 1);
  const auto& cfg = PeerAt(0)->cfg;
  EXPECT_EQ(cfg.attempt_id, 1u);
  EXPECT_EQ(cfg.media_generation, 4u);
  EXPECT_EQ(cfg.pq.session_id, "s1");
  EXPECT_EQ(cfg.pq.generation, 4u);
  EXPECT_EQ(cfg.pq.operator_key, operator_.public_key());
  ASSERT_NE(cfg.pq.signer, nullptr);
  EXPECT_FALSE(cfg.disable_control);
  EXPECT_EQ(cfg.h264_policy, Access::H264Policy(*client_));
  EXPECT_FALSE(cfg.capture_sources_v1);
  EXPECT_EQ(cfg.desktop_backend, nullptr);
  EXPECT_EQ(cfg.capture_source, "service");
  EXPECT_FALSE(cfg.path_policy.has_value());
}

TEST_F(BridgeTest, FailuresToBuildOrApplyLeaveNoPeer) {
  factory_error_ = Error::New("webrtc: no PQ config");
  DeliverOffer(SignedOffer());
  Settle();
  EXPECT_TRUE(log_.Has("Failed to create peer connection: webrtc: no PQ config"));
  DeliverCandidate(1);
  Settle();
  EXPECT_EQ(Access::BufferedICE(*client_), 1u);

  factory_error_.reset();
  script_ = [](FakePeer& p) { p.offer_answer = Fail(Error::New("sdp: bad offer")); };
  DeliverOffer(SignedOffer());
  Settle();
  EXPECT_TRUE(log_.Has("Failed to handle offer: sdp: bad offer"));
  EXPECT_EQ(events_.All(),
            (std::vector<std::string>{"create:1", "create:2", "offer:2", "close:2"}));
  EXPECT_EQ(FramesOf("answer").size(), 0u);
  // The candidate waits for the next peer.
  EXPECT_EQ(Access::BufferedICE(*client_), 1u);
}

TEST_F(BridgeTest, AFatalErrorWithAResumeProofRecovers) {
  DeliverOffer(SignedOffer());
  AwaitFrames("answer", 1);
  const auto peer = PeerAt(0);
  peer->cfg.on_fatal_error(Error::New("dtls: handshake failed"));
  peer->cfg.on_fatal_error(Error::New("dtls: handshake failed"));
  Settle();
  Settle();
  EXPECT_TRUE(
      log_.Has("WebRTC fatal error: dtls: handshake failed, entering bounded media recovery"));
  const auto resumes = FramesOf("agent_resume");
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_EQ(PayloadOf(resumes[0])["proof"], "proof-1");
  EXPECT_EQ(PayloadOf(resumes[0])["generation"], 4);
  auto s = LastState("recovering", "media_failed");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->session_id, "s1");
  ASSERT_TRUE(s->expires_at.has_value());
  EXPECT_EQ(*s->expires_at, clock_.Now() + 60s);
  EXPECT_TRUE(Access::Suspended(*client_));
  EXPECT_EQ(events_.All().back(), "close:1");
}

TEST_F(BridgeTest, AFatalErrorWithoutAResumeProofEnds) {
  Access::SetProof(*client_, "");
  DeliverOffer(SignedOffer());
  AwaitFrames("answer", 1);
  PeerAt(0)->cfg.on_fatal_error(Error::New("ice: failed"));
  Settle();
  auto s = LastState("ended", "media_failed");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->session_id, "");
  EXPECT_EQ(Access::SessionID(*client_), "");
  EXPECT_EQ(FramesOf("agent_resume").size(), 0u);
  EXPECT_EQ(events_.All().back(), "close:1");
}

TEST_F(BridgeTest, PathPolicyVersionsOnlyMoveForward) {
  DeliverOffer(SignedOffer());
  AwaitFrames("answer", 1);
  for (int v : {3, 2, 3}) {
    link_->DeliverText(
        Frame("path_policy",
              Sprintf(R"({"session_id":"s1","path_policy":{"version":%d,"relay_kbps":%d}})", v,
                      v * 100)));
  }
  link_->DeliverText(
      Frame("path_policy", R"({"session_id":"s1","path_policy":{"version":0,"relay_kbps":1}})"));
  link_->DeliverText(
      Frame("path_policy", R"({"session_id":"s9","path_policy":{"version":7,"relay_kbps":1}})"));
  Settle();
  EXPECT_EQ(events_.All(), (std::vector<std::string>{"create:1", "offer:1", "path_policy:1:v3",
                                                     "path_policy:1:v3"}));
  EXPECT_TRUE(log_.Has("[PATHPOLICY] older version=2 ignored (held 3)"));
  EXPECT_TRUE(log_.Has("[PATHPOLICY] path_policy without version ignored"));
  EXPECT_TRUE(log_.Has("[PATHPOLICY] path_policy for another session ignored"));
  EXPECT_EQ(Access::HeldPathPolicy(*client_)->relay_kbps, 300);
}

TEST_F(BridgeTest, APeerPublishedAfterThePolicyMovedCatchesUp) {
  link_->DeliverText(
      Frame("path_policy", R"({"session_id":"s1","path_policy":{"version":1,"relay_kbps":100}})"));
  factory_entered_ = std::make_shared<Gate>();
  factory_release_ = std::make_shared<Gate>();
  DeliverOffer(SignedOffer());
  ASSERT_TRUE(factory_entered_->Wait());
  link_->DeliverText(
      Frame("path_policy", R"({"session_id":"s1","path_policy":{"version":2,"relay_kbps":200}})"));
  Sync(*link_, 2);
  factory_release_->Open();
  AwaitFrames("answer", 1);
  ASSERT_TRUE(PeerAt(0)->cfg.path_policy.has_value());
  EXPECT_EQ(PeerAt(0)->cfg.path_policy->version, 1u);
  EXPECT_EQ(events_.All(), (std::vector<std::string>{"create:1", "path_policy:1:v2", "offer:1"}));
  EXPECT_TRUE(log_.Has("[PATHPOLICY] new peer catches up to version=2"));
}

TEST_F(BridgeTest, AConfirmationResendsThePendingHostOffer) {
  DeliverOffer(SignedOffer());
  AwaitFrames("answer", 1);
  PeerAt(0)->pending_offer = std::string(R"({"type":"offer","sdp":"again"})");
  link_->DeliverText(Frame("session_connected",
                           R"({"session_id":"s1","request_id":"req-1","admin_id":"admin-1",)"
                           R"("generation":4,"resume_proof":"proof-1"})"));
  auto offers = AwaitFrames("offer", 1);
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_TRUE(log_.Has("Resending pending local offer"));
  EXPECT_EQ(PayloadOf(offers[0]),
            json::Parse(R"({"session_id":"s1","sdp":"{\"type\":\"offer\",\"sdp\":\"again\"}",)"
                        R"("generation":4})")
                .value());
}

}  // namespace
}  // namespace qv::signaling
