#include "webrtc/control_dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "channels/fake_data_channel.h"
#include "core/fake_clock.h"
#include "core/log.h"
#include "services/input/recording_controller.h"
#include "testing/log_capture.h"

namespace qv::webrtc {
namespace {

using ::testing::ElementsAre;
using testing::FakeDataChannel;
using ::testing::HasSubstr;

using LogLines = test::LogCapture;

// The count of one refusal reason in the "inputGate" counters.
std::uint64_t Refused(const ControlDispatch& d, std::string_view reason) {
  const auto g = d.InputDiagnostics();
  const std::pair<std::string_view, std::uint64_t> kCounts[] = {
      {"closed", g.closed},
      {"control_disabled", g.control_disabled},
      {"controller_nil", g.controller_nil},
      {"binding_transition", g.binding_transition},
      {"focus_pending", g.focus_pending},
      {"focus_mismatch", g.focus_mismatch},
      {"missing_binding", g.missing_binding},
      {"desktop_admission", g.desktop_admission},
      {"text_busy", g.text_busy}};
  for (const auto& [name, n] : kCounts) {
    if (name == reason) return n;
  }
  ADD_FAILURE() << "no counter for " << reason;
  return 0;
}

class RecordingServices final : public SessionServices {
 public:
  void Handle(std::string_view type, const json::Value&, std::string_view) override {
    calls.emplace_back(type);
  }
  void AnnounceBeforeJoinGuard(ControlChannel& ch) override {
    (void)ch.Send(R"({"type":"capabilities"})");
  }
  void AnnounceMonitors(ControlChannel& ch) override {
    (void)ch.Send(R"({"type":"monitors_list"})");
  }
  void AfterOpening(ControlChannel&) override { calls.emplace_back("after_opening"); }
  void RequestKeyframe() override { calls.emplace_back("keyframe"); }
  void RestartIce(std::string reason) override { calls.push_back("ice_restart " + reason); }
  std::uint64_t VideoPacketsSent() override { return packets_sent; }
  void ReportPacketLoss(double p) override { calls.push_back(Sprintf("loss %.1f", p)); }
  std::vector<std::string> calls;
  std::uint64_t packets_sent = 0;
};

class RecordingHost final : public ChannelHost {
 public:
  explicit RecordingHost(std::uint64_t generation) : generation_(generation) {}
  bool SetSenderForGeneration(const std::string& id, std::uint64_t gen,
                              ChannelSender send) override {
    if (gen != generation_) return false;
    ids.push_back(id);
    sender = std::move(send);
    return true;
  }
  void HandleMessage(const std::string& id, std::uint64_t, std::string_view b) override {
    messages.push_back(id + ":" + std::string(b));
  }
  void ClearSenderFor(const std::string& id) override { cleared.push_back(id); }
  void Publish() override { ++published; }
  std::vector<std::string> ids, messages, cleared;
  ChannelSender sender;
  int published = 0;

 private:
  std::uint64_t generation_;
};

class DispatchTest : public ::testing::Test {
 public:
  DispatchTest()
      : input_(std::make_shared<input::RecordingController>()),
        services_(std::make_shared<RecordingServices>()) {}

  std::unique_ptr<ControlDispatch> Make(DispatchConfig cfg = {}) {
    if (!cfg.input && with_input_) cfg.input = input_;
    if (cfg.clock == nullptr) cfg.clock = &clock_;
    cfg.services = services_;
    if (!cfg.join_guard) cfg.join_guard = [this] { return join_guard_; };
    if (cfg.media_generation == 0) cfg.media_generation = 3;
    if (!cfg.screen) {
      cfg.screen = [] {
        return std::optional<ScreenFigures>(ScreenFigures{.native_width = 1920,
                                                          .native_height = 1080,
                                                          .scale_factor = 1.0,
                                                          .stream_width = 1280,
                                                          .stream_height = 720,
                                                          .monitor_id = 7});
      };
    }
    auto d = std::make_unique<ControlDispatch>(std::move(cfg));
    reliable_ = std::make_shared<FakeDataChannel>("control_reliable", ReadyState::kConnecting);
    d->AcceptDataChannel(reliable_);
    return d;
  }
  std::vector<std::string> SentTexts() {
    std::vector<std::string> out;
    for (const auto& s : reliable_->sent()) out.push_back(s.bytes);
    return out;
  }

