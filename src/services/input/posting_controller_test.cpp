#include "services/input/posting_controller.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "core/fake_clock.h"
#include "platform/capture/fake_capture_backend.h"
#include "platform/input/recording_event_poster.h"

namespace qv::input {
namespace {

using platform::PostedEvent;
using Kind = PostedEvent::Kind;
using namespace std::chrono_literals;

PostedEvent KeyEv(std::uint32_t keysym, bool down, unsigned mods = 0) {
  return {.kind = Kind::kKey, .keysym = keysym, .down = down, .modifiers = mods};
}
PostedEvent TypeEv(std::uint32_t keysym) { return {.kind = Kind::kType, .keysym = keysym}; }
PostedEvent ButtonEv(unsigned b, bool down) {
  return {.kind = Kind::kButton, .down = down, .button = b};
}
PostedEvent MoveEv(int x, int y) { return {.kind = Kind::kMove, .x = x, .y = y}; }

platform::NativeMonitor Monitor(std::uint32_t id, int x, int y, int w, int h) {
  platform::NativeMonitor m;
  m.display_id = id;
  m.origin_x = x;
  m.origin_y = y;
  m.width = m.native_width = w;
  m.height = m.native_height = h;
  return m;
}

class PostingControllerTest : public testing::Test {
 protected:
  void SetUp() override {
    displays_.SetMonitors({Monitor(11, 0, 0, 800, 600), Monitor(22, 800, 0, 1024, 768)});
    auto c = NewController(native_);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    controller_ = std::move(*c);
    poster_.Take();
  }
  void TearDown() override {
    if (controller_) controller_->Close();
  }

