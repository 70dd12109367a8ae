// Keep-awake and the screen lock against logind as python-dbusmock plays it
// (run through scripts/with-dbusmock).
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/power/logind.h"
#include "platform/power/power_contract.h"
#include "testing/dbusmock/dbus_mock.h"
#include "testing/log_capture.h"
#include "testing/wait_until.h"

namespace qv::platform {
namespace {

const std::string kOurInhibitor = "idle Zelmiranth Zelmiranth one-connection advance consent block";

bool AwaitInhibitors(int n) {
  return test::WaitUntil([&] {
    auto held = test::LogindInhibitors();
    if (!held) return false;
    for (const auto& h : *held) {
      if (h != kOurInhibitor) return false;
    }
    return static_cast<int>(held->size()) == n;
  });
}

TEST(LogindPowerTest, HoldsAnIdleInhibitorWhileAwake) {
  DBUS_MOCK_OR_SKIP();
  auto power = NewLogindPower();
  ExpectKeepAwakeContract(*power, AwaitInhibitors);
}

TEST(LogindPowerTest, WithoutLogindNothingIsHeld) {
  DBUS_MOCK_OR_SKIP();
  const std::string saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  test::LogCapture logs;
  auto release = NewLogindPower()->AcquireKeepAwake();
  setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  release();
  release();
  EXPECT_TRUE(logs.Has("[POWER] keep_awake unavailable:")) << logs.Text();
  EXPECT_TRUE(AwaitInhibitors(0));
}

TEST(LogindSessionTest, LocksThisSessionAndOnlyFallsBackWhenItHasNone) {
  DBUS_MOCK_OR_SKIP();
  const auto logind = test::LogindManager();
  auto session = NewLogindSession();

  ASSERT_TRUE(logind.ClearCalls());
  ASSERT_TRUE(session->Lock());
  auto calls = logind.Calls();
  ASSERT_TRUE(calls) << calls.error().Text();
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_EQ((*calls)[0].method, "LockSession");
  EXPECT_EQ((*calls)[0].args, std::vector<std::string>{"auto"});

  const struct {
    const char* error_name;
    bool want_ok;
    std::vector<std::string> want_methods;
  } kCases[] = {
      {"org.freedesktop.login1.NoSuchSession", true, {"LockSession", "LockSessions"}},
      {"org.freedesktop.login1.NoSessionForPID", true, {"LockSession", "LockSessions"}},
      {"org.freedesktop.DBus.Error.AccessDenied", false, {"LockSession"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error_name);
    ASSERT_TRUE(
        logind.AddMethod("org.freedesktop.login1.Manager", "LockSession", "s", "",
                         std::string("raise dbus.exceptions.DBusException('refused', name='") +
                             c.error_name + "')"));
    ASSERT_TRUE(logind.ClearCalls());
    auto locked = session->Lock();
    EXPECT_EQ(locked.has_value(), c.want_ok);
    if (!locked) {
      EXPECT_EQ(locked.error().Text(), "power: LockSession: refused");
    }
    auto got = logind.Calls();
    ASSERT_TRUE(got) << got.error().Text();
    std::vector<std::string> methods;
    for (const auto& call : *got) methods.push_back(call.method);
    EXPECT_EQ(methods, c.want_methods);
  }
  ASSERT_TRUE(logind.AddMethod("org.freedesktop.login1.Manager", "LockSession", "s", "", ""));
}

TEST(LogindSessionTest, LockedFollowsTheSessionsLockedHint) {
  DBUS_MOCK_OR_SKIP();
  {
    // No session known to logind: no lock source, so never locked.
    test::LogCapture logs;
    EXPECT_FALSE(NewLogindSession()->Locked());
    EXPECT_TRUE(logs.Has("lock_source reason=none")) << logs.Text();
  }
  const auto logind = test::LogindManager();
  auto added = logind.CallStrings("org.freedesktop.DBus.Mock", "AddSession",
                                  {"auto", "seat0", "1000", "user", "true"}, "ssusb");
  ASSERT_TRUE(added) << added.error().Text();
  // Each run starts without a session, also when repeated in one process.
  const test::ScopedMockSession remove_at_end(*added);
  const test::MockObject mock_session("org.freedesktop.login1", *added);
  auto session = NewLogindSession();
  EXPECT_FALSE(session->Locked());
  ASSERT_TRUE(
      mock_session.CallStrings("org.freedesktop.login1.Session", "SetLockedHint", {"true"}, "b"));
  EXPECT_TRUE(session->Locked());
  ASSERT_TRUE(
      mock_session.CallStrings("org.freedesktop.login1.Session", "SetLockedHint", {"false"}, "b"));
  EXPECT_FALSE(session->Locked());
}

}  // namespace
}  // namespace qv::platform
