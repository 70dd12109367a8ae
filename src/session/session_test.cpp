#include "session/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "channels/fake_data_channel.h"
#include "core/json.h"
#include "core/scoped_temp_dir.h"
#include "platform/capture/testing/xvfb_rig.h"
#include "platform/clipboard/fake_pasteboard.h"
#include "rtc/peer/fake_peer.h"
#include "services/clipboard/watcher.h"
#include "services/commandexec/host.h"
#include "services/filetransfer/host.h"
#include "testing/log_capture.h"
#include "testing/wait_until.h"
#include "video/h264/capability.h"
#include "webrtc/codec/h264_guard.h"
#include "webrtc/codec/testing_encoders.h"
#include "webrtc/stack_config.h"
#include "webrtc/stream/diagnostic_ids.h"

namespace qv::session {
namespace {

using ::testing::HasSubstr;

const char kFp[] =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:"
    "89";

// The viewer's offer: data channels and one VP8 video row (none: no video
// section at all).
std::string Offer(bool video = true) {
  std::string sdp =
      std::string("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n") +
      "a=fingerprint:sha-256 " + kFp + "\r\n" +
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
      "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=setup:actpass\r\n"
      "a=sctp-port:5000\r\na=max-message-size:262144\r\n";
  if (video) {
    sdp +=
        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=recvonly\r\n"
        "a=rtpmap:96 VP8/90000\r\n";
  }
  json::Value v = json::Value::object();
  v["type"] = "offer";
  v["sdp"] = sdp;
  return json::Write(v);
}

std::string Message(json::Value v) { return json::Write(v); }

// The whole assembly of one attempt (screen, monitors, quality, input) on
// two RandR monitors of an Xvfb server, with the fake stack peer under the
// real media peer: control messages go in where the gate hands them over
// and come out on the reliable channel.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = xvfb::XvfbServer::Start(1280, 480);
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    xvfb_ = std::move(*server);
    ASSERT_TRUE(
        xvfb_
            ->SetMonitors(
                {{.name = "QV-LEFT", .x = 0, .y = 0, .width = 640, .height = 480, .primary = true},
                 {.name = "QV-RIGHT",
                  .x = 640,
                  .y = 0,
                  .width = 640,
                  .height = 480,
                  .primary = false}})
            .has_value());
    ::setenv("DISPLAY", xvfb_->display_name().c_str(), 1);
  }

  std::unique_ptr<Session> Start() {
    Options o;
    o.media_generation = 1;
    o.pq = webrtc::PQConfig{
        .session_id = "s", .generation = 1, .operator_key = nullptr, .signer = nullptr};
    o.screen.emplace();
    o.screen->fps = 10;
    o.monitors = true;
    o.quality = webrtc::QualitySettings{1000000, 10, 1.0};
    o.input_display = xvfb_->display_name();
    Callbacks cb;
    cb.on_offer = [this](std::string offer) {
      std::lock_guard lock(mu_);
      offers_.push_back(std::move(offer));
    };
    auto s = Session::New(std::move(o), std::move(cb));
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    if (!s) return nullptr;
    webrtc::PeerEnv env;
    env.make_surface =
        [this](webrtc::RTCStack&,
               rtc::peer::Callbacks callbacks) -> Result<std::unique_ptr<rtc::peer::PeerSurface>> {
      rtc::peer::MediaEngine engine;
      if (auto ok = webrtc::RegisterCodecsWithHighProfile(engine); !ok) return Fail(ok.error());
      auto p = std::make_unique<rtc::peer::FakePeer>(std::move(callbacks), std::move(engine));
      // The stack makes the video transceiver from the offer; the fake
      // has it from the start.
      auto t = p->AddTransceiver(rtc::peer::MediaKind::kVideo,
                                 rtc::peer::TransceiverInit{rtc::sdp::Direction::kSendOnly, {}});
      if (!t) return Fail(t.error());
      p->SetAnswerSdp("v=0\r\na=fingerprint:sha-256 " + std::string(kFp) + "\r\n");
      p->SetOfferSdp("v=0\r\na=fingerprint:sha-256 " + std::string(kFp) + "\r\n");
      fake_ = p.get();
      return std::unique_ptr<rtc::peer::PeerSurface>(std::move(p));
    };
    if (auto ok = (*s)->Start(std::move(env)); !ok) {
      ADD_FAILURE() << ok.error().Text();
      return nullptr;
    }
    return std::move(*s);
  }