  bool with_input_ = true;
  bool join_guard_ = false;
  FakeClock clock_;
  std::shared_ptr<input::RecordingController> input_;
  std::shared_ptr<RecordingServices> services_;
  std::shared_ptr<FakeDataChannel> reliable_;
  LogLines logs_;
};

TEST_F(DispatchTest, AdmissionByLabel) {
  struct Case {
    const char* name;
    std::string label;
    std::string capture_source;
    bool file_host, command_host;
    bool closed_peer;
    bool want_closed;
    std::string want_log;  // empty: only the "Received" line
  };
  const Case kCases[] = {
      {"hostauth on a media peer", "hostauth", "", true, true, false, true,
       "[DATACHANNEL] refused label=\"hostauth\" (default deny)"},
      {"files while capturing the console", "files", "console", true, true, false, true,
       "[FILES] channel_rejected reason=console_source"},
      {"files without file transfer", "files", "", false, true, false, true,
       "[FILES] Rejecting files channel without approved file_transfer capability"},
      {"commands without the console", "commands", "", true, false, false, true,
       "[COMMANDS] Rejecting commands channel without approved run_commands capability"},
      {"files after close", "files", "", true, true, true, true, ""},
      {"files granted", "files", "service", true, true, false, false, ""},
      {"commands granted", "commands", "odd-kind", true, true, false, false, ""},
      {"control_fast kept", "control_fast", "", true, true, false, false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogLines logs;
    DispatchConfig cfg;
    cfg.capture_source = c.capture_source;
    auto files = std::make_shared<RecordingHost>(4);
    auto commands = std::make_shared<RecordingHost>(5);
    if (c.file_host) cfg.file_transfer = files;
    cfg.file_transfer_generation = 4;
    if (c.command_host) cfg.command_console = commands;
    cfg.command_generation = 5;
    auto d = Make(std::move(cfg));
    if (c.closed_peer) d->Close();
    auto ch = std::make_shared<FakeDataChannel>(c.label);
    d->AcceptDataChannel(ch);
    EXPECT_EQ(ch->closed(), c.want_closed);
    const std::string text = logs.Text();
    EXPECT_THAT(text, HasSubstr("Received data channel: " + c.label));
    if (!c.want_log.empty()) {
      EXPECT_THAT(text, HasSubstr(c.want_log));
    }
    if (c.closed_peer) {
      EXPECT_EQ(text.find("[FILES]"), std::string::npos);
    }
  }
}

TEST_F(DispatchTest, FileChannelIsBoundToItsSender) {
  DispatchConfig cfg;
  auto files = std::make_shared<RecordingHost>(4);
  cfg.file_transfer = files;
  cfg.file_transfer_generation = 4;
  auto d = Make(std::move(cfg));
  auto ch = std::make_shared<FakeDataChannel>("files");
  d->AcceptDataChannel(ch);
  ASSERT_EQ(files->ids.size(), 1u);
  EXPECT_THAT(files->ids[0], ::testing::StartsWith("files-0x"));
  EXPECT_EQ(files->published, 1) << "the host publishes its state on open";
  ch->Deliver(false, "hello");
  EXPECT_THAT(files->messages, ElementsAre(files->ids[0] + ":hello"));
  EXPECT_TRUE(files->sender("out"));
  EXPECT_FALSE(ch->sent()[0].text) << "file messages go out as binary";
  d->Close();
  EXPECT_FALSE(files->sender("late")) << "nothing is sent for a closed peer";
  ch->Close();
  EXPECT_THAT(files->cleared, ElementsAre(files->ids[0]));

  // A retired generation is refused.
  DispatchConfig old;
  old.file_transfer = files;
  old.file_transfer_generation = 3;
  auto d2 = Make(std::move(old));
  auto ch2 = std::make_shared<FakeDataChannel>("files");
  d2->AcceptDataChannel(ch2);
  EXPECT_TRUE(ch2->closed());
  EXPECT_THAT(logs_.Text(),
              HasSubstr("[FILES] Rejecting files channel from a retired peer generation"));
}

// A console send over the high-water mark waits until the channel's queue has
// drained to the resume level, so one wait lets many events through; it gives
// up when the channel closes meanwhile.
TEST_F(DispatchTest, CommandSendsWaitForTheQueueToDrain) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const struct {
    const char* name;
    std::vector<std::uint64_t> buffered;  // successive reads; the last repeats
    int close_at_read;                    // -1: never
    bool want_sent;
    std::uint64_t want_buffered_at_send;
  } kCases[] = {
      {"under the high-water mark: at once", {3 * kMiB}, -1, true, 3 * kMiB},
      {"over it: waits for the resume level",
       {5 * kMiB, 5 * kMiB, 3 * kMiB, 2 * kMiB + 1, 2 * kMiB},
       -1,
       true,
       2 * kMiB},
      {"closed while waiting", {5 * kMiB}, 3, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DispatchConfig cfg;
    auto commands = std::make_shared<RecordingHost>(5);
    cfg.command_console = commands;
    cfg.command_generation = 5;
    auto d = Make(std::move(cfg));
    auto ch = std::make_shared<FakeDataChannel>("commands");
    d->AcceptDataChannel(ch);
    ASSERT_TRUE(commands->sender);
    std::weak_ptr<FakeDataChannel> weak = ch;
    ch->ScriptBufferedAmount([&c, weak](int read) {
      if (read == c.close_at_read) {
        if (auto channel = weak.lock()) (void)channel->Close();
      }
      return c.buffered[std::min<size_t>(static_cast<size_t>(read), c.buffered.size() - 1)];
    });
    EXPECT_EQ(commands->sender("event"), c.want_sent);
    const auto sent = ch->sent();
    ASSERT_EQ(sent.size(), c.want_sent ? 1u : 0u);
    if (c.want_sent) {
      EXPECT_TRUE(sent[0].text) << "console events go out as text";
      EXPECT_EQ(sent[0].buffered, c.want_buffered_at_send);
    }
  }
}

TEST_F(DispatchTest, ReliableOpeningAnnouncesInOrder) {
  join_guard_ = true;
  DispatchConfig cfg;
  cfg.encoder = [] {
    return EncoderDescription{
        .codec = "H264", .hardware_status = "software", .implementation = "x264", .profile = ""};
  };
  auto d = Make(std::move(cfg));
  reliable_->Open();
  EXPECT_THAT(
      SentTexts(),
      ElementsAre(
          R"({"codec":"H264","hardware":false,"hardware_status":"software","implementation":"x264","type":"encoder_info"})",
          R"({"native_height":1080,"native_width":1920,"scale_factor":1,"stream_height":720,"stream_width":1280,"type":"screen_info"})",
          R"({"type":"capabilities"})", R"({"type":"join_guard","active":true})",
          R"({"type":"monitors_list"})",
          R"({"desktop_incarnation":"1","generation":3,"height":1080,"monitor_id":7,"phase":"ready","type":"desktop_state","width":1920})"));
  EXPECT_THAT(services_->calls, ElementsAre("after_opening"));
  EXPECT_THAT(logs_.Text(), HasSubstr("Sent encoder info: codec=H264, hardware=software, "
                                      "implementation=x264, profile="));
  EXPECT_NE(d->OpenControlReliable(), nullptr);
}

TEST_F(DispatchTest, ThePeersOwnDiagnosticsHooks) {
  std::vector<std::string> hooks;
  DispatchConfig cfg;
  cfg.capabilities = [&](ControlChannel& ch) {
    hooks.push_back("capabilities");
    (void)ch.Send(R"({"type":"capabilities","diagnostics_v1":true})");
  };
  cfg.status_loops = [&](ControlChannel&) { hooks.push_back("status_loops"); };
  cfg.diagnostics = [&](std::string canary) { hooks.push_back("diagnostics " + canary); };
  auto d = Make(std::move(cfg));
  reliable_->Open();
  // The peer's capabilities come before the services' announcements, its
  // loops after the services' part of the opening.
  const auto sent = SentTexts();
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent[2], R"({"type":"capabilities","diagnostics_v1":true})");
  EXPECT_EQ(sent[3], R"({"type":"capabilities"})");
  EXPECT_THAT(services_->calls, ElementsAre("after_opening"));
  d->HandleReliableMessage(R"({"type":"get_diagnostics","request_id":"diag-canary-0042"})");
  d->HandleReliableMessage(R"({"type":"get_diagnostics","request_id":"diag-canary-42"})");
  EXPECT_THAT(hooks, ElementsAre("capabilities", "status_loops", "diagnostics diag-canary-0042",
                                 "diagnostics "));
  EXPECT_THAT(services_->calls, ElementsAre("after_opening"));  // not handed on
  EXPECT_EQ(d->ReliableChannel(), reliable_);
}

TEST_F(DispatchTest, JoinGuardDropsInputAndAnswersWhereItMust) {
  join_guard_ = true;
  auto d = Make();
  reliable_->Open();
  const std::size_t before = reliable_->sent().size();
  const struct {
    const char* name;
    std::string msg;
    std::string answer;  // empty: none
  } kCases[] = {
      {"text_input with a good job id", R"({"type":"text_input","job_id":"job-1.a_B","text":"x"})",
       R"({"type":"text_input_status","job_id":"job-1.a_B","typed":0,"total":0,"state":"failed","reason":"join_guard"})"},
      {"text_input with a blank in the id", R"({"type":"text_input","job_id":"job 1"})", ""},
      {"text_input with a 65-character id",
       R"({"type":"text_input","job_id":")" + std::string(65, 'a') + R"("})", ""},
      {"lock_workstation", R"({"type":"lock_workstation","desktop_incarnation":"1"})",
       R"({"type":"action_error","action":"lock_workstation","message":{"code":"hostmsg.action.joinGuard"}})"},
      {"send_sas", R"({"type":"send_sas"})",
       R"({"type":"action_error","action":"send_sas","message":{"code":"hostmsg.action.joinGuard"}})"},
      {"mouse_down", R"({"type":"mouse_down","button":0,"desktop_incarnation":"1"})", ""},
      {"key_down", R"({"type":"key_down","key":"a","code":"KeyA","desktop_incarnation":"1"})", ""},
  };
  std::size_t at = before;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    d->HandleReliableMessage(c.msg);
    auto sent = SentTexts();
    if (c.answer.empty()) {
      EXPECT_EQ(sent.size(), at);
    } else {
      ASSERT_EQ(sent.size(), at + 1);
      EXPECT_EQ(sent.back(), c.answer);
    }
    at = sent.size();
  }
  EXPECT_TRUE(input_->Calls().empty());
  EXPECT_EQ(d->InputDiagnostics(), input::InputGateDiagnostics{})
      << "join-guard drops are not counted";
  // Messages outside the guarded set still pass.
  d->HandleReliableMessage(R"({"type":"get_monitors"})");
  EXPECT_THAT(services_->calls, ::testing::Contains("get_monitors"));
}

TEST_F(DispatchTest, OnJoinGuardReleasesHeldInput) {
  auto d = Make();
  reliable_->Open();
  d->HandleReliableMessage(
      R"({"type":"key_down","key":"Shift","code":"ShiftLeft","modifiers":1,"desktop_incarnation":"1"})");
  d->HandleReliableMessage(R"({"type":"mouse_down","button":2,"desktop_incarnation":"1"})");
  input_->Take();
  d->OnJoinGuard(true);
  EXPECT_THAT(input_->Calls(), ElementsAre("key_up Shift ShiftLeft 1", "mouse_up 2"));
  EXPECT_EQ(SentTexts().back(), R"({"type":"join_guard","active":true})");
  EXPECT_THAT(logs_.Text(), HasSubstr("[JOINGUARD] join_guard active=true"));
  // Released once: a later transition has nothing left to lift.
  input_->Take();
  d->OnJoinGuard(true);
  EXPECT_TRUE(input_->Calls().empty());
}

TEST(InputErrorOperatorReasonTest, OnlyAMissingPermissionIsTold) {
  EXPECT_EQ(
      InputErrorOperatorReason(Error::New("Accessibility permission is required for remote input")),
      "hostmsg.input.permissionRevoked");
  EXPECT_EQ(InputErrorOperatorReason(Error::New("xtest: bad keysym")), std::nullopt);
}

TEST(DesktopIncarnationTest, Canonical) {
  const struct {
    std::string_view in;
    std::optional<std::uint64_t> want;
  } kCases[] = {
      {"1", 1},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"0", std::nullopt},
      {"01", std::nullopt},
      {"", std::nullopt},
      {"1a", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalDesktopIncarnation(c.in), c.want);
  }
}

