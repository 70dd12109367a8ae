// The controller on XTest against a private Xvfb server, checked by an X
// client of the test's own that records what really arrives.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
// After gtest: X.h defines None, a name gtest uses.
#include <X11/X.h>
#include <X11/keysym.h>

#include "core/clock.h"
#include "platform/capture/testing/xvfb_rig.h"
#include "platform/capture/x11_display_list.h"
#include "platform/input/testing/x_event_recorder.h"
#include "platform/input/x11_event_poster.h"
#include "services/input/key_tables.h"
#include "services/input/posting_controller.h"
#include "services/input/text_input.h"

namespace qv::input {
namespace {

using namespace std::chrono_literals;
using xtest::ArrivedEvent;
using ArrivedKind = ArrivedEvent::Kind;

constexpr int kScreenW = 1280;
constexpr int kScreenH = 480;

class X11InputTest : public testing::Test {
 protected:
  void SetUp() override {
    auto server = xvfb::XvfbServer::Start(kScreenW, kScreenH);
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);
    ASSERT_TRUE(server_
                    ->SetMonitors(
                        {{"QV-LEFT", 0, 0, 640, 480, true}, {"QV-RIGHT", 640, 0, 640, 400, false}})
                    .has_value());
    auto recorder = xtest::XEventRecorder::Start(server_->display_name());
    ASSERT_TRUE(recorder.has_value()) << recorder.error().Text();
    recorder_ = std::move(*recorder);
    auto poster = platform::OpenX11EventPoster({.display_name = server_->display_name()});
    ASSERT_TRUE(poster.has_value()) << poster.error().Text();
    poster_ = std::move(*poster);
    displays_ = std::make_unique<platform::X11DisplayList>(server_->display_name());
    native_ = std::make_unique<NativeInput>(*poster_, *displays_, RealClock());
    auto controller = NewController(*native_);
    ASSERT_TRUE(controller.has_value()) << controller.error().Text();
    controller_ = std::move(*controller);
    auto list = native_->Monitors();
    ASSERT_EQ(list.size(), 2u);
    left_id_ = list[0].display_id;
    right_id_ = list[1].display_id;
    keymap_before_ = recorder_->KeymapSnapshot();
    ASSERT_FALSE(keymap_before_.empty());
  }

  void TearDown() override {
    if (controller_) {
      controller_->Close();
      EXPECT_EQ(recorder_->KeymapSnapshot(), keymap_before_) << "the keymap was left changed";
    }
  }

  std::unique_ptr<xvfb::XvfbServer> server_;
  std::unique_ptr<xtest::XEventRecorder> recorder_;
  std::unique_ptr<platform::EventPoster> poster_;
  std::unique_ptr<platform::X11DisplayList> displays_;
  std::unique_ptr<NativeInput> native_;
  std::unique_ptr<Controller> controller_;
  std::uint32_t left_id_ = 0;
  std::uint32_t right_id_ = 0;
  std::vector<std::uint32_t> keymap_before_;
};

// Every key of the web table, pressed by its code alone (as on a locked
// desktop), arrives on a key that carries the table's keysym, and is
// released again.
TEST_F(X11InputTest, EveryKeyOfTheCodeTableArrivesAsItsKeysym) {
  for (const auto& [code, keysym] : CodeTable()) {
    SCOPED_TRACE(std::string(code));
    ASSERT_TRUE(controller_->KeyDown("", code, 0).has_value());
    ASSERT_TRUE(controller_->KeyUp("", code, 0).has_value());
    auto events = recorder_->WaitForCount(ArrivedKind::kKeyRelease, 1);
    recorder_->Take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, ArrivedKind::kKeyPress);
    EXPECT_EQ(events[1].kind, ArrivedKind::kKeyRelease);
    EXPECT_EQ(events[0].keycode, events[1].keycode);
    EXPECT_TRUE(events[0].keysym_plain == keysym || events[0].keysym_shifted == keysym)
        << std::hex << "got 0x" << events[0].keysym_plain << "/0x" << events[0].keysym_shifted
        << " want 0x" << keysym;
  }
}

TEST_F(X11InputTest, ShortcutsCarryTheirModifiers) {
  const struct {
    int mods;
    unsigned mask;
  } kCases[] = {{2, ControlMask}, {1 | 2, ShiftMask | ControlMask}, {4, Mod1Mask}, {8, Mod4Mask}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mods);
    ASSERT_TRUE(controller_->KeyDown("c", "KeyC", c.mods).has_value());
    ASSERT_TRUE(controller_->KeyUp("c", "KeyC", c.mods).has_value());
    auto events = recorder_->WaitFor([](const auto& ev) {
      for (const auto& e : ev) {
        if (e.kind == ArrivedKind::kKeyRelease && e.keysym_plain == XK_c) return true;
      }
      return false;
    });
    recorder_->Take();
    const ArrivedEvent* press = nullptr;
    for (const auto& e : events) {
      if (e.kind == ArrivedKind::kKeyPress && e.keysym_plain == XK_c) press = &e;
    }
    ASSERT_NE(press, nullptr);
    EXPECT_EQ(press->state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask), c.mask);
  }
  // The modifiers it added are not left down.
  EXPECT_EQ(poster_->ModifiersDown().value_or(99), 0u);
}

