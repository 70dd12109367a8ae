#include "services/input/input_gate.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/fake_clock.h"
#include "core/log.h"
#include "services/input/recording_controller.h"
#include "testing/log_capture.h"

namespace qv::input {
namespace {

using Calls = std::vector<std::string>;

using test::LogCapture;

class InputGateTest : public testing::Test {
 protected:
  InputGateTest() {
    view_.desktop_incarnation = "7";
    view_.desktop_ready = true;
    view_.focused_monitor = 1;
    gate_.SetController(&controller_);
  }

  PeerView View() {
    std::lock_guard lock(view_mu_);
    return view_;
  }
  void Change(const std::function<void(PeerView&)>& f) {
    std::lock_guard lock(view_mu_);
    f(view_);
  }
  ReliableMessage Reliable(std::string_view json) {
    auto m = ParseReliableMessage(json);
    EXPECT_TRUE(m.has_value()) << json;
    return m.value_or(ReliableMessage{});
  }
  bool Send(std::string_view json) { return gate_.HandleReliable(Reliable(json)); }

  LogCapture logs_;
  FakeClock clock_;
  std::mutex view_mu_;
  PeerView view_;
  RecordingController controller_;
  std::vector<std::string> results_;
  InputGate gate_{clock_, [this] { return View(); },
                  [this](std::string_view event, const Result<void>& r) {
                    results_.push_back(std::string(event) + (r ? " ok" : " error"));
                  }};
};

TEST_F(InputGateTest, FastRoadAdmission) {
  const struct {
    const char* name;
    bool protocol;
    std::string token;
    std::string msg;
    std::string want;  // "" admitted
  } kCases[] = {
      {"no monitor, protocol off", false, "", R"({"t":"mm","x":5,"y":6,"desktop_incarnation":"7"})",
       ""},
      {"focused monitor", false, "", R"({"t":"mm","x":5,"y":6,"m":1,"desktop_incarnation":"7"})",
       ""},
      {"other monitor", false, "", R"({"t":"mm","x":5,"y":6,"m":2,"desktop_incarnation":"7"})",
       "focus_mismatch"},
      {"protocol: no binding", true, "tok", R"({"t":"mm","m":1,"desktop_incarnation":"7"})",
       "missing_binding"},
      {"protocol: wrong token", true, "tok",
       R"({"t":"mm","m":1,"f":"tok2","desktop_incarnation":"7"})", "focus_mismatch"},
      {"protocol: host holds none", true, "",
       R"({"t":"mm","m":1,"f":"x","desktop_incarnation":"7"})", "missing_binding"},
      {"protocol: other monitor", true, "tok",
       R"({"t":"mm","m":2,"f":"tok","desktop_incarnation":"7"})", "focus_mismatch"},
      {"protocol: right binding", true, "tok",
       R"({"t":"ms","dx":1,"dy":2,"m":1,"f":"tok","desktop_incarnation":"7"})", ""},
      {"leading zero desktop", false, "", R"({"t":"mm","desktop_incarnation":"07"})",
       "desktop_admission"},
      {"zero desktop", false, "", R"({"t":"mm","desktop_incarnation":"0"})", "desktop_admission"},
      {"no desktop", false, "", R"({"t":"mm"})", "desktop_admission"},
      {"desktop past 64 bits", false, "",
       R"({"t":"mm","desktop_incarnation":"18446744073709551623"})", "desktop_admission"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Change([&](PeerView& v) {
      v.focus_protocol_active = c.protocol;
      v.focus_token = c.token;
    });
    const auto before = gate_.Diagnostics();
    gate_.HandleFast(c.msg);
    const auto after = gate_.Diagnostics();
    EXPECT_EQ(after.total - before.total, c.want.empty() ? 0u : 1u);
    EXPECT_EQ(controller_.Take().empty(), !c.want.empty());
    if (c.want == "focus_mismatch") {
      EXPECT_EQ(after.focus_mismatch - before.focus_mismatch, 1u);
    }
    if (c.want == "missing_binding") {
      EXPECT_EQ(after.missing_binding - before.missing_binding, 1u);
    }
    if (c.want == "desktop_admission") {
      EXPECT_EQ(after.desktop_admission - before.desktop_admission, 1u);
    }
  }
  // The token never reaches a log line, only its fingerprint.
  EXPECT_EQ(logs_.Text().find("tok2"), std::string::npos);
  EXPECT_GT(logs_.Count("binding=" + FocusBindingFingerprint("tok")), 0);
}

TEST_F(InputGateTest, ReliableRoadAdmission) {
  const struct {
    const char* name;
    std::function<void(PeerView&)> set;
    std::string msg;
    std::string want;
  } kCases[] = {
      {"any monitor when protocol off", [](PeerView&) {},
       R"({"type":"key_down","key":"a","code":"KeyA","monitor_id":9,"desktop_incarnation":"7"})",
       ""},
      {"desktop absent", [](PeerView&) {}, R"({"type":"key_down","key":"a","code":"KeyA"})",
       "focus_mismatch"},
      {"desktop not ready", [](PeerView& v) { v.desktop_ready = false; },
       R"({"type":"key_down","key":"a","code":"KeyA","desktop_incarnation":"7"})",
       "focus_mismatch"},
      {"focus pending", [](PeerView& v) { v.focus_pending = true; },
       R"({"type":"key_down","key":"a","code":"KeyA","desktop_incarnation":"7"})", "focus_pending"},
      {"control disabled", [](PeerView& v) { v.control_disabled = true; },
       R"({"type":"mouse_down","button":0,"desktop_incarnation":"7"})", "control_disabled"},
      {"closed peer", [](PeerView& v) { v.closed = true; },
       R"({"type":"mouse_up","button":0,"desktop_incarnation":"7"})", "closed"},
      {"protocol: monitor as text",
       [](PeerView& v) {
         v.focus_protocol_active = true;
         v.focus_token = "t";
       },
       R"({"type":"key_up","key":"a","code":"KeyA","monitor_id":"1","focus_request_id":"t","desktop_incarnation":"7"})",
       "missing_binding"},
      {"protocol: right binding",
       [](PeerView& v) {
         v.focus_protocol_active = true;
         v.focus_token = "t";
       },
       R"({"type":"key_up","key":"a","code":"KeyA","monitor_id":1,"focus_request_id":"t","desktop_incarnation":"7"})",
       ""},
      {"protocol: other monitor",
       [](PeerView& v) {
         v.focus_protocol_active = true;
         v.focus_token = "t";
       },
       R"({"type":"key_up","key":"a","code":"KeyA","monitor_id":2,"focus_request_id":"t","desktop_incarnation":"7"})",
       "focus_mismatch"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Change([&](PeerView& v) {
      v = PeerView{};
      v.desktop_incarnation = "7";
      v.desktop_ready = true;
      v.focused_monitor = 1;
      c.set(v);
    });
    const auto before = gate_.Diagnostics().total;
    EXPECT_TRUE(Send(c.msg));
    EXPECT_EQ(gate_.Diagnostics().total - before, c.want.empty() ? 0u : 1u);
    EXPECT_EQ(controller_.Take().empty(), !c.want.empty());
  }
}

TEST_F(InputGateTest, PressesWaitForTheTextJob) {
  gate_.SetTextActive(true);
  const struct {
    std::string msg;
    bool passes;
  } kCases[] = {
      {R"({"type":"key_down","key":"a","code":"KeyA","desktop_incarnation":"7"})", false},
      {R"({"type":"mouse_down","button":0,"desktop_incarnation":"7"})", false},
      {R"({"type":"key_up","key":"a","code":"KeyA","desktop_incarnation":"7"})", true},
      {R"({"type":"mouse_up","button":0,"desktop_incarnation":"7"})", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.msg);
    Send(c.msg);
    EXPECT_EQ(!controller_.Take().empty(), c.passes);
  }
  auto paste = Reliable(R"({"type":"clip_paste","desktop_incarnation":"7"})");
  EXPECT_FALSE(gate_.WithReliableInputEvent("clip_paste", paste, [](Controller&) {}));
  auto rel = Reliable(R"({"type":"mouse_move_relative","desktop_incarnation":"7"})");
  EXPECT_TRUE(gate_.WithReliableInputEvent("mouse_move_relative", rel, [](Controller&) {}));
  EXPECT_EQ(gate_.Diagnostics().text_busy, 3u);
}

TEST_F(InputGateTest, RefusalLinesKeepTheFirstFiveAndEvery1024th) {
  Change([](PeerView& v) { v.focus_pending = true; });
  // A flood of refused moves: each is two atomic additions, few lines.
  for (int i = 0; i < 10000; ++i)
    gate_.HandleFast(R"({"t":"mm","x":1,"y":1,"desktop_incarnation":"7"})");
  EXPECT_EQ(logs_.Count("reject reason=focus_pending"), 5 + 9);
  EXPECT_EQ(logs_.Count("count=1024 total=1024"), 1);
  gate_.Reject("join_guard", "key_down");
  gate_.Reject("no_such_reason", "key_down");
  const auto d = gate_.Diagnostics();
  EXPECT_EQ(d.focus_pending, 10000u);
  EXPECT_EQ(d.total, 10000u);
  EXPECT_TRUE(controller_.Calls().empty());
}

TEST_F(InputGateTest, IgnoredKeysAreNotHeldAndNeverBlockARelease) {
  for (const char* key : {"Dead", "Compose", "Process", "Unidentified"}) {
    SCOPED_TRACE(key);
    Send(std::string(R"({"type":"key_down","code":"Quote","desktop_incarnation":"7","key":")") +
         key + "\"}");
    EXPECT_TRUE(gate_.HeldKeys().empty());
    EXPECT_TRUE(gate_.ReleaseHeldInput());
  }
  const auto d = gate_.Diagnostics();
  EXPECT_EQ(d.controller_calls, 0u);  // the ignored answer is no result
  EXPECT_EQ(d.release_failures, 0u);
}

TEST_F(InputGateTest, HeldKeysAndButtonsAreReleasedOnce) {
  Send(
      R"({"type":"key_down","key":"Shift","code":"ShiftLeft","modifiers":1,"desktop_incarnation":"7"})");
  Send(R"({"type":"mouse_down","button":2,"x":10,"y":20,"desktop_incarnation":"7"})");
  EXPECT_EQ(controller_.Take(),
            (Calls{"key_down Shift ShiftLeft 1", "move 10 20", "mouse_down 2"}));
  EXPECT_EQ(gate_.HeldKeys().size(), 1u);
  EXPECT_EQ(gate_.HeldButtons(), (std::set<int>{2}));
  EXPECT_TRUE(gate_.ReleaseHeldInput());
  EXPECT_EQ(controller_.Take(), (Calls{"key_up Shift ShiftLeft 1", "mouse_up 2"}));
  EXPECT_TRUE(gate_.ReleaseHeldInput());  // nothing left: no second release
  EXPECT_TRUE(controller_.Take().empty());
}

TEST_F(InputGateTest, AFailedPressIsStillReleased) {
  controller_.FailNext("key_down", Error::New("boom"), 1);
  Send(R"({"type":"key_down","key":"a","code":"KeyA","desktop_incarnation":"7"})");
  EXPECT_EQ(gate_.Diagnostics().controller_errors, 1u);
  EXPECT_EQ(results_, (Calls{"key_down error"}));
  controller_.Take();
  EXPECT_TRUE(gate_.ReleaseHeldInput());
  EXPECT_EQ(controller_.Take(), (Calls{"key_up a KeyA 0"}));
}

TEST_F(InputGateTest, AKeyThatWillNotReleaseCostsTwoFailuresAndStays) {
  Send(R"({"type":"key_down","key":"a","code":"KeyA","desktop_incarnation":"7"})");
  Send(R"({"type":"mouse_down","button":0,"desktop_incarnation":"7"})");
  controller_.FailNext("key_up", Error::New("stuck"));
  EXPECT_FALSE(gate_.ReleaseHeldInput());
  EXPECT_EQ(gate_.Diagnostics().release_failures, 2u);
  EXPECT_EQ(gate_.HeldKeys().size(), 1u);
  EXPECT_TRUE(gate_.HeldButtons().empty());
  EXPECT_EQ(logs_.Count("[INPUT_DIAG] release_error"), 2);
}

TEST_F(InputGateTest, MoveSequencesDropStaleMovesAcrossTheWrap) {
  const struct {
    std::int64_t s;
    bool applied;
  } kCases[] = {{10, true}, {10, false},         {9, false},
                {11, true}, {4294967295, false}, {4294967290, false}};
  for (const auto& c : kCases) {
    gate_.HandleFast(R"({"t":"mm","x":1,"y":2,"m":1,"desktop_incarnation":"7","s":)" +
                     std::to_string(c.s) + "}");
    EXPECT_EQ(controller_.Take().size(), c.applied ? 1u : 0u) << c.s;
  }
  // Serial order: after 4294967295 comes 0.
  Change([](PeerView& v) { v.focused_monitor = 2; });
  gate_.HandleFast(R"({"t":"mm","x":1,"y":2,"m":2,"desktop_incarnation":"7","s":4294967295})");
  gate_.HandleFast(R"({"t":"mm","x":1,"y":2,"m":2,"desktop_incarnation":"7","s":0})");
  EXPECT_EQ(controller_.Take().size(), 2u);
}

TEST_F(InputGateTest, BadInputIsDroppedOrClamped) {
  const struct {
    std::string fast;
    Calls want;
  } kCases[] = {
      {"not json", {}},
      {R"(["t","mm"])", {}},
      {R"({"t":5})", {}},
      {R"({"t":"zz","desktop_incarnation":"7"})", {}},
      {R"({"t":"mm","desktop_incarnation":"7"})", {"move 0 0"}},
      {R"({"t":"mm","x":1e300,"y":-1e300,"desktop_incarnation":"7"})",
       {"move 2147483647 -2147483648"}},
      {R"({"t":"mm","x":"5","y":true,"desktop_incarnation":"7"})", {"move 0 0"}},
      {R"({"t":"mm","x":12.9,"y":-3.9,"desktop_incarnation":"7"})", {"move 12 -3"}},
      {R"({"t":"ms","dx":99999999999,"dy":0,"desktop_incarnation":"7"})", {"scroll 2147483647 0"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fast);
    gate_.HandleFast(c.fast);
    EXPECT_EQ(controller_.Take(), c.want);
  }
  // A release without its press goes through and leaves nothing held.
  Send(R"({"type":"mouse_up","button":1,"desktop_incarnation":"7"})");
  EXPECT_EQ(controller_.Take(), (Calls{"mouse_up 1"}));
  EXPECT_TRUE(gate_.HeldButtons().empty());
  // Without a position the press lands where the pointer is.
  Send(R"({"type":"mouse_down","button":0,"x":5,"desktop_incarnation":"7"})");
  EXPECT_EQ(controller_.Take(), (Calls{"mouse_down 0"}));
}

TEST_F(InputGateTest, AMonitorUnpluggedWhileAKeyIsHeld) {
  Send(R"({"type":"key_down","key":"x","code":"KeyX","desktop_incarnation":"7"})");
  controller_.Take();
  // The binding code blocks input and releases what is held before
  // re-binding.
  gate_.SetBindingBlocked(true);
  EXPECT_TRUE(gate_.ReleaseHeldInput());
  EXPECT_EQ(controller_.Take(), (Calls{"key_up x KeyX 0"}));
  Send(R"({"type":"key_down","key":"y","code":"KeyY","desktop_incarnation":"7"})");
  EXPECT_TRUE(controller_.Take().empty());
  EXPECT_EQ(gate_.Diagnostics().binding_transition, 1u);
  gate_.SetBindingBlocked(false);
  Send(R"({"type":"key_down","key":"y","code":"KeyY","desktop_incarnation":"7"})");
  EXPECT_EQ(controller_.Take().size(), 1u);
}

TEST_F(InputGateTest, AFailedRecoveryReleaseBlocksInputUntilOneSucceeds) {
  Send(R"({"type":"mouse_down","button":0,"desktop_incarnation":"7"})");
  controller_.FailNext("mouse_up", Error::New("gone"));
  EXPECT_FALSE(gate_.ReleaseHeldInputForRecovery());
  gate_.HandleFast(R"({"t":"mm","x":1,"y":1,"desktop_incarnation":"7"})");
  EXPECT_EQ(gate_.Diagnostics().binding_transition, 1u);
  controller_.ClearFailures();
  EXPECT_TRUE(gate_.ReleaseHeldInputForRecovery());
  controller_.Take();
  gate_.HandleFast(R"({"t":"mm","x":1,"y":1,"desktop_incarnation":"7"})");
  EXPECT_EQ(controller_.Take(), (Calls{"move 1 1"}));
}

TEST_F(InputGateTest, ANewDesktopDropsTheRecordsWithoutReleasing) {
  Send(R"({"type":"key_down","key":"a","code":"KeyA","desktop_incarnation":"7"})");
  gate_.SetBindingBlocked(true);
  controller_.Take();
  gate_.DropHeldForNewDesktop();
  EXPECT_TRUE(gate_.HeldKeys().empty());
  EXPECT_TRUE(gate_.ReleaseHeldInput());
  EXPECT_TRUE(controller_.Take().empty());
  gate_.HandleFast(R"({"t":"mm","x":1,"y":1,"desktop_incarnation":"7"})");
  EXPECT_EQ(controller_.Take().size(), 1u);  // the binding block is gone too
}

TEST_F(InputGateTest, LockedDesktopSendsCodesOnlyAndLogsNoKey) {
  Change([](PeerView& v) { v.desktop_locked = true; });
  Send(R"({"type":"key_down","key":"s","code":"KeyS","desktop_incarnation":"7"})");
  EXPECT_EQ(controller_.Take(), (Calls{"key_down  KeyS 0"}));
  EXPECT_EQ(logs_.Count("[INPUT] key_down"), 0);
}

TEST_F(InputGateTest, DiagnosticsUseTheirPublishedNames) {
  gate_.HandleFast(R"({"t":"mm","x":1,"y":1,"desktop_incarnation":"7"})");
  const auto j = InputGateDiagnosticsJson(gate_.Diagnostics());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (Calls{"focusPending", "missingBinding", "focusMismatch", "closed", "controlDisabled",
                   "controllerNil", "bindingTransition", "desktopAdmission", "textBusy", "total",
                   "controllerCalls", "controllerErrors", "positionalMoveCalls",
                   "positionalMoveErrors", "releaseFailures"}));
  EXPECT_EQ(j["controllerCalls"], 1);
}

TEST(FocusBindingFingerprintTest, IsSixteenHexDigitsOfSha256) {
  EXPECT_EQ(FocusBindingFingerprint(""), "");
  // SHA-256("abc") = ba7816bf8f01cfea...
  EXPECT_EQ(FocusBindingFingerprint("abc"), "fp:ba7816bf8f01cfea");
}

}  // namespace
}  // namespace qv::input