FocusBinding Pending() {
  FocusBinding b;
  b.pending = true;
  return b;
}

TEST_F(DispatchTest, InputGuards) {
  struct Case {
    const char* name;
    bool fast;
    std::string msg;
    std::string reason;  // counted refusal, empty: admitted
    FocusBinding focus;
    bool disable_control = false;
    bool closed = false;
    bool no_input = false;
  };
  const FocusBinding active{.pending = false,
                            .pending_id = 0,
                            .protocol_active = true,
                            .focused_monitor = 1,
                            .token = "tok"};
  const Case kCases[] = {
      {"fast without incarnation", true, R"({"t":"mm","x":1,"y":2})", "desktop_admission", {}},
      {"fast incarnation 01",
       true,
       R"({"t":"mm","desktop_incarnation":"01"})",
       "desktop_admission",
       {}},
      {"fast incarnation 0",
       true,
       R"({"t":"mm","desktop_incarnation":"0"})",
       "desktop_admission",
       {}},
      {"fast incarnation 2",
       true,
       R"({"t":"mm","desktop_incarnation":"2"})",
       "desktop_admission",
       {}},
      {"fast incarnation as number",
       true,
       R"({"t":"mm","desktop_incarnation":1})",
       "desktop_admission",
       {}},
      {"fast admitted", true, R"({"t":"mm","desktop_incarnation":"1","x":3,"y":4})", "", {}},
      {"fast while control disabled",
       true,
       R"({"t":"mm","desktop_incarnation":"1"})",
       "control_disabled",
       {},
       true},
      {"fast on a closed peer",
       true,
       R"({"t":"mm","desktop_incarnation":"1"})",
       "closed",
       {},
       false,
       true},
      {"reliable key with a wrong incarnation",
       false,
       R"({"type":"key_down","key":"a","code":"KeyA","desktop_incarnation":"2"})",
       "focus_mismatch",
       {}},
      {"reliable key on a closed peer",
       false,
       R"({"type":"key_down","key":"a","code":"KeyA","desktop_incarnation":"1"})",
       "closed",
       {},
       false,
       true},
      {"reliable key without controller",
       false,
       R"({"type":"key_down","key":"a","code":"KeyA","desktop_incarnation":"1"})",
       "controller_nil",
       {},
       false,
       false,
       true},
      {"focus pending", false,
       R"({"type":"key_down","key":"a","code":"KeyA","desktop_incarnation":"1"})", "focus_pending",
       Pending()},
      {"focus bound and matching", false,
       R"({"type":"key_down","code":"KeyA","desktop_incarnation":"1","monitor_id":1,"focus_request_id":"tok"})",
       "", active},
      {"focus bound without request id", false,
       R"({"type":"key_down","code":"KeyA","desktop_incarnation":"1","monitor_id":1})",
       "missing_binding", active},
      {"focus bound on another monitor", false,
       R"({"type":"key_down","code":"KeyA","desktop_incarnation":"1","monitor_id":2,"focus_request_id":"tok"})",
       "focus_mismatch", active},
      {"focus bound with another token", false,
       R"({"type":"key_down","code":"KeyA","desktop_incarnation":"1","monitor_id":1,"focus_request_id":"x"})",
       "focus_mismatch", active},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    input_->Take();
    with_input_ = !c.no_input;
    DispatchConfig cfg;
    cfg.disable_control = c.disable_control;
    auto d = Make(std::move(cfg));
    d->SetFocusBinding(c.focus);
    if (c.closed) d->Close();
    if (c.fast) {
      d->HandleFastMessage(c.msg);
    } else {
      d->HandleReliableMessage(c.msg);
    }
    if (c.reason.empty()) {
      EXPECT_EQ(input_->Calls().size(), 1u);
    } else {
      EXPECT_TRUE(input_->Calls().empty());
      EXPECT_EQ(Refused(*d, c.reason), 1u);
      EXPECT_EQ(d->InputDiagnostics().total, 1u);
    }
  }
}

