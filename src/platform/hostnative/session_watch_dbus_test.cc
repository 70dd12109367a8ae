// The session queries and events against logind as python-dbusmock plays it
// (run through scripts/with-dbusmock).
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/hostnative/session_watch.h"
#include "testing/dbusmock/dbus_mock.h"
#include "testing/wait_until.h"

namespace qv::platform {
namespace {

class TwoDisplays final : public DisplayList {
 public:
  int Enumerate(std::vector<NativeMonitor>& out, std::span<char>) override {
    out.resize(2);
    return 0;
  }
};

TEST(LogindSessionWatchTest, ReadsTheSessionAndReportsItsEvents) {
  DBUS_MOCK_OR_SKIP();
  // Before the watch, so they outlive its task.
  std::mutex mu;
  std::vector<SessionEvent> events;
  auto watch = NewLogindSessionWatch(std::make_unique<TwoDisplays>());
  // No session yet: unread, counted as locked and not on the console.
  EXPECT_EQ(watch->State(), ConsoleState{});
  EXPECT_FALSE(watch->OnConsole());
  EXPECT_EQ(watch->DisplayCount(), 2);
  EXPECT_EQ(NewLogindSessionWatch(nullptr)->DisplayCount(), 0);

  const auto logind = test::LogindManager();
  auto path = logind.CallStrings("org.freedesktop.DBus.Mock", "AddSession",
                                 {"auto", "seat0", "1000", "user", "true"}, "ssusb");
  ASSERT_TRUE(path) << path.error().Text();
  // Each run starts without a session, also when repeated in one process.
  const test::ScopedMockSession remove_at_end(*path);
  const test::MockObject session("org.freedesktop.login1", *path);
  EXPECT_EQ(watch->State(), (ConsoleState{.read = true, .locked = false, .on_console = true}));
  ASSERT_TRUE(
      session.CallStrings("org.freedesktop.login1.Session", "SetLockedHint", {"true"}, "b"));
  EXPECT_EQ(watch->State(), (ConsoleState{.read = true, .locked = true, .on_console = true}));

  ASSERT_TRUE(watch->Watch([&](SessionEvent e) {
    std::lock_guard lock(mu);
    events.push_back(e);
  }));
  ASSERT_TRUE(session.CallStrings("org.freedesktop.login1.Session", "Lock", {}, ""));
  ASSERT_TRUE(session.CallStrings("org.freedesktop.login1.Session", "Unlock", {}, ""));
  ASSERT_TRUE(session.UpdateBoolProperty("org.freedesktop.login1.Session", "Active", false));
  ASSERT_TRUE(session.UpdateBoolProperty("org.freedesktop.login1.Session", "Active", true));
  ASSERT_TRUE(logind.EmitBoolSignal("org.freedesktop.login1.Manager", "PrepareForSleep", true));
  ASSERT_TRUE(logind.EmitBoolSignal("org.freedesktop.login1.Manager", "PrepareForSleep", false));
  const std::vector<SessionEvent> want = {SessionEvent::kScreenLocked,
                                          SessionEvent::kScreenUnlocked,
                                          SessionEvent::kSessionResignedActive,
                                          SessionEvent::kSessionBecameActive,
                                          SessionEvent::kWillSleep,
                                          SessionEvent::kDidWake};
  EXPECT_TRUE(test::WaitUntil([&] {
    std::lock_guard lock(mu);
    return events.size() >= want.size();
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(events, want);
}

}  // namespace
}  // namespace qv::platform
