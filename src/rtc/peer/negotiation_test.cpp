// The negotiation core between two cores of our own, with no transport: what
// each description asks of ICE, which mids exist, and negotiation-needed.
#include "rtc/peer/negotiation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "rtc/peer/random.h"

namespace qv::rtc::peer {
namespace {

CodecParameters Vp8() {
  CodecParameters row;
  row.mime_type = "video/VP8";
  row.clock_rate = 90000;
  row.payload_type = 96;
  return row;
}

std::string Fingerprint(const std::string& byte) {
  std::string out = byte;
  for (int i = 1; i < 32; ++i) out += ":" + byte;
  return out;
}

// One side: a core whose transceivers are the stack's own (without a plane).
struct Side {
  explicit Side(std::string name)
      : core(
            Negotiation::Identity{.session_id = "1",
                                  .cname = name,
                                  .fingerprint = Fingerprint(name == "a" ? "AA" : "BB"),
                                  .credentials = {name + "uf0", name + "pw0pw0pw0pw0pw0pw0pw0"}},
            [](MediaKind kind, TransceiverInit init) {
              static uint32_t ssrc = 100;
              ++ssrc;
              return std::make_shared<Transceiver>(
                  kind, std::move(init), ssrc, "t", std::vector{Vp8()}, [] {},
                  std::make_shared<RtpSender>(kind, ssrc, nullptr));
            },
            [this] {
              ++generation;
              return ice::Credentials{
                  name_ + "uf" + std::to_string(generation),
                  name_ + "pw" + std::string(20, 'x') + std::to_string(generation)};
            }),
        name_(std::move(name)) {}