TEST_F(DispatchTest, ClosedPeerCountsOnlyInputTypes) {
  auto d = Make();
  d->Close();
  d->HandleReliableMessage(R"({"type":"key_down","desktop_incarnation":"1"})");
  d->HandleReliableMessage(R"({"type":"get_monitors"})");
  EXPECT_EQ(Refused(*d, "closed"), 1u);
  EXPECT_TRUE(services_->calls.empty());
}

TEST_F(DispatchTest, FastMoveSequences) {
  auto d = Make();
  auto mm = [&](std::string extra) {
    d->HandleFastMessage(R"({"t":"mm","desktop_incarnation":"1","x":5,"y":6)" + extra + "}");
  };
  FocusBinding fb;
  fb.focused_monitor = 2;
  d->SetFocusBinding(fb);
  mm(R"(,"m":2,"s":9)");
  mm(R"(,"m":2,"s":7)");    // older: dropped
  mm(R"(,"m":2,"s":1.5)");  // not an integer: moved, no sequence
  mm(R"(,"m":2,"s":-1)");   // negative: moved, no sequence
  mm(R"(,"m":2,"s":10)");
  mm("");  // no monitor: no sequence applies
  EXPECT_EQ(input_->Calls().size(), 5u);
}

TEST_F(DispatchTest, ActionResultRules) {
  auto d = Make();
  reliable_->Open();
  const std::size_t base = reliable_->sent().size();
  d->SendActionResult("send_sas", true, "", {{"a", "b"}}, "dropped");
  d->SendActionResult("lock_workstation", false, "hostmsg.x", {}, std::string(600, 'd'));
  d->SendActionResult("key_down", true, "hostmsg.x", {}, "");
  auto sent = SentTexts();
  ASSERT_EQ(sent.size(), base + 2);
  EXPECT_EQ(
      sent[base],
      R"({"type":"action_result","action":"send_sas","ok":true,"message":{"code":"hostmsg.action.noResult"}})");
  EXPECT_EQ(
      sent[base + 1],
      R"({"type":"action_result","action":"lock_workstation","ok":false,"message":{"code":"hostmsg.x","detail":")" +
          std::string(512, 'd') + R"("}})");
  // send_sas through the gate: this platform has no secure attention.
  d->HandleReliableMessage(R"({"type":"send_sas","desktop_incarnation":"1"})");
  EXPECT_EQ(
      SentTexts().back(),
      R"({"type":"action_error","action":"send_sas","message":{"code":"hostmsg.action.sasInstalledOnly"}})");
}

