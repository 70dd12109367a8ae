#include "webrtc/secureswitch/secure_switch.h"

#include <gtest/gtest.h>

#include "core/fake_clock.h"

namespace qv::webrtc::secureswitch {
namespace {

TEST(SecureSwitchTest, HintMessageAndKinds) {
  EXPECT_EQ(CaptureSourceHintMessage("service", "secure_desktop"),
            R"({"type":"capture_source_hint","source":"service","reason":"secure_desktop"})");
  EXPECT_EQ(NormalizeKind("session"), "session");
  EXPECT_EQ(NormalizeKind("console"), "console");
  EXPECT_EQ(NormalizeKind("Session"), "service");
  EXPECT_EQ(NormalizeKind(""), "service");
}

TEST(SecureSwitchTest, LockAwayAndBackRestoresTheNormalVariant) {
  FakeClock clock;
  SecureSwitch s(clock);
  s.NoteHint("service", "normal");
  EXPECT_TRUE(s.HintOutstanding());
  clock.Advance(std::chrono::seconds(10));  // the window is inclusive
  ASSERT_TRUE(s.ClassifySelect("service"));
  EXPECT_TRUE(s.HintOutstanding());  // being carried out
  s.Settle("service", true, true);
  EXPECT_FALSE(s.HintOutstanding());
  EXPECT_TRUE(s.IsAway());

  s.NoteHint("session", "");
  ASSERT_TRUE(s.ClassifySelect("session"));
  s.Settle("session", true, true);
  EXPECT_FALSE(s.IsAway());
  EXPECT_TRUE(s.TakeRestoreNormal());
  EXPECT_FALSE(s.TakeRestoreNormal());  // once
}

TEST(SecureSwitchTest, ALateSelectionIsNotAutomaticAndForgetsEverything) {
  FakeClock clock;
  SecureSwitch s(clock);
  s.NoteHint("service", "fast");
  ASSERT_TRUE(s.ClassifySelect("service"));
  s.Settle("service", true, true);
  ASSERT_TRUE(s.IsAway());
  s.NoteHint("session", "");
  clock.Advance(std::chrono::seconds(11));
  EXPECT_FALSE(s.HintOutstanding());
  EXPECT_FALSE(s.ClassifySelect("session"));
  EXPECT_FALSE(s.IsAway());
  EXPECT_FALSE(s.TakeRestoreNormal());
}

TEST(SecureSwitchTest, ARefusedSwitchToServiceClearsTheState) {
  FakeClock clock;
  SecureSwitch s(clock);
  s.NoteHint("service", "normal");
  ASSERT_TRUE(s.ClassifySelect("service"));
  s.Settle("service", true, false);
  EXPECT_FALSE(s.IsAway());
  EXPECT_FALSE(s.HintOutstanding());
  // A selection of another kind than hinted is not automatic either.
  s.NoteHint("service", "normal");
  EXPECT_FALSE(s.ClassifySelect("console"));
  EXPECT_FALSE(s.HintOutstanding());
}

TEST(SecureSwitchTest, DroppingOnlyItsOwnHint) {
  FakeClock clock;
  SecureSwitch s(clock);
  s.NoteHint("service", "fast");
  s.DropHint("session");
  EXPECT_TRUE(s.HintOutstanding());
  s.DropHint("service");
  EXPECT_FALSE(s.HintOutstanding());
}

}  // namespace
}  // namespace qv::webrtc::secureswitch
