// The notifier's queue and its one decision about the desktop's support.
#include "platform/notifier/notifier.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/notifier/fake_notifier.h"
#include "testing/log_capture.h"

namespace qv::platform {
namespace {

struct Rig {
  Rig() {
    auto owned = std::make_unique<RecordingNotifier>();
    fake = owned.get();
    notifier = std::make_unique<SystemNotifier>(std::move(owned));
  }
  RecordingNotifier* fake = nullptr;
  std::unique_ptr<SystemNotifier> notifier;
};

TEST(SystemNotifierTest, ShowsNoticesInOrderWithFreshIdentifiers) {
  Rig rig;
  rig.notifier->Show("queued before start", "a");
  rig.notifier->Start();
  rig.notifier->Start();
  rig.notifier->Show("second", "b & <c>");
  ASSERT_TRUE(rig.fake->AwaitSent(2));
  const auto sent = rig.fake->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].title, "queued before start");
  EXPECT_EQ(sent[1].title, "second");
  EXPECT_EQ(sent[1].body, "b & <c>");  // the backend escapes for its server
  EXPECT_EQ(sent[1].subtitle, "");
  const std::regex id("quorvane-[0-9a-f]{24}");
  EXPECT_TRUE(std::regex_match(sent[0].id, id)) << sent[0].id;
  EXPECT_TRUE(std::regex_match(sent[1].id, id)) << sent[1].id;
  EXPECT_NE(sent[0].id, sent[1].id);
  EXPECT_EQ(rig.fake->initializations(), 1);
  EXPECT_EQ(rig.fake->authorizations(), 1);
}

TEST(SystemNotifierTest, SupportDecidedOnceAtTheFirstNotice) {
  const struct {
    const char* name;
    std::optional<Error> init_error;
    Result<bool> authorization;
    const char* want_line;
    int want_authorizations;
  } kCases[] = {
      {"no support", Error::New("no bus"), true, "[NOTIFY] unavailable: no bus", 0},
      {"refused", std::nullopt, false, "[NOTIFY] not authorized (granted=false, err=<nil>)", 1},
      {"authorisation failed", std::nullopt, std::unexpected(Error::New("no server")),
       "[NOTIFY] not authorized (granted=false, err=no server)", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    Rig rig;
    if (c.init_error) rig.fake->FailInitialize(*c.init_error);
    rig.fake->SetAuthorization(c.authorization);
    rig.notifier->Start();
    rig.notifier->Show("one \"quoted\"", "x");
    rig.notifier->Show("two", "y");
    ASSERT_TRUE(logs.Await("[NOTIFY] not shown: \"two\""));
    EXPECT_EQ(logs.Count(c.want_line), 1) << logs.Text();
    EXPECT_TRUE(logs.Has("[NOTIFY] not shown: \"one \\\"quoted\\\"\"")) << logs.Text();
    EXPECT_TRUE(rig.fake->sent().empty());
    EXPECT_EQ(rig.fake->initializations(), 1);
    EXPECT_EQ(rig.fake->authorizations(), c.want_authorizations);
  }
}

TEST(SystemNotifierTest, SendFailuresAreLoggedAndTheNextNoticeStillGoes) {
  test::LogCapture logs;
  Rig rig;
  rig.fake->FailSend(Error::New("server gone"));
  rig.notifier->Start();
  rig.notifier->Show("lost", "x");
  ASSERT_TRUE(logs.Await("[NOTIFY] failed: server gone"));
  rig.fake->FailSend(std::nullopt);
  rig.notifier->Show("next", "y");
  ASSERT_TRUE(rig.fake->AwaitSent(1));
  EXPECT_EQ(rig.fake->sent()[0].title, "next");
}

TEST(SystemNotifierTest, SixteenWaitWhileOneIsShownAndTheNextIsDropped) {
  test::LogCapture logs;
  Rig rig;
  rig.fake->Hold();
  rig.notifier->Start();
  rig.notifier->Show("busy", "");
  ASSERT_TRUE(rig.fake->AwaitAuthorizing());
  for (std::size_t i = 0; i < SystemNotifier::kQueueCapacity; ++i) {
    rig.notifier->Show("waiting " + std::to_string(i), "");
  }
  EXPECT_FALSE(logs.Has("queue full"));
  rig.notifier->Show("one too many", "");
  EXPECT_EQ(logs.Count("[NOTIFY] queue full, dropped: \"one too many\""), 1) << logs.Text();
  rig.fake->Release();
  ASSERT_TRUE(rig.fake->AwaitSent(SystemNotifier::kQueueCapacity + 1));
  const auto sent = rig.fake->sent();
  EXPECT_EQ(sent.front().title, "busy");
  EXPECT_EQ(sent.back().title, "waiting 15");
}

}  // namespace
}  // namespace qv::platform