TEST_F(DispatchTest, PacketStatsAndBufferFeedback) {
  auto d = Make();
  services_->packets_sent = 1000;
  d->HandleReliableMessage(R"({"type":"packet_stats","packets_received":940})");
  d->HandleReliableMessage(R"({"type":"packet_stats","packets_received":960})");
  d->HandleReliableMessage(R"({"type":"packet_stats","packets_received":0})");
  EXPECT_THAT(services_->calls, ElementsAre("loss 6.0"));
  EXPECT_THAT(logs_.Text(),
              HasSubstr("[PACKET LOSS] Detected 6.0% loss (sent=1000, received=940, lost=60)"));

  const struct {
    double in;
    std::uint32_t stored;
    bool logged;
  } kSteps[] = {
      {90, 90, false}, {200, 200, true}, {230, 230, false}, {300, 300, true}, {-5, 300, false}};
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.in);
    LogLines logs;
    d->HandleReliableMessage(Sprintf(R"({"type":"buffer_feedback","buffer_ms":%v})", s.in));
    EXPECT_EQ(d->ClientBufferMs(), s.stored);
    EXPECT_EQ(logs.Text().find("[BUFFER] Client buffer:") != std::string::npos, s.logged);
  }
}

TEST_F(DispatchTest, MalformedMessagesAreDropped) {
  auto d = Make();
  reliable_->Open();
  const std::size_t base = reliable_->sent().size();
  const std::string kBad[] = {
      "",
      "{",
      "[]",
      "null",
      R"({"type":5})",
      R"({"type":"no_such_type"})",
      R"({"type":"key_down","modifiers":1e400})",
      std::string(300000, '{'),
      R"({"t":"mm"})",
      "\xff\xfe",
  };
  for (const auto& m : kBad) {
    d->HandleReliableMessage(m);
    d->HandleFastMessage(m);
  }
  EXPECT_EQ(reliable_->sent().size(), base);
  EXPECT_TRUE(services_->calls.size() <= 1u);  // after_opening only
}