  // The types the host sent on `ch`, in order.
  static std::vector<std::string> Types(const webrtc::testing::FakeDataChannel& ch) {
    std::vector<std::string> types;
    for (const auto& m : ch.sent()) {
      auto v = json::Parse(m.bytes);
      if (v && v->is_object() && v->contains("type")) types.push_back((*v)["type"]);
    }
    return types;
  }
  static bool Sent(const webrtc::testing::FakeDataChannel& ch, const std::string& type) {
    const auto t = Types(ch);
    return std::find(t.begin(), t.end(), type) != t.end();
  }

  test::LogCapture logs_;
  std::unique_ptr<xvfb::XvfbServer> xvfb_;
  rtc::peer::FakePeer* fake_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> offers_;
};

TEST_F(SessionTest, EachControlMessageReachesItsOwner) {
  auto session = Start();
  ASSERT_NE(session, nullptr);
  webrtc::PeerConnection& peer = *session->peer();
  auto answer = peer.HandleOffer(Offer());
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  ASSERT_NE(session->screen()->stream()->encoder(), nullptr) << "the offer installed an encoder";
  fake_->RaiseConnectionState(rtc::peer::PeerState::kConnected);

  auto ch = std::make_shared<webrtc::testing::FakeDataChannel>("control_reliable");
  peer.dispatch().AcceptDataChannel(ch);
  // The opening: the monitors' list from the monitor service, and the
  // quality status in every mode (the viewer's mode is manual here).
  ASSERT_TRUE(test::WaitUntil([&] { return Sent(*ch, "quality_status"); }))
      << ::testing::PrintToString(Types(*ch));
  EXPECT_TRUE(Sent(*ch, "monitors_list"));

  const auto deliver = [&](json::Value m) { ch->Deliver(true, Message(std::move(m))); };

  // "request_keyframe": the primary stream, through the peer's limiter.
  const auto keyframes = session->screen()->stream()->counters().keyframe_requests.load();
  deliver({{"type", "request_keyframe"}});
  EXPECT_TRUE(test::WaitUntil([&] {
    return session->screen()->stream()->counters().keyframe_requests.load() > keyframes ||
           logs_.Has("[KEYFRAME]");
  })) << logs_.Text();
  EXPECT_FALSE(logs_.Has("service not available: request_keyframe"));

  // "ice_restart_request": the peer's own ICE restart, which offers.
  deliver({{"type", "ice_restart_request"}, {"reason", "stuck"}});
  EXPECT_TRUE(test::WaitUntil([&] {
    std::lock_guard lock(mu_);
    return !offers_.empty();
  })) << logs_.Text();
  EXPECT_TRUE(logs_.Has("[ICE] Triggering ICE restart: client request: stuck")) << logs_.Text();

  // "packet_stats": the loss accounting of quality control.
  rtc::peer::stats::Report report;
  rtc::peer::stats::OutboundRtp out;
  out.id = "OT1";
  out.kind = "video";
  out.ssrc = session->screen()->PrimarySsrc();
  out.packets_sent = 1000;
  report.entries.push_back(out);
  fake_->SetStats(report);
  deliver({{"type", "packet_stats"}, {"packets_received", 500}});
  EXPECT_TRUE(test::WaitUntil([&] { return session->quality()->packet_loss_reports() == 1; }))
      << logs_.Text();

  // "quality_request": answered by quality control.
  deliver({{"type", "quality_request"},
           {"request_id", "q1"},
           {"connection_epoch", "e1"},
           {"mode", "manual"},
           {"bitrate", 800}});
  EXPECT_TRUE(test::WaitUntil([&] { return Sent(*ch, "quality_result"); }))
      << ::testing::PrintToString(Types(*ch));

  // "select_monitor": the monitor service, which answers either way.
  const int other = session->monitors()->monitor_list().back().id;
  deliver({{"type", "select_monitor"}, {"monitor_id", other}});
  EXPECT_TRUE(test::WaitUntil([&] {
    return Sent(*ch, "monitor_selected") || Sent(*ch, "monitor_select_failed");
  })) << ::testing::PrintToString(Types(*ch));
  EXPECT_EQ(session->monitors()->counters().selections.load(), 1);

  EXPECT_FALSE(logs_.Has("service not available")) << logs_.Text();
  session->Close();
}