  FakeClock clock_;
  platform::RecordingEventPoster poster_;
  platform::FakeDisplayList displays_;
  NativeInput native_{poster_, displays_, clock_};
  std::unique_ptr<Controller> controller_;
};

TEST_F(PostingControllerTest, KeysBecomeKeysymsOrTypedCharacters) {
  const struct {
    const char* name;
    std::string key, code;
    int mods;
    std::vector<PostedEvent> down, up;
  } kCases[] = {
      {"letter as text", "a", "KeyA", 0, {TypeEv('a')}, {}},
      {"shortcut", "c", "KeyC", 2, {KeyEv(XK_c, true, 2)}, {KeyEv(XK_c, false)}},
      {"shift key", "Shift", "ShiftLeft", 1, {KeyEv(XK_Shift_L, true)}, {KeyEv(XK_Shift_L, false)}},
      {"numpad enter",
       "Enter",
       "NumpadEnter",
       0,
       {KeyEv(XK_KP_Enter, true)},
       {KeyEv(XK_KP_Enter, false)}},
      {"name fallback", "Escape", "", 0, {KeyEv(XK_Escape, true)}, {KeyEv(XK_Escape, false)}},
      {"locked desktop: code only", "", "KeyQ", 0, {KeyEv(XK_q, true)}, {KeyEv(XK_q, false)}},
      {"accented text", "\xC3\xA9", "Digit2", 0, {TypeEv(0xE9)}, {}},
      {"emoji", "\xF0\x9F\x98\x80", "", 0, {TypeEv(0x1000000 + 0x1F600)}, {}},
      {"control key with its own bit",
       "Control",
       "ControlRight",
       2,
       {KeyEv(XK_Control_R, true)},
       {KeyEv(XK_Control_R, false)}},
      {"modifier bits above 15 ignored",
       "x",
       "KeyX",
       2 | 64,
       {KeyEv(XK_x, true, 2)},
       {KeyEv(XK_x, false)}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(controller_->KeyDown(c.key, c.code, c.mods).has_value());
    EXPECT_EQ(poster_.Take(), c.down);
    ASSERT_TRUE(controller_->KeyUp(c.key, c.code, c.mods).has_value());
    EXPECT_EQ(poster_.Take(), c.up);
  }
}

TEST_F(PostingControllerTest, RefusesIgnoredAndUnknownKeys) {
  for (const char* key : {"Dead", "Compose", "Process", "Unidentified"}) {
    auto down = controller_->KeyDown(key, "Quote", 0);
    ASSERT_FALSE(down.has_value());
    EXPECT_TRUE(Is(down.error(), ErrKeyEventIgnored()));
    EXPECT_FALSE(controller_->KeyUp(key, "Quote", 0).has_value());
  }
  auto f13 = controller_->KeyDown("F13", "", 0);
  ASSERT_FALSE(f13.has_value());
  EXPECT_EQ(f13.error().Text(), "unsupported key code \"\"");
  auto odd = controller_->KeyDown("Hyper", "Lang9\n", 0);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().Text(), "unsupported key code \"Lang9\\n\"");
  EXPECT_TRUE(poster_.Take().empty());
}

TEST_F(PostingControllerTest, MovesAndPressesOnTheActiveMonitorClamped) {
  ASSERT_TRUE(controller_->SetActiveMonitor(22).has_value());
  EXPECT_EQ(controller_->GetScreenInfo(), (ScreenInfo{1024, 768, 1.0}));
  ASSERT_TRUE(controller_->MoveTo(10, 20).has_value());
  ASSERT_TRUE(controller_->MoveTo(-5, 5000).has_value());  // off the monitor: its edge
  ASSERT_TRUE(controller_->MoveTo(2147483647, -2147483647 - 1).has_value());
  EXPECT_EQ(poster_.Take(), (std::vector{MoveEv(810, 20), MoveEv(800, 767), MoveEv(1823, 0)}));

  ASSERT_TRUE(controller_->MoveTo(100, 100).has_value());
  poster_.Take();
  ASSERT_TRUE(controller_->MouseDown(0).has_value());
  ASSERT_TRUE(controller_->MouseUp(0).has_value());
  ASSERT_TRUE(controller_->MouseDown(2).has_value());
  ASSERT_TRUE(controller_->MouseDown(1).has_value());
  ASSERT_TRUE(controller_->MouseDown(7).has_value());  // unknown: the left button
  EXPECT_EQ(poster_.Take(), (std::vector{ButtonEv(1, true), ButtonEv(1, false), ButtonEv(3, true),
                                         ButtonEv(2, true), ButtonEv(1, true)}));

  auto missing = controller_->SetActiveMonitor(99);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "display 99 is not available");
  EXPECT_EQ(native_.Active().display_id, 22u);
  EXPECT_TRUE(controller_->SetActiveMonitor(0).has_value());
  EXPECT_EQ(native_.Active().display_id, 22u);
}

TEST_F(PostingControllerTest, ScreenInfoBeforeAnyMonitor) {
  EXPECT_EQ(controller_->GetScreenInfo(), (ScreenInfo{1920, 1080, 1.0}));
}

TEST_F(PostingControllerTest, MovesBeforeAnyMonitorStayWithinXsCoordinates) {
  // X carries 16-bit coordinates: 99999 must stop at the far edge rather
  // than wrap around to the near one.
  ASSERT_TRUE(controller_->MoveTo(99999, -99999).has_value());
  ASSERT_TRUE(controller_->MoveTo(40, 30).has_value());
  EXPECT_EQ(poster_.Take(), (std::vector{MoveEv(32767, -32768), MoveEv(40, 30)}));
}

TEST_F(PostingControllerTest, ScrollsInWheelClicksCarryingTheRest) {
  ASSERT_TRUE(controller_->Scroll(0, 120).has_value());   // one click down, 20 left over
  ASSERT_TRUE(controller_->Scroll(0, 80).has_value());    // 100: one more
  ASSERT_TRUE(controller_->Scroll(-250, 0).has_value());  // two clicks left
  ASSERT_TRUE(controller_->Scroll(0, -30).has_value());   // direction change: nothing yet
  EXPECT_EQ(poster_.Take(), (std::vector{ButtonEv(5, true), ButtonEv(5, false), ButtonEv(5, true),
                                         ButtonEv(5, false), ButtonEv(6, true), ButtonEv(6, false),
                                         ButtonEv(6, true), ButtonEv(6, false)}));
  ASSERT_TRUE(controller_->Scroll(0, 2147483647).has_value());
  EXPECT_EQ(poster_.Take().size(), 2u * kMaxScrollClicks);
}

TEST_F(PostingControllerTest, RelativeMovesClampToTheMonitorUnderThePointer) {
  poster_.SetPointer({100, 100});
  auto* mover = controller_->AsRelativeMover();
  ASSERT_NE(mover, nullptr);
  ASSERT_TRUE(mover->MoveRelative(0, 0).has_value());
  ASSERT_TRUE(mover->MoveRelative(5, -7).has_value());
  // 8192 to the right, past both monitors: the edge of the one under the pointer.
  ASSERT_TRUE(mover->MoveRelative(10000, 0).has_value());
  EXPECT_EQ(poster_.Take(), (std::vector{MoveEv(105, 93), MoveEv(799, 93)}));
  // Crossing into the neighbouring monitor is a move like any other.
  poster_.SetPointer({790, 10});
  ASSERT_TRUE(mover->MoveRelative(20, 0).has_value());
  EXPECT_EQ(poster_.Take(), (std::vector{MoveEv(810, 10)}));
}

TEST_F(PostingControllerTest, TypesNormalisedTextWithSpacing) {
  auto* typer = controller_->AsTextTyper();
  ASSERT_NE(typer, nullptr);
  std::thread typing([&] { EXPECT_TRUE(typer->TypeText("a\tb\r\n\x01\xC3\xA9").has_value()); });
  // Each character after the first waits out the spacing on the clock.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(clock_.AwaitPendingTimers(2));  // the poller sleeps too
    clock_.Advance(kTypeSpacing);
  }
  typing.join();
  EXPECT_EQ(poster_.Take(),
            (std::vector{TypeEv('a'), KeyEv(XK_Tab, true), KeyEv(XK_Tab, false), TypeEv('b'),
                         KeyEv(XK_Return, true), KeyEv(XK_Return, false), TypeEv(0xE9)}));
}

