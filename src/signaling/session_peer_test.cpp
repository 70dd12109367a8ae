#include "signaling/session_peer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "rtc/peer/fake_peer.h"

namespace qv::signaling {
namespace {

const char kPeerFp[] =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:"
    "89";

session::ScreenOptions Screen(int fps, std::int64_t bitrate,
                              std::optional<video::FrameSize> negotiate_only = std::nullopt) {
  session::ScreenOptions s;
  s.fps = fps;
  s.bitrate = bitrate;
  s.negotiate_only = negotiate_only;
  return s;
}

PeerConfig BaseConfig() {
  PeerConfig c;
  c.attempt_id = 7;
  c.media_generation = 3;
  c.session_id = "s";
  c.pq = webrtc::PQConfig{
      .session_id = "s", .generation = 3, .operator_key = nullptr, .signer = nullptr};
  c.pinned_remote_fingerprint = std::string(32, 'f');
  c.ice_servers = {
      webrtc::ICEServerConfig{.urls = {"turn:t.example:3478"}, .username = "u", .credential = "p"}};
  c.capture_source = "session";
  return c;
}

// What an attempt's configuration becomes in the session: the attempt's
// settings as they are, the screen and its quality from the process, and
// the approval's services handed through.
TEST(SessionSetupForTest, MapsTheAttemptOntoTheSession) {
  const struct {
    const char* name;
    std::optional<session::ScreenOptions> screen;
    bool disable_control;
    bool audio;
    bool want_monitors;
    std::optional<std::int64_t> want_quality_bitrate;
  } kCases[] = {
      {"no screen", std::nullopt, false, false, false, std::nullopt},
      {"a captured screen at its size's rate", Screen(20, 0), false, false, true, 1500000},
      {"a captured screen at a set rate", Screen(30, 800000), true, true, true, 800000},
      {"negotiation only", Screen(30, 0, video::FrameSize{640, 480}), false, false, false,
       std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PeerConfig config = BaseConfig();
    config.disable_control = c.disable_control;
    config.audio_granted = c.audio;
    SessionPeerEnv env;
    env.input_display = ":7";
    env.screen = c.screen;
    env.media_registry = std::make_shared<webrtc::mediaregistry::ProcessMediaRegistry>();
    const SessionSetup s = SessionSetupFor(config, env);
    const session::Options& o = s.options;
    EXPECT_EQ(o.media_generation, 3u);
    EXPECT_EQ(o.attempt_id, 7u);
    EXPECT_EQ(o.pq.session_id, "s");
    EXPECT_EQ(o.pq.generation, 3u);
    EXPECT_EQ(o.pinned_remote_fingerprint, std::string(32, 'f'));
    ASSERT_EQ(o.ice_servers.size(), 1u);
    EXPECT_EQ(o.ice_servers[0].username, "u");
    EXPECT_EQ(o.capture_source, "session");
    EXPECT_EQ(o.disable_control, c.disable_control);
    EXPECT_EQ(o.audio.granted, c.audio);
    EXPECT_EQ(o.audio.host, nullptr);
    EXPECT_EQ(o.input_display, std::optional<std::string>(":7"));
    EXPECT_EQ(o.media_registry, env.media_registry);
    EXPECT_EQ(o.screen.has_value(), c.screen.has_value());
    EXPECT_EQ(o.monitors, c.want_monitors);
    ASSERT_EQ(o.quality.has_value(), c.want_quality_bitrate.has_value());
    if (o.quality) {
      EXPECT_EQ(o.quality->bitrate, *c.want_quality_bitrate);
      EXPECT_EQ(o.quality->fps, c.screen->fps);
    }
    // The session makes none of the approval's services itself.
    EXPECT_FALSE(o.clipboard);
    EXPECT_FALSE(o.files.has_value());
    EXPECT_FALSE(o.commands.has_value());
  }
}

// Every callback of the session reaches the attempt's own.
TEST(SessionSetupForTest, CallbacksReachTheAttempt) {
  std::vector<std::string> got;
  PeerConfig config = BaseConfig();
  config.on_ice_candidate = [&](std::string c) { got.push_back("candidate " + c); };
  config.on_offer = [&](std::string o) { got.push_back("offer " + o); };
  config.on_connection_state_change = [&](std::string s) { got.push_back("state " + s); };
  config.on_fatal_error = [&](Error e) { got.push_back("fatal " + e.Text()); };
  config.on_network_hint = [&](bool lan) { got.push_back(lan ? "hint lan" : "hint none"); };
  config.on_media_outcome = [&](const webrtc::diagnostics::MediaOutcome& m) {
    got.push_back("outcome " + m.outcome);
  };
  config.join_guard = [] { return true; };
  const SessionSetup s = SessionSetupFor(config, SessionPeerEnv{});
  s.callbacks.on_ice_candidate("c1");
  s.callbacks.on_offer("o1");
  s.callbacks.on_connection_state_change("connected");
  s.callbacks.on_fatal_error(Error::New("boom"));
  s.callbacks.on_network_hint(true);
  webrtc::diagnostics::MediaOutcome outcome;
  outcome.outcome = "direct";
  s.callbacks.on_media_outcome(outcome);
  EXPECT_EQ(got, (std::vector<std::string>{"candidate c1", "offer o1", "state connected",
                                           "fatal boom", "hint lan", "outcome direct"}));
  ASSERT_TRUE(s.options.join_guard);
  EXPECT_TRUE(s.options.join_guard());
}

// The factory's peer over a stack peer of the test's: it answers the
// viewer's offer through the session's media peer, and once closed (from
// two threads at once) it answers every call as closed.
TEST(SessionPeerFactoryTest, PeerAnswersUntilClosed) {
  SessionPeerEnv env;
  env.screen.reset();
  env.input_display.reset();
  env.make_surface =
      [](webrtc::RTCStack&,
         rtc::peer::Callbacks callbacks) -> Result<std::unique_ptr<rtc::peer::PeerSurface>> {
    auto p = std::make_unique<rtc::peer::FakePeer>(std::move(callbacks), rtc::peer::MediaEngine{});
    p->SetAnswerSdp("v=0\r\na=fingerprint:sha-256 " + std::string(kPeerFp) + "\r\n");
    return std::unique_ptr<rtc::peer::PeerSurface>(std::move(p));
  };
  PeerConfig config = BaseConfig();
  config.pinned_remote_fingerprint.clear();
  auto made = NewSessionPeerFactory(env)(config);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  std::shared_ptr<Peer> peer = *made;

  const std::string sdp =
      std::string("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n") +
      "a=fingerprint:sha-256 " + kPeerFp + "\r\n" +
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
      "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=setup:actpass\r\n"
      "a=sctp-port:5000\r\n";
  json::Value offer = json::Value::object();
  offer["type"] = "offer";
  offer["sdp"] = sdp;
  auto answer = peer->HandleOffer(json::Write(offer));
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_NE(answer->find("\"answer\""), std::string::npos) << *answer;
  EXPECT_TRUE(peer->SetPathPolicy(webrtc::icepolicy::PathPolicy{}));

  std::thread other([&] { peer->Close(); });
  peer->Close();
  other.join();
  EXPECT_FALSE(peer->HandleOffer(json::Write(offer)).has_value());
  EXPECT_FALSE(peer->AddICECandidate("{}").has_value());
  auto pending = peer->GetPendingLocalOffer();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(*pending, "");
  EXPECT_FALSE(peer->SetPathPolicy(webrtc::icepolicy::PathPolicy{}));
  peer->TriggerIceRestart("after close");  // nothing to restart; must not crash
}

// A configuration the media peer refuses makes no peer.
TEST(SessionPeerFactoryTest, RefusedConfigurationMakesNoPeer) {
  SessionPeerEnv env;
  env.screen.reset();
  env.input_display.reset();
  PeerConfig config = BaseConfig();
  config.media_generation = 0;
  auto made = NewSessionPeerFactory(env)(config);
  ASSERT_FALSE(made.has_value());
  EXPECT_NE(made.error().Text().find("zero media generation"), std::string::npos)
      << made.error().Text();
}

}  // namespace
}  // namespace qv::signaling