TEST_F(DispatchTest, ServiceMessagesReachTheirSeam) {
  auto d = Make();
  for (const char* t : {"get_monitors", "select_monitor", "quality_request", "audio_control",
                        "get_diagnostics", "cursor_subscribe"}) {
    d->HandleReliableMessage(Sprintf(R"({"type":"%s"})", t));
  }
  d->HandleReliableMessage(R"({"type":"request_keyframe"})");
  d->HandleReliableMessage(R"({"type":"ice_restart_request","reason":"stall"})");
  EXPECT_THAT(services_->calls, ElementsAre("get_monitors", "select_monitor", "quality_request",
                                            "audio_control", "get_diagnostics", "cursor_subscribe",
                                            "keyframe", "ice_restart client request: stall"));

  // Without a service the message is logged once as unavailable.
  LogLines logs;
  DispatchConfig cfg;
  cfg.input = input_;
  ControlDispatch bare(std::move(cfg));
  bare.HandleReliableMessage(R"({"type":"get_monitors"})");
  bare.HandleReliableMessage(R"({"type":"get_monitors"})");
  const std::string text = logs.Text();
  const std::string line = "[PEER] service not available: get_monitors";
  ASSERT_NE(text.find(line), std::string::npos);
  EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos);
}

// The start line shows the viewer's own text: cleaned and bounded per
// member, a text member as it is.
TEST_F(DispatchTest, QualityRequestStartLineShowsBoundedMembers) {
  auto d = Make();
  const std::string long_id = "r\\n1" + std::string(3000, 'a');
  const struct {
    const char* name;
    std::string members;
    std::string want;
  } kCases[] = {
      {"text members and a number",
       R"("request_id":"r1","connection_epoch":"epoch-)" + std::string(100, 'e') +
           R"(\u0007","revision":7)",
       "id=r1 epoch=epoch-" + std::string(100, 'e') + " revision=7"},
      {"a long id with a newline", R"("request_id":")" + long_id + R"(","connection_epoch":"E")",
       "id=r1" + std::string(2046, 'a') + "...(truncated) epoch=E revision="},
      {"members of other kinds", R"("request_id":5,"connection_epoch":{"a":"b\tc"})",
       R"(id=5 epoch={"a":"b\tc"} revision=)"},
      {"members absent or null", R"("request_id":null)", "id= epoch= revision="},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogLines logs;
    d->HandleReliableMessage(R"({"type":"quality_request",)" + c.members + "}");
    EXPECT_THAT(logs.Text(), HasSubstr("[QUALITY] quality_request start " + c.want + "\n"));
  }
}

}  // namespace
}  // namespace qv::webrtc