TEST_F(X11InputTest, TypedTextArrivesAsItsCharactersAndTheKeymapIsRestored) {
  const std::string text = "aZ!\xC3\xA9\xC3\x9F\xE4\xB8\xAD\xE6\x96\x87\xF0\x9F\x98\x80\t\n";
  const std::u32string want = NormalizeText(DecodeUtf8(text));
  ASSERT_TRUE(controller_->AsTextTyper()->TypeText(text).has_value());
  auto events = recorder_->WaitFor([&](const auto& ev) {
    return !ev.empty() && ev.back().kind == ArrivedKind::kKeyRelease &&
           ev.back().keysym_plain == XK_Return;
  });
  std::vector<std::uint32_t> got;
  for (const auto& e : events) {
    if (e.kind != ArrivedKind::kKeyPress || e.keysym == XK_Shift_L) continue;
    got.push_back(e.keysym);
  }
  std::vector<std::uint32_t> expected;
  for (char32_t cp : want) {
    expected.push_back(cp == U'\t'   ? XK_Tab
                       : cp == U'\n' ? XK_Return
                                     : platform::KeysymOfCodePoint(cp));
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(poster_->ModifiersDown().value_or(99), 0u);
}

TEST_F(X11InputTest, ButtonsDoubleClicksAndScroll) {
  ASSERT_TRUE(controller_->SetActiveMonitor(left_id_).has_value());
  ASSERT_TRUE(controller_->MoveTo(100, 50).has_value());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(controller_->MouseDown(0).has_value());
    ASSERT_TRUE(controller_->MouseUp(0).has_value());
  }
  ASSERT_TRUE(controller_->MouseDown(2).has_value());
  ASSERT_TRUE(controller_->MouseUp(2).has_value());
  ASSERT_TRUE(controller_->MouseDown(1).has_value());
  ASSERT_TRUE(controller_->MouseUp(1).has_value());
  ASSERT_TRUE(controller_->Scroll(0, 100).has_value());
  ASSERT_TRUE(controller_->Scroll(0, -200).has_value());
  ASSERT_TRUE(controller_->Scroll(100, 0).has_value());
  auto events = recorder_->WaitForCount(ArrivedKind::kButtonRelease, 8);
  std::vector<unsigned> presses;
  std::vector<unsigned long> left_times;
  for (const auto& e : events) {
    if (e.kind != ArrivedKind::kButtonPress) continue;
    presses.push_back(e.button);
    EXPECT_EQ(e.x, 100);
    EXPECT_EQ(e.y, 50);
    if (e.button == 1) left_times.push_back(e.time_ms);
  }
  EXPECT_EQ(presses, (std::vector<unsigned>{1, 1, 3, 2, 5, 4, 4, 7}));
  // Two presses close in time at one place: a double click to any client.
  ASSERT_EQ(left_times.size(), 2u);
  EXPECT_LE(left_times[1] - left_times[0], 400u);
}

TEST_F(X11InputTest, PositionsLandOnEachMonitor) {
  const struct {
    const char* name;
    bool right;
    int x, y;
    int want_x, want_y;
  } kCases[] = {
      {"left corner", false, 0, 0, 0, 0},
      {"left inside", false, 320, 240, 320, 240},
      {"right inside", true, 10, 20, 650, 20},
      {"right far corner", true, 639, 399, 1279, 399},
      {"right past its edge", true, 5000, 5000, 1279, 399},
      {"right negative", true, -100, -100, 640, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(controller_->SetActiveMonitor(c.right ? right_id_ : left_id_).has_value());
    ASSERT_TRUE(controller_->MoveTo(c.x, c.y).has_value());
    ASSERT_TRUE(controller_->MouseDown(0).has_value());
    ASSERT_TRUE(controller_->MouseUp(0).has_value());
    auto events = recorder_->WaitForCount(ArrivedKind::kButtonRelease, 1);
    recorder_->Take();
    const ArrivedEvent* press = nullptr;
    for (const auto& e : events) {
      if (e.kind == ArrivedKind::kButtonPress) press = &e;
    }
    ASSERT_NE(press, nullptr);
    EXPECT_EQ(press->x, c.want_x);
    EXPECT_EQ(press->y, c.want_y);
  }
  EXPECT_EQ(controller_->GetScreenInfo(), (ScreenInfo{640, 400, 1.0}));
}

TEST_F(X11InputTest, DragsHoldTheButtonWhileMoving) {
  ASSERT_TRUE(controller_->SetActiveMonitor(left_id_).has_value());
  ASSERT_TRUE(controller_->MoveTo(10, 10).has_value());
  ASSERT_TRUE(controller_->MouseDown(0).has_value());
  ASSERT_TRUE(controller_->MoveTo(200, 100).has_value());
  auto events = recorder_->WaitFor([](const auto& ev) {
    for (const auto& e : ev) {
      if (e.kind == ArrivedKind::kMotion && e.x == 200 && e.y == 100) return true;
    }
    return false;
  });
  ASSERT_TRUE(controller_->MouseUp(0).has_value());
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().state & Button1Mask);
}

