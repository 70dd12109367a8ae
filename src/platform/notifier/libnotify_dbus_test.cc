// libnotify against a notification server as python-dbusmock plays it (run
// through scripts/with-dbusmock).
#include <gtest/gtest.h>

#include "platform/notifier/libnotify_notifier.h"
#include "testing/dbusmock/dbus_mock.h"
#include "testing/wait_until.h"

namespace qv::platform {
namespace {

// Notify's arguments: app name, replaces id, icon, summary, body, actions,
// hints, timeout.
constexpr std::size_t kSummary = 3, kBody = 4, kHints = 6;

std::vector<test::MockCall> NotifyCalls() {
  std::vector<test::MockCall> out;
  auto calls = test::Notifications().Calls();
  if (!calls) return out;
  for (auto& c : *calls) {
    if (c.method == "Notify") out.push_back(std::move(c));
  }
  return out;
}

TEST(LibnotifyNotifierTest, SendsTitleAndBodyEscapedForTheServer) {
  DBUS_MOCK_OR_SKIP();
  const auto server = test::Notifications();
  const struct {
    const char* name;
    const char* capabilities;  // the server's GetCapabilities answer (Python)
    std::string body;
    std::string want_body;
  } kCases[] = {
      {"markup server", "['body', 'body-markup']", "Owner <b>Ann</b> & \"Co\" 'x'",
       "Owner &lt;b&gt;Ann&lt;/b&gt; &amp; &quot;Co&quot; &apos;x&apos;"},
      {"plain server", "['body']", "Owner <b>Ann</b> & Co", "Owner <b>Ann</b> & Co"},
  };
  auto notifier = NewLibnotifyNotifier();
  ASSERT_TRUE(notifier->Initialize());
  auto granted = notifier->Authorize();
  ASSERT_TRUE(granted) << granted.error().Text();
  EXPECT_TRUE(*granted);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server.AddMethod("org.freedesktop.Notifications", "GetCapabilities", "", "as",
                                 std::string("ret = ") + c.capabilities));
    ASSERT_TRUE(server.ClearCalls());
    ASSERT_TRUE(
        notifier->Send("quorvane-00112233445566778899aabb", "Company <computer>", "", c.body));
    const auto calls = NotifyCalls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_GT(calls[0].args.size(), kHints);
    EXPECT_EQ(calls[0].args[kSummary], "Company <computer>");
    EXPECT_EQ(calls[0].args[kBody], c.want_body);
    EXPECT_NE(calls[0].args[kHints].find(R"("x-quorvane-id": "quorvane-00112233445566778899aabb")"),
              std::string::npos)
        << calls[0].args[kHints];
    EXPECT_NE(calls[0].args[kHints].find(R"("desktop-entry": "com.quorvane.Zelmiranth")"),
              std::string::npos)
        << calls[0].args[kHints];
  }
}

TEST(LibnotifyNotifierTest, SystemNotifierDeliversThroughTheServer) {
  DBUS_MOCK_OR_SKIP();
  ASSERT_TRUE(test::Notifications().ClearCalls());
  auto notifier = NewSystemNotifier();
  notifier->Start();
  notifier->Show("Zelmiranth", "This computer is now managed by Example");
  ASSERT_TRUE(test::WaitUntil([] { return NotifyCalls().size() == 1; }));
  EXPECT_EQ(NotifyCalls()[0].args[kSummary], "Zelmiranth");
}

}  // namespace
}  // namespace qv::platform