TEST_F(PostingControllerTest, NotReadyGivesThePermissionErrors) {
  poster_.SetReady(false);
  clock_.Advance(300ms);  // past the cached answer
  auto move = controller_->MoveTo(1, 1);
  ASSERT_FALSE(move.has_value());
  EXPECT_EQ(move.error().Text(),
            "mouse move: Accessibility permission is not granted; XTEST injection is unavailable");
  auto type = controller_->AsTextTyper()->TypeText("x");
  ASSERT_FALSE(type.has_value());
  EXPECT_TRUE(Is(type.error(), ErrPermissionRequired()));
  auto again = NewController(native_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "Accessibility permission is required for remote input");
}

TEST_F(PostingControllerTest, ReadyAnswerIsCachedForAQuarterSecond) {
  const int before = poster_.ready_calls();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(controller_->MoveTo(i, i).has_value());
  EXPECT_EQ(poster_.ready_calls(), before);
  clock_.Advance(250ms);
  ASSERT_TRUE(controller_->MoveTo(0, 0).has_value());
  ASSERT_TRUE(controller_->MoveTo(0, 0).has_value());
  EXPECT_EQ(poster_.ready_calls(), before + 1);
}

TEST_F(PostingControllerTest, PollingIsSharedAndReferenceCounted) {
  EXPECT_EQ(native_.polling_refs(), 1);
  auto second = NewController(native_);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(native_.polling_refs(), 2);
  ASSERT_TRUE((*second)->Close().has_value());
  ASSERT_TRUE((*second)->Close().has_value());  // twice releases once
  EXPECT_EQ(native_.polling_refs(), 1);
  ASSERT_TRUE(controller_->Close().has_value());
  EXPECT_EQ(native_.polling_refs(), 0);
  controller_.reset();
}

TEST_F(PostingControllerTest, PollerReportsCountChangesAndTheRemovedMonitor) {
  ASSERT_TRUE(controller_->SetActiveMonitor(22).has_value());
  native_.PollOnce();  // whatever the thread saw first, the layout is unchanged
  controller_->MonitorsChanged();
  struct Step {
    const char* name;
    std::vector<platform::NativeMonitor> monitors;
    bool changed, removed;
  };
  const Step kSteps[] = {
      {"same layout", {Monitor(11, 0, 0, 800, 600), Monitor(22, 800, 0, 1024, 768)}, false, false},
      {"active unplugged", {Monitor(11, 0, 0, 800, 600)}, true, true},
      {"no displays", {}, true, false},
      {"displays back after zero", {Monitor(11, 0, 0, 800, 600)}, true, false},
      {"still one", {Monitor(11, 0, 0, 800, 600)}, false, false},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    displays_.SetMonitors(s.monitors);
    native_.PollOnce();
    EXPECT_EQ(controller_->MonitorsChanged(), s.changed);
    EXPECT_EQ(controller_->ActiveMonitorRemoved(), s.removed);
    EXPECT_FALSE(controller_->MonitorsChanged());  // read and clear
    EXPECT_FALSE(controller_->ActiveMonitorRemoved());
  }
  EXPECT_EQ(native_.Active().display_id, 0u);
}

TEST_F(PostingControllerTest, PollerFollowsTheActiveMonitorsGeometry) {
  ASSERT_TRUE(controller_->SetActiveMonitor(22).has_value());
  displays_.SetMonitors({Monitor(11, 0, 0, 800, 600), Monitor(22, 0, 600, 640, 480)});
  native_.PollOnce();
  const auto g = native_.Active();
  EXPECT_EQ(g.origin_x, 0);
  EXPECT_EQ(g.origin_y, 600);
  EXPECT_EQ(g.native_width, 640);
  EXPECT_FALSE(controller_->MonitorsChanged());
}

}  // namespace
}  // namespace qv::input
