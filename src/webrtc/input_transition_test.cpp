// The session's input path through its one gate: what the operator holds
// is released at every transition of the session, a failed release keeps
// input refused, a new ready desktop drops the records, and text jobs run
// and end through the dispatch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "channels/fake_data_channel.h"
#include "core/fake_clock.h"
#include "core/log.h"
#include "services/input/input_gate.h"
#include "services/input/recording_controller.h"
#include "webrtc/control_dispatch.h"

namespace qv::webrtc {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeDataChannel;
using ::testing::HasSubstr;

constexpr const char* kShiftDown =
    R"({"type":"key_down","key":"Shift","code":"ShiftLeft","modifiers":1,"desktop_incarnation":"1"})";
constexpr const char* kButtonDown =
    R"({"type":"mouse_down","button":0,"x":10,"y":20,"desktop_incarnation":"1"})";
constexpr const char* kKeyA =
    R"({"type":"key_down","key":"a","code":"KeyA","desktop_incarnation":"1"})";

// One session's dispatch over a recording controller and an open
// reliable channel.
struct Session {
  Session() {
    prev_log_ = log::SetOutput([](std::string_view) {});
    controller_ = std::make_shared<input::RecordingController>();
    DispatchConfig cfg;
    cfg.input = controller_;
    cfg.clock = &clock_;
    cfg.media_generation = 1;
    cfg.join_guard = [this] { return join_guard_.load(); };
    dispatch_ = std::make_unique<ControlDispatch>(std::move(cfg));
    reliable_ = std::make_shared<FakeDataChannel>("control_reliable", ReadyState::kConnecting);
    dispatch_->AcceptDataChannel(reliable_);
    reliable_->Open();
  }
  ~Session() {
    dispatch_.reset();
    log::SetOutput(prev_log_);
  }

  void Reliable(std::string_view msg) { dispatch_->HandleReliableMessage(msg); }
  void HoldKeyAndButton() {
    Reliable(kShiftDown);
    Reliable(kButtonDown);
    ASSERT_THAT(controller_->Take(),
                ElementsAre("key_down Shift ShiftLeft 1", "move 10 20", "mouse_down 0"));
    ASSERT_EQ(dispatch_->input_gate().HeldKeys().size(), 1u);
    ASSERT_EQ(dispatch_->input_gate().HeldButtons().size(), 1u);
  }
  bool NothingHeld() {
    return dispatch_->input_gate().HeldKeys().empty() &&
           dispatch_->input_gate().HeldButtons().empty();
  }
  std::vector<std::string> StatusesSent() {
    std::vector<std::string> out;
    for (const auto& s : reliable_->sent()) {
      if (s.bytes.find("text_input_status") != std::string::npos) out.push_back(s.bytes);
    }
    return out;
  }