// The diagnostics snapshot after an offer, with the channel open and the
// other monitor warm: the primary's encoder, track and counters from the
// running stream, the other monitor's encoder and track from the monitor
// service, producers counted per track by its process-wide id.
TEST_F(SessionTest, TheDiagnosticsSnapshotCarriesThePrimaryAndEveryMonitor) {
  auto session = Start();
  ASSERT_NE(session, nullptr);
  webrtc::PeerConnection& peer = *session->peer();
  auto answer = peer.HandleOffer(Offer());
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  fake_->RaiseConnectionState(rtc::peer::PeerState::kConnected);
  auto ch = std::make_shared<webrtc::testing::FakeDataChannel>("control_reliable");
  peer.dispatch().AcceptDataChannel(ch);

  webrtc::PrimaryStream& stream = *session->screen()->stream();
  webrtc::MonitorService& monitors = *session->monitors();
  const std::uint64_t primary_track = webrtc::TrackDiagnosticID(stream.track());
  ASSERT_NE(primary_track, 0u);
  std::shared_ptr<webrtc::MonitorStream> warm;
  std::uint64_t warm_track = 0;
  ASSERT_TRUE(test::WaitUntil([&] {
    const auto ids = monitors.StreamIds();
    if (ids.size() != 1) return false;
    warm = monitors.Stream(ids[0]);
    if (!warm) return false;
    {
      std::lock_guard lock(warm->mu);
      warm_track = webrtc::TrackDiagnosticID(warm->track);
    }
    return stream.ProducerCount(primary_track) == 1 && stream.ProducerCount(warm_track) == 1;
  })) << logs_.Text();
  ASSERT_NE(warm_track, primary_track);

  const json::Value v = webrtc::diagnostics::DiagnosticsJson(peer.DiagnosticsSnapshot());
  SCOPED_TRACE(v.dump());
  EXPECT_EQ(v["available"], true);
  const json::Value& e = v["encoder"];
  EXPECT_EQ(e["available"], true);
  EXPECT_EQ(e["codec"], "VP8");
  EXPECT_EQ(e["hardware"], "software");
  EXPECT_EQ(e["fps"], stream.quality().fps);
  EXPECT_EQ(e["bitrate"], stream.quality().bitrate);
  EXPECT_EQ(e["nativeWidth"], 640);
  EXPECT_EQ(e["nativeHeight"], 480);
  EXPECT_EQ(e["captureFps"], 60);
  EXPECT_FALSE(e.contains("sps"));  // VP8 has none

  ASSERT_TRUE(v.contains("tracks"));
  const json::Value& tracks = v["tracks"];
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0]["primary"], true);
  EXPECT_EQ(tracks[0]["trackId"], primary_track);
  EXPECT_EQ(tracks[0]["monitorId"], stream.monitor_id());
  EXPECT_EQ(tracks[0]["producers"], 1);
  EXPECT_EQ(tracks[0]["codec"], "VP8");
  EXPECT_EQ(tracks[1]["primary"], false);
  EXPECT_EQ(tracks[1]["trackId"], warm_track);
  EXPECT_EQ(tracks[1]["monitorId"], warm->monitor_id);
  EXPECT_EQ(tracks[1]["producers"], 1);

  ASSERT_TRUE(v.contains("monitors"));
  ASSERT_EQ(v["monitors"].size(), 1u);
  const json::Value& m = v["monitors"][0];
  EXPECT_EQ(m["available"], true);
  EXPECT_EQ(m["codec"], "VP8");
  EXPECT_EQ(m["nativeWidth"], 640);
  EXPECT_EQ(m["captureFps"], 60);
  EXPECT_GT(m["fps"].get<int>(), 0);

  const json::Value& c = v["counters"];
  EXPECT_GT(c["currentGenerationId"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(c["currentGenerationId"], stream.CurrentGeneration());
  EXPECT_GE(c["trackBinds"].get<std::uint64_t>(), c["trackUnbinds"].get<std::uint64_t>());
  // The X11 capture hands out revisioned BGRA and VP8 takes it: unchanged
  // frames can be skipped.
  EXPECT_EQ(c["idleEligibility"]["sourceRevisionAvailable"], true);
  EXPECT_EQ(c["idleEligibility"]["encoderRevisionSupport"], true);
  EXPECT_EQ(c["idleEligibility"]["eligible"], true);
  session->Close();
}

// The stack peer under the real media peer: a FakePeer, so no network and
// no display are needed.
webrtc::PeerEnv FakeStackEnv() {
  webrtc::PeerEnv env;
  env.make_surface =
      [](webrtc::RTCStack&,
         rtc::peer::Callbacks callbacks) -> Result<std::unique_ptr<rtc::peer::PeerSurface>> {
    rtc::peer::MediaEngine engine;
    auto p = std::make_unique<rtc::peer::FakePeer>(std::move(callbacks), std::move(engine));
    p->SetAnswerSdp("v=0\r\na=fingerprint:sha-256 " + std::string(kFp) + "\r\n");
    return std::unique_ptr<rtc::peer::PeerSurface>(std::move(p));
  };
  return env;
}

// The approval's file host, console and clipboard watcher outlive one
// attempt: the session serves their channels with them and leaves them
// open when it closes.
TEST(SessionGivenHostsTest, GivenHostsAreUsedAndNotClosedAtClose) {
  test::LogCapture logs;
  auto root = ScopedTempDir::Create(std::filesystem::temp_directory_path());
  ASSERT_TRUE(root.has_value()) << root.error().Text();
  constexpr std::uint64_t kGeneration = 3;
  filetransfer::Config fc;
  fc.session_id = "s";
  fc.destination_root = root->path();
  auto files = filetransfer::Host::New(std::move(fc));
  ASSERT_TRUE(files.has_value()) << files.error().Text();
  (*files)->SetGeneration(kGeneration);
  commandexec::Config cc;
  cc.session_id = "s";
  auto made = commandexec::Host::New(std::move(cc));
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  std::shared_ptr<commandexec::Host> commands(std::move(*made));
  commands->SetGeneration(kGeneration);
  platform::FakePasteboard board;
  clipboard::WatcherOptions wo;
  wo.session_id = "approval";
  auto watcher = clipboard::Watcher::New(RealClock(), std::move(wo),
                                         {.pasteboard = &board, .lock_source = nullptr});
  ASSERT_TRUE(watcher->Start().has_value());

  Options o;
  o.media_generation = kGeneration;
  o.pq = webrtc::PQConfig{
      .session_id = "s", .generation = kGeneration, .operator_key = nullptr, .signer = nullptr};
  o.file_host = *files;
  o.command_host = commands;
  o.clipboard_watcher = watcher;
  auto session = Session::New(std::move(o), Callbacks{});
  ASSERT_TRUE(session.has_value()) << session.error().Text();
  ASSERT_TRUE((*session)->Start(FakeStackEnv()).has_value());

  std::vector<std::shared_ptr<webrtc::testing::FakeDataChannel>> channels;
  for (const char* label : {"files", "commands", "clipboard"}) {
    channels.push_back(std::make_shared<webrtc::testing::FakeDataChannel>(label));
    (*session)->peer()->dispatch().AcceptDataChannel(channels.back());
  }
  for (const auto& ch : channels) {
    SCOPED_TRACE(ch->Label());
    EXPECT_EQ(ch->ReadyState(), webrtc::ReadyState::kOpen) << logs.Text();
  }
  EXPECT_FALSE(logs.Has("Rejecting")) << logs.Text();
  EXPECT_FALSE(logs.Has("channel_rejected")) << logs.Text();
  // The clipboard channel speaks for the given watcher, whose session id
  // its hello carries.
  EXPECT_TRUE(test::WaitUntil([&] {
    for (const auto& m : channels[2]->sent()) {
      if (m.bytes.find("clip_hello") != std::string::npos &&
          m.bytes.find("\"approval\"") != std::string::npos) {
        return true;
      }
    }
    return false;
  })) << logs.Text();

  (*session)->Close();
  const auto send = [](std::string_view) { return true; };
  EXPECT_TRUE((*files)->SetSenderForGeneration("next", kGeneration, send))
      << "the file host was closed";
  EXPECT_TRUE(commands->SetSenderForGeneration("next", kGeneration, send))
      << "the console was closed";
  EXPECT_TRUE(watcher->Start().has_value()) << "the watcher was closed";
  (*files)->Close();
  commands->Close();
  (void)watcher->Close();
}

TEST(ObservedSPSTest, OnlyTheGuardsCachedParameterSet) {
  auto cap = video::ParseH264Capability(
      "profile-level-id=42e01f;level-asymmetry-allowed=1;packetization-mode=1");
  ASSERT_TRUE(cap.has_value()) << cap.error().Text();
  const video::SPSProfileLevel baseline31{
      .profile_idc = 66, .constraint_flags = 0xe0, .level_idc = 31};
  const auto guard = [](video::H264Capability c, video::SPSProfileLevel prepared) {
    return std::make_shared<webrtc::H264GuardEncoder>(
        std::make_unique<webrtc::testing::ScriptedEncoder>("H264"), std::move(c), 640, 480, 30,
        prepared);
  };
  const struct {
    const char* name;
    std::shared_ptr<video::Encoder> encoder;
    bool present;
    std::string ceiling;
    bool assumed;
  } kCases[] = {
      {"no encoder", nullptr, false, "", false},
      {"an encoder that keeps none", std::make_shared<webrtc::testing::ScriptedEncoder>("VP8"),
       false, "", false},
      {"a guard that has seen none", guard(*cap, {}), false, "", false},
      {"a guard with its prepared set", guard(*cap, baseline31), true, "3.1", false},
      {"a guard under an assumed ceiling",
       guard(video::AssumeH264ReceiverCeiling(*cap), baseline31), true, "5.2", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto sps = ObservedSPS(c.encoder.get());
    ASSERT_EQ(sps.has_value(), c.present);
    if (!sps) continue;
    EXPECT_EQ(sps->profile_idc, 66);
    EXPECT_EQ(sps->constraint_flags, 0xe0);
    EXPECT_EQ(sps->level_idc, 31);
    EXPECT_EQ(sps->source, "prepared-validated-cache");
    EXPECT_EQ(sps->receiver_ceiling, c.ceiling);
    EXPECT_EQ(sps->receiver_ceiling_assumed, c.assumed);
  }
}

// A re-offer whose video the host cannot use is refused and rolled back;
// the screen streams on in the generation it had, and a usable re-offer
// afterwards hands over to a new one.
TEST_F(SessionTest, AReofferWithoutUsableVideoLeavesTheStreamRunning) {
  auto session = Start();
  ASSERT_NE(session, nullptr);
  webrtc::PeerConnection& peer = *session->peer();
  ASSERT_TRUE(peer.HandleOffer(Offer()).has_value());
  fake_->RaiseConnectionState(rtc::peer::PeerState::kConnected);
  webrtc::PrimaryStream& stream = *session->screen()->stream();
  ASSERT_TRUE(test::WaitUntil([&] { return stream.CurrentGeneration() > 0; }));
  const auto generation = stream.CurrentGeneration();
  const auto encoder = stream.encoder();

  auto refused = peer.HandleOffer(Offer(false));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Text(), HasSubstr("no usable video codecs"));
  EXPECT_EQ(stream.CurrentGeneration(), generation) << "the running generation was not stopped";
  EXPECT_EQ(stream.encoder(), encoder);
  EXPECT_FALSE(logs_.Has("[RENEGOTIATION] Restarting video after re-offer")) << logs_.Text();

  ASSERT_TRUE(peer.HandleOffer(Offer()).has_value());
  EXPECT_GT(stream.CurrentGeneration(), generation);
  session->Close();
}

}  // namespace
}  // namespace qv::session