namespace qv::webrtc {
namespace {

TEST(LoneSurrogateTest, DropsOnlyLoneHalves) {
  const struct {
    std::string_view in, want;
  } kCases[] = {
      {R"("a\ud800b")", R"("ab")"},
      {R"("\udc00")", R"("")"},
      {R"("\ud83d\ude00")", R"("\ud83d\ude00")"},        // a pair stays
      {R"("\ud83d\ud83d\ude00")", R"("\ud83d\ude00")"},  // the first high is lone
      {R"("\\ud800")", R"("\\ud800")"},                  // an escaped backslash, then text
      {R"("\u00e9\n\"")", R"("\u00e9\n\"")"},
      {R"("\ud80")", R"("\ud80")"},  // not an escape: left for the reader to refuse
      {"\\", "\\"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DropLoneSurrogateEscapes(c.in), c.want);
  }
}

TEST_F(DispatchTest, TextWithALoneSurrogateIsStillAnswered) {
  auto d = Make();
  reliable_->Open();
  d->HandleReliableMessage(
      R"({"type":"text_input","job_id":"j","text":"\u0000\ud800a","desktop_incarnation":"1"})");
  // The one character needs no wait: the job ends by itself.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (d->TextJobRunning() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  d->CloseInput();
  EXPECT_THAT(input_->Calls(), ::testing::Contains("type a"));
  EXPECT_THAT(SentTexts().back(),
              R"({"type":"text_input_status","job_id":"j","typed":1,"total":1,"state":"done"})");
}

}  // namespace
}  // namespace qv::webrtc