TEST_F(X11InputTest, KeyHeldOnASpareKeycodeIsReleasedAndUnbound) {
  // F20 has no key in Xvfb's default keymap, so it is bound while held.
  ASSERT_TRUE(controller_->KeyDown("F20", "F20", 0).has_value());
  auto pressed = recorder_->WaitForCount(ArrivedKind::kKeyPress, 1);
  ASSERT_EQ(pressed.size(), 1u);
  EXPECT_EQ(pressed[0].keysym_plain, static_cast<std::uint32_t>(XK_F20));
  EXPECT_NE(recorder_->KeymapSnapshot(), keymap_before_);
  ASSERT_TRUE(controller_->KeyUp("F20", "F20", 0).has_value());
  auto released = recorder_->WaitForCount(ArrivedKind::kKeyRelease, 1);
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[1].keycode, pressed[0].keycode);
  EXPECT_EQ(recorder_->KeymapSnapshot(), keymap_before_);
}

TEST_F(X11InputTest, ReleaseModifiersLetsGoOfHeldModifierKeys) {
  ASSERT_TRUE(controller_->KeyDown("Shift", "ShiftLeft", 1).has_value());
  ASSERT_TRUE(controller_->KeyDown("Control", "ControlRight", 2).has_value());
  recorder_->WaitForCount(ArrivedKind::kKeyPress, 2);
  EXPECT_EQ(poster_->ModifiersDown().value_or(0), 3u);
  ASSERT_TRUE(controller_->AsModifierReleaser()->ReleaseModifiers().has_value());
  auto events = recorder_->WaitForCount(ArrivedKind::kKeyRelease, 2);
  EXPECT_EQ(xtest::CountKind(events, ArrivedKind::kKeyRelease), 2u);
  EXPECT_EQ(poster_->ModifiersDown().value_or(99), 0u);
}

// A text job through the gate on the real clock: the characters arrive in
// order and no two closer than the pace allows (server timestamps, so a
// loaded machine only widens the gaps).
TEST_F(X11InputTest, TextJobArrivesInOrderAtItsPace) {
  PeerView view;
  view.desktop_incarnation = "1";
  view.desktop_ready = true;
  InputGate gate(RealClock(), [&] { return view; });
  gate.SetController(controller_.get());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> statuses;
  {
    TextInput text(RealClock(), gate, [&](const std::string& s) {
      std::lock_guard lock(mu);
      statuses.push_back(s);
      cv.notify_all();
    });
    auto msg = ParseReliableMessage(
        R"({"type":"text_input","job_id":"x1","text":"pacing test","desktop_incarnation":"1"})");
    ASSERT_TRUE(msg.has_value());
    text.HandleTextInput(*msg);
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] {
      return !statuses.empty() && statuses.back().find("\"done\"") != std::string::npos;
    })) << (statuses.empty() ? "no status" : statuses.back());
  }
  auto events = recorder_->WaitFor([](const auto& ev) {
    std::size_t releases = 0;
    for (const auto& e : ev)
      releases += e.kind == ArrivedKind::kKeyRelease && e.keysym_plain == XK_t;
    return releases == 2;  // the second "t" ends the text
  });
  std::string got;
  std::vector<unsigned long> at;
  for (const auto& e : events) {
    if (e.kind != ArrivedKind::kKeyPress) continue;
    got.push_back(static_cast<char>(e.keysym));
    at.push_back(e.time_ms);
  }
  EXPECT_EQ(got, "pacing test");
  for (std::size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], 19u) << i;  // 20 ms, within the server's millisecond clock
  }
}

TEST_F(X11InputTest, UnpluggingTheActiveMonitorIsReportedOnce) {
  ASSERT_TRUE(controller_->SetActiveMonitor(right_id_).has_value());
  native_->PollOnce();
  controller_->MonitorsChanged();  // whatever the polling thread saw first
  ASSERT_TRUE(server_->RemoveMonitor("QV-RIGHT").has_value());
  native_->PollOnce();
  EXPECT_TRUE(controller_->MonitorsChanged());
  EXPECT_TRUE(controller_->ActiveMonitorRemoved());
  native_->PollOnce();
  EXPECT_FALSE(controller_->MonitorsChanged());
  EXPECT_FALSE(controller_->ActiveMonitorRemoved());
  // Input keeps working on what is left.
  ASSERT_TRUE(controller_->SetActiveMonitor(left_id_).has_value());
  ASSERT_TRUE(controller_->MoveTo(30, 40).has_value());
  auto events = recorder_->WaitFor([](const auto& ev) {
    return !ev.empty() && ev.back().kind == ArrivedKind::kMotion && ev.back().x == 30 &&
           ev.back().y == 40;
  });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().x, 30);
}

}  // namespace
}  // namespace qv::input