  FakeClock clock_;
  std::atomic<bool> join_guard_{false};
  std::shared_ptr<input::RecordingController> controller_;
  std::unique_ptr<ControlDispatch> dispatch_;
  std::shared_ptr<FakeDataChannel> reliable_;
  log::Output prev_log_;
};

class InputTransitionTest : public ::testing::Test, public Session {};

TEST_F(InputTransitionTest, EveryTransitionReleasesWhatIsHeld) {
  const struct {
    const char* name;
    std::function<void(Session&)> transition;
    std::vector<std::string> want;  // controller calls of the transition
  } kCases[] = {
      {"the reliable channel closes",
       [](auto& t) { (void)t.reliable_->Close(); },
       {"key_up Shift ShiftLeft 1", "mouse_up 0"}},
      {"the join guard turns on",
       [](auto& t) {
         t.join_guard_ = true;
         t.dispatch_->OnJoinGuard(true);
       },
       {"key_up Shift ShiftLeft 1", "mouse_up 0"}},
      {"the connection comes back",
       [](auto& t) { EXPECT_TRUE(t.dispatch_->RecoverInput()); },
       {"key_up Shift ShiftLeft 1", "mouse_up 0"}},
      {"input moves to another monitor",
       [](auto& t) {
         EXPECT_TRUE(
             t.dispatch_->RebindInput([](input::Controller& c) { return c.SetActiveMonitor(2); }));
       },
       {"key_up Shift ShiftLeft 1", "mouse_up 0", "set_monitor 2"}},
      {"the peer closes",
       [](auto& t) {
         t.dispatch_->Close();
         t.dispatch_->CloseInput();
         EXPECT_TRUE(t.controller_->closed());
       },
       {"key_up Shift ShiftLeft 1", "mouse_up 0"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Session t;
    t.HoldKeyAndButton();
    c.transition(t);
    EXPECT_EQ(t.controller_->Take(), c.want);
    EXPECT_TRUE(t.NothingHeld());
  }
}

TEST_F(InputTransitionTest, KeysReleasedByTheOperatorAreNotReleasedAgain) {
  HoldKeyAndButton();
  Reliable(
      R"({"type":"key_up","key":"Shift","code":"ShiftLeft","modifiers":0,"desktop_incarnation":"1"})");
  Reliable(R"({"type":"mouse_up","button":0,"desktop_incarnation":"1"})");
  // A release without a press is passed on and leaves nothing recorded.
  Reliable(R"({"type":"mouse_up","button":2,"desktop_incarnation":"1"})");
  controller_->Take();
  EXPECT_TRUE(NothingHeld());
  (void)reliable_->Close();
  EXPECT_TRUE(controller_->Calls().empty());
}

TEST_F(InputTransitionTest, DeadKeysAreNotHeld) {
  for (const char* key : {"Dead", "Compose", "Process", "Unidentified"}) {
    Reliable(Sprintf(
        R"({"type":"key_down","key":"%s","code":"Quote","modifiers":0,"desktop_incarnation":"1"})",
        key));
  }
  EXPECT_TRUE(NothingHeld());
  // So a re-bind has nothing to release and input flows again at once.
  EXPECT_TRUE(dispatch_->RebindInput([](input::Controller&) -> Result<void> { return {}; }));
  Reliable(kKeyA);
  EXPECT_THAT(controller_->Calls(), Contains("key_down a KeyA 0"));
}

TEST_F(InputTransitionTest, AFailedReleaseKeepsInputRefusedUntilOneSucceeds) {
  HoldKeyAndButton();
  controller_->FailNext("key_up", Error::New("stuck"));
  bool bound = false;
  EXPECT_FALSE(dispatch_->RebindInput([&](input::Controller&) -> Result<void> {
    bound = true;
    return {};
  }));
  EXPECT_FALSE(bound) << "the binding stays where the key is held";
  EXPECT_EQ(dispatch_->InputDiagnostics().release_failures, 2u) << "one per pass";
  controller_->Take();
  Reliable(kKeyA);
  dispatch_->HandleFastMessage(R"({"t":"mm","x":1,"y":1,"desktop_incarnation":"1"})");
  EXPECT_TRUE(controller_->Calls().empty());
  EXPECT_EQ(dispatch_->InputDiagnostics().binding_transition, 2u);

  // The reconnection release fails the same way and keeps the block.
  EXPECT_FALSE(dispatch_->RecoverInput());
  controller_->ClearFailures();
  EXPECT_TRUE(dispatch_->RecoverInput());
  EXPECT_TRUE(NothingHeld());
  // The recovery cleared its own block; the binding block needs a bind.
  controller_->Take();
  Reliable(kKeyA);
  EXPECT_TRUE(controller_->Calls().empty());
  EXPECT_TRUE(dispatch_->RebindInput([](input::Controller&) -> Result<void> { return {}; }));
  Reliable(kKeyA);
  EXPECT_THAT(controller_->Calls(), ElementsAre("key_down a KeyA 0"));
}

TEST_F(InputTransitionTest, ANewReadyDesktopDropsTheRecordsWithoutReleases) {
  HoldKeyAndButton();
  dispatch_->OnDesktopState("2", "retiring", false);
  EXPECT_FALSE(NothingHeld()) << "a desktop that is not ready keeps the records";
  dispatch_->OnDesktopState("2", "ready", false);
  EXPECT_TRUE(controller_->Calls().empty()) << "the new desktop holds nothing to release";
  EXPECT_TRUE(NothingHeld());
  EXPECT_THAT(reliable_->sent().back().bytes, HasSubstr(R"("desktop_incarnation":"2")"));
  // Input of the old desktop is refused; the focus protocol starts again.
  Reliable(kKeyA);
  EXPECT_EQ(dispatch_->InputDiagnostics().focus_mismatch, 1u);
  Reliable(R"({"type":"key_down","key":"a","code":"KeyA","desktop_incarnation":"2"})");
  EXPECT_EQ(dispatch_->InputDiagnostics().missing_binding, 1u);
  EXPECT_TRUE(controller_->Calls().empty());
}

TEST_F(InputTransitionTest, TextJobsRunThroughTheSession) {
  HoldKeyAndButton();
  Reliable(R"({"type":"text_input","job_id":"j1","text":"ab","desktop_incarnation":"1"})");
  // The job released what was held before typing its first character.
  EXPECT_TRUE(NothingHeld());
  // The first character is typed at once; the second waits its spacing.
  ASSERT_TRUE(clock_.AwaitPendingTimers(1, 5s));
  EXPECT_TRUE(dispatch_->TextJobRunning());
  Reliable(kKeyA);
  Reliable(R"({"type":"key_up","key":"a","code":"KeyA","desktop_incarnation":"1"})");
  EXPECT_EQ(dispatch_->InputDiagnostics().text_busy, 1u) << "presses wait; releases pass";
  join_guard_ = true;
  dispatch_->OnJoinGuard(true);
  dispatch_->CloseInput();  // waits for the job's task
  EXPECT_THAT(controller_->Calls(), ElementsAre("key_up Shift ShiftLeft 1", "mouse_up 0",
                                                "release_modifiers", "type a", "key_up a KeyA 0"));
  EXPECT_THAT(
      StatusesSent(),
      ElementsAre(
          R"({"type":"text_input_status","job_id":"j1","typed":0,"total":2,"state":"running"})",
          R"({"type":"text_input_status","job_id":"j1","typed":1,"total":2,"state":"cancelled","reason":"join_guard"})"));
  EXPECT_FALSE(dispatch_->TextJobRunning());
}

TEST_F(InputTransitionTest, ClosingTheChannelEndsTheTextJob) {
  Reliable(R"({"type":"text_input","job_id":"j2","text":"xyz","desktop_incarnation":"1"})");
  ASSERT_TRUE(clock_.AwaitPendingTimers(1, 5s));
  (void)reliable_->Close();
  dispatch_->CloseInput();
  EXPECT_THAT(controller_->Calls(), Contains("type x"));
  EXPECT_THAT(controller_->Calls(), ::testing::Not(Contains("type y")));
  EXPECT_FALSE(dispatch_->TextJobRunning());
}

TEST_F(InputTransitionTest, RelativeMovesAreClampedAndGated) {
  Reliable(R"({"type":"mouse_move_relative","dx":2.5,"dy":-2.5,"desktop_incarnation":"1"})");
  Reliable(R"({"type":"mouse_move_relative","dx":1e9,"dy":"7","desktop_incarnation":"1"})");
  Reliable(R"({"type":"mouse_move_relative","dx":0,"dy":0,"desktop_incarnation":"1"})");
  Reliable(R"({"type":"mouse_move_relative","dx":5,"dy":5,"desktop_incarnation":"9"})");
  // JSON has no NaN, and a number past the double range is no JSON: dropped.
  Reliable(R"({"type":"mouse_move_relative","dx":1e400,"dy":5,"desktop_incarnation":"1"})");
  EXPECT_THAT(controller_->Calls(), ElementsAre("move_relative 3 -3", "move_relative 8192 0"));
  EXPECT_EQ(dispatch_->InputDiagnostics().focus_mismatch, 1u);
}

}  // namespace
}  // namespace qv::webrtc

namespace qv::webrtc {
namespace {

TEST_F(InputTransitionTest, ALostPermissionIsToldOnceAndItsReturnOnce) {
  const auto sent_codes = [&] {
    std::vector<std::string> out;
    for (const auto& s : reliable_->sent()) {
      if (s.bytes.find("quality_error") != std::string::npos) out.push_back(s.bytes);
    }
    return out;
  };
  const char* kMove = R"({"t":"mm","x":3,"y":4,"desktop_incarnation":"1"})";
  const std::string kRevoked =
      R"({"error":{"code":"hostmsg.input.permissionRevoked"},"type":"quality_error"})";
  const std::string kRestored =
      R"({"error":{"code":"hostmsg.input.restored"},"type":"quality_error"})";
  controller_->FailNext("move", Error::New("mouse move: Accessibility permission is not granted; "
                                           "XTEST injection is unavailable"));
  dispatch_->HandleFastMessage(kMove);
  dispatch_->HandleFastMessage(kMove);  // within 10 s: not again
  EXPECT_THAT(sent_codes(), ElementsAre(kRevoked));
  clock_.Advance(10s);
  dispatch_->HandleFastMessage(kMove);
  EXPECT_THAT(sent_codes(), ElementsAre(kRevoked, kRevoked));
  // Other errors are only counted.
  controller_->FailNext("move", Error::New("mouse move: display lost"));
  dispatch_->HandleFastMessage(kMove);
  controller_->ClearFailures();
  dispatch_->HandleFastMessage(kMove);
  dispatch_->HandleFastMessage(kMove);
  EXPECT_THAT(sent_codes(), ElementsAre(kRevoked, kRevoked, kRestored));
  EXPECT_EQ(dispatch_->InputDiagnostics().controller_errors, 4u);
}

}  // namespace
}  // namespace qv::webrtc