  Negotiation core;
  std::string name_;
  int generation = 0;
};

std::string Ufrag(const Description& d) {
  auto parsed = sdp::Parse(d.sdp);
  EXPECT_TRUE(parsed.has_value());
  for (const auto& section : parsed->media) {
    if (section.port == 0) continue;
    auto ice = sdp::IceParametersFor(*parsed, section);
    if (ice.ufrag) return std::string(*ice.ufrag);
  }
  return "";
}

// a offers, b answers; returns the steps of b's SetLocal(answer) and a's
// SetRemote(answer).
std::pair<NegotiationStep, NegotiationStep> Negotiate(Side& a, Side& b, OfferOptions options = {}) {
  auto offer = a.core.CreateOffer(options);
  EXPECT_TRUE(offer.has_value()) << offer.error().Text();
  auto set_local = a.core.SetLocal(*offer);
  EXPECT_TRUE(set_local.has_value()) << set_local.error().Text();
  EXPECT_TRUE(b.core.SetRemote(*offer).has_value());
  auto answer = b.core.CreateAnswer(std::nullopt);
  EXPECT_TRUE(answer.has_value()) << answer.error().Text();
  auto b_step = b.core.SetLocal(*answer);
  auto a_step = a.core.SetRemote(*answer);
  EXPECT_TRUE(b_step.has_value() && a_step.has_value());
  return {*b_step, *a_step};
}

TEST(NegotiationTest, FirstNegotiationHandsOverCredentialsAndTransports) {
  Side a("a"), b("b");
  a.core.AddTransceiver(MediaKind::kVideo,
                        {.direction = sdp::Direction::kSendOnly, .stream_ids = {}});
  auto offer = a.core.CreateOffer({});
  ASSERT_TRUE(offer);
  auto a_local = a.core.SetLocal(*offer);
  ASSERT_TRUE(a_local);
  EXPECT_TRUE(a_local->start_gathering);
  EXPECT_FALSE(a_local->ice.remote.has_value());
  auto b_remote = b.core.SetRemote(*offer);
  ASSERT_TRUE(b_remote);
  ASSERT_TRUE(b_remote->ice.remote.has_value());
  EXPECT_EQ(b_remote->ice.remote->ufrag, "auf0");
  EXPECT_FALSE(b_remote->ice.restart_with.has_value());
  // b made a receive-only transceiver for the offered video section.
  ASSERT_EQ(b.core.transceivers().size(), 1u);
  EXPECT_EQ(b.core.transceivers()[0]->mid(), "0");
  auto answer = b.core.CreateAnswer(std::nullopt);
  ASSERT_TRUE(answer);
  auto b_local = b.core.SetLocal(*answer);
  ASSERT_TRUE(b_local);
  EXPECT_TRUE(b_local->transports.has_value());
  auto a_remote = a.core.SetRemote(*answer);
  ASSERT_TRUE(a_remote);
  EXPECT_TRUE(a_remote->transports.has_value());
  EXPECT_EQ(a_remote->ice.remote->ufrag, "buf0");
  ASSERT_EQ(a_remote->senders.size(), 1u);
  EXPECT_TRUE(a_remote->senders[0].second.sending);
  EXPECT_FALSE(a.core.NeedsNegotiation());
}

TEST(NegotiationTest, IceRestartsTakeEffectWithTheAnswerThatSettlesThem) {
  const struct {
    const char* name;
    bool host_offers;  // else the remote offers the restart
  } kCases[] = {{"the host offers the restart", true}, {"the remote offers the restart", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Side a("a"), b("b");
    Negotiate(a, b);
    Side& offerer = c.host_offers ? a : b;
    Side& answerer = c.host_offers ? b : a;

    auto offer = offerer.core.CreateOffer({.ice_restart = true});
    ASSERT_TRUE(offer);
    const std::string offered_ufrag = Ufrag(*offer);
    EXPECT_NE(offered_ufrag, offerer.core.local_credentials().ufrag);
    auto set = offerer.core.SetLocal(*offer);
    ASSERT_TRUE(set);
    EXPECT_FALSE(set->ice.restart_with.has_value()) << "nothing restarts before the answer";
    auto remote = answerer.core.SetRemote(*offer);
    ASSERT_TRUE(remote);
    EXPECT_FALSE(remote->ice.restart_with.has_value());
    EXPECT_FALSE(remote->ice.remote.has_value());
    // A candidate of the new generation waits for the answer.
    auto routed = answerer.core.RouteRemoteCandidate(
        {.candidate = "candidate:1 1 udp 1 198.18.0.1 5000 typ host",
         .sdp_mid = "0",
         .sdp_mline_index = 0,
         .username_fragment = offered_ufrag});
    ASSERT_TRUE(routed);
    EXPECT_FALSE(routed->has_value());

    auto answer = answerer.core.CreateAnswer(std::nullopt);
    ASSERT_TRUE(answer);
    const std::string answered_ufrag = Ufrag(*answer);
    auto answered = answerer.core.SetLocal(*answer);
    ASSERT_TRUE(answered);
    ASSERT_TRUE(answered->ice.restart_with.has_value());
    EXPECT_EQ(answered->ice.restart_with->ufrag, answered_ufrag);
    EXPECT_FALSE(answered->ice.restart_controlling) << "the answerer of a restart is controlled";
    ASSERT_TRUE(answered->ice.remote.has_value());
    EXPECT_EQ(answered->ice.remote->ufrag, offered_ufrag);
    ASSERT_EQ(answered->ice.candidates.size(), 1u);
    EXPECT_EQ(answerer.core.local_credentials().ufrag, answered_ufrag);

    auto settled = offerer.core.SetRemote(*answer);
    ASSERT_TRUE(settled);
    ASSERT_TRUE(settled->ice.restart_with.has_value());
    EXPECT_EQ(settled->ice.restart_with->ufrag, offered_ufrag);
    EXPECT_TRUE(settled->ice.restart_controlling) << "the offerer of a restart controls it";
    EXPECT_EQ(settled->ice.remote->ufrag, answered_ufrag);
    EXPECT_EQ(offerer.core.local_credentials().ufrag, offered_ufrag);
  }
}

TEST(NegotiationTest, RollbackUndoesWhatTheOfferBegan) {
  Side a("a"), b("b");
  Negotiate(a, b);
  const std::string ufrag_before = a.core.local_credentials().ufrag;

  // The host's own offer: an ICE restart and a new transceiver.
  auto added = a.core.AddTransceiver(MediaKind::kVideo, {});
  auto offer = a.core.CreateOffer({.ice_restart = true});
  ASSERT_TRUE(offer);
  ASSERT_TRUE(added->mid().has_value());
  ASSERT_TRUE(a.core.SetLocal(*offer));
  // Glare: the viewer's offer arrives, the host rolls back.
  auto rolled = a.core.SetLocal({jsep::SdpType::kRollback, ""});
  ASSERT_TRUE(rolled);
  EXPECT_EQ(rolled->state, jsep::SignalingState::kStable);
  EXPECT_FALSE(rolled->ice.restart_with.has_value());
  EXPECT_FALSE(added->mid().has_value()) << "the mid the rolled-back offer gave is gone";
  EXPECT_EQ(a.core.local_credentials().ufrag, ufrag_before);
  // The next offer without a restart keeps the credentials in use.
  auto again = a.core.CreateOffer({});
  ASSERT_TRUE(again);
  EXPECT_EQ(Ufrag(*again), ufrag_before);

  // A remote offer with a restart and new sections, rolled back: the video
  // section takes the host's waiting transceiver, the audio one gets a new.
  b.core.AddTransceiver(MediaKind::kVideo,
                        {.direction = sdp::Direction::kSendOnly, .stream_ids = {}});
  b.core.AddTransceiver(MediaKind::kAudio,
                        {.direction = sdp::Direction::kSendOnly, .stream_ids = {}});
  auto remote_offer = b.core.CreateOffer({.ice_restart = true});
  ASSERT_TRUE(remote_offer);
  ASSERT_TRUE(b.core.SetLocal(*remote_offer));
  const size_t before = a.core.transceivers().size();
  ASSERT_TRUE(a.core.SetRemote(*remote_offer));
  EXPECT_EQ(a.core.transceivers().size(), before + 1);
  EXPECT_EQ(added->mid(), b.core.transceivers()[0]->mid());
  auto routed =
      a.core.RouteRemoteCandidate({.candidate = "candidate:1 1 udp 1 198.18.0.2 5000 typ host",
                                   .sdp_mid = "0",
                                   .sdp_mline_index = 0,
                                   .username_fragment = Ufrag(*remote_offer)});
  ASSERT_TRUE(routed);
  auto back = a.core.SetRemote({jsep::SdpType::kRollback, ""});
  ASSERT_TRUE(back);
  EXPECT_EQ(a.core.transceivers().size(), before) << "the transceiver the offer made is gone";
  EXPECT_FALSE(added->mid().has_value());
  EXPECT_FALSE(back->ice.restart_with.has_value());
  EXPECT_EQ(a.core.local_credentials().ufrag, ufrag_before);
  // The remote rolls its offer back too; its next offer, without a restart,
  // asks nothing of ICE.
  ASSERT_TRUE(b.core.SetLocal({jsep::SdpType::kRollback, ""}));
  auto plain = b.core.CreateOffer({});
  ASSERT_TRUE(plain);
  auto step = a.core.SetRemote(*plain);
  ASSERT_TRUE(step);
  EXPECT_FALSE(step->ice.remote.has_value());
  auto answer = a.core.CreateAnswer(std::nullopt);
  ASSERT_TRUE(answer);
  EXPECT_EQ(Ufrag(*answer), ufrag_before);
  auto settled = a.core.SetLocal(*answer);
  ASSERT_TRUE(settled);
  EXPECT_FALSE(settled->ice.restart_with.has_value());
}

TEST(NegotiationTest, NegotiationNeededWhileNotStableIsRaisedOnReturnToStable) {
  const struct {
    const char* name;
    bool change_settled_meanwhile;  // the pending negotiation already covers it
    bool want_raise;
  } kCases[] = {{"still needed", false, true}, {"covered by the negotiation", true, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Side a("a"), b("b");
    Negotiate(a, b);
    auto offer = b.core.CreateOffer({});
    ASSERT_TRUE(offer);
    ASSERT_TRUE(a.core.SetRemote(*offer));
    // A change while in have-remote-offer.
    auto t = a.core.AddTransceiver(MediaKind::kVideo, {});
    if (c.change_settled_meanwhile) t->Stop();
    EXPECT_FALSE(a.core.RequestNegotiation()) << "not stable: remembered";
    auto answer = a.core.CreateAnswer(std::nullopt);
    ASSERT_TRUE(answer);
    auto step = a.core.SetLocal(*answer);
    ASSERT_TRUE(step);
    EXPECT_EQ(step->raise_negotiation_needed, c.want_raise);
    EXPECT_TRUE(a.core.RequestNegotiation()) << "stable: raised at once";
  }
}

TEST(NegotiationTest, NeedsNegotiationFollowsTheTransceivers) {
  Side a("a"), b("b");
  auto t = a.core.AddTransceiver(MediaKind::kVideo,
                                 {.direction = sdp::Direction::kSendOnly, .stream_ids = {}});
  EXPECT_TRUE(a.core.NeedsNegotiation()) << "nothing negotiated";
  Negotiate(a, b);
  EXPECT_FALSE(a.core.NeedsNegotiation());
  t->SetDirection(sdp::Direction::kInactive);
  EXPECT_TRUE(a.core.NeedsNegotiation()) << "direction changed";
  Negotiate(a, b);
  EXPECT_FALSE(a.core.NeedsNegotiation());
  t->Stop();
  EXPECT_TRUE(a.core.NeedsNegotiation()) << "stopped but still accepted";
  Negotiate(a, b);
  EXPECT_FALSE(a.core.NeedsNegotiation());
  a.core.AddTransceiver(MediaKind::kAudio, {});
  EXPECT_TRUE(a.core.NeedsNegotiation()) << "a transceiver without a mid";
}

// The viewer's first offer names the transport-wide sequence 4; sections the
// host adds later to the same bundle must say 4 too, or the viewer reads
// another extension's bytes as the sequence.
TEST(NegotiationTest, HostOffersKeepTheViewersExtensionIds) {
  std::ifstream in(
      std::string(QV_SOURCE_DIR) + "/src/rtc/sdp/testdata/chromium_video_recvonly_offer.sdp",
      std::ios::binary);
  ASSERT_TRUE(in);
  std::stringstream viewer_offer;
  viewer_offer << in.rdbuf();
  Side host("b");
  ASSERT_TRUE(host.core.SetRemote({jsep::SdpType::kOffer, viewer_offer.str()}).has_value());
  auto answer = host.core.CreateAnswer(std::nullopt);
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  ASSERT_TRUE(host.core.SetLocal(*answer).has_value());

  host.core.AddTransceiver(MediaKind::kVideo,
                           {.direction = sdp::Direction::kSendOnly, .stream_ids = {"screen"}});
  host.core.AddTransceiver(MediaKind::kVideo,
                           {.direction = sdp::Direction::kSendOnly, .stream_ids = {"screen"}});
  auto offer = host.core.CreateOffer({});
  ASSERT_TRUE(offer.has_value()) << offer.error().Text();
  auto parsed = sdp::Parse(offer->sdp);
  ASSERT_TRUE(parsed.has_value());
  int video_sections = 0;
  for (const auto& section : parsed->media) {
    if (section.media != "video" || section.port == 0) continue;
    ++video_sections;
    SCOPED_TRACE(std::string(section.Mid().value_or("")));
    auto rows = section.Extmaps();
    ASSERT_TRUE(rows.has_value());
    std::vector<std::pair<std::string, uint16_t>> got;
    for (const auto& row : *rows) got.emplace_back(row.uri, row.id);
    const std::vector<std::pair<std::string, uint16_t>> want = {
        {"http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01", 4},
        {"urn:ietf:params:rtp-hdrext:sdes:mid", 9}};
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(video_sections, 3) << "the viewer's section and the two added";
}

}  // namespace
}  // namespace qv::rtc::peer
