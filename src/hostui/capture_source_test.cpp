#include "hostui/capture_source.h"

#include <gtest/gtest.h>

#include <optional>

#include "core/fake_clock.h"
#include "platform/clipboard/fake_pasteboard.h"
#include "signaling/client.h"
#include "signaling/fake_transport.h"
#include "testing/log_capture.h"

namespace qv::hostui {
namespace {

TEST(ScreenLockTest, AnswersFromTheLockSource) {
  const struct {
    const char* name;
    std::optional<bool> answer;
    bool locked;
  } kCases[] = {
      {"unlocked", false, false},
      {"locked", true, true},
      {"source does not answer", std::nullopt, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    platform::FakeLockSource source;
    source.Set(c.answer);
    CaptureSourceControl control(&source);
    EXPECT_EQ(control.ConsoleRequestLocked(), c.locked);
    EXPECT_EQ(control.KeyRequestLocked(), c.locked);
  }
}

TEST(ScreenLockTest, NoLockSourceCountsAsUnlockedAndSaysSoOnce) {
  test::LogCapture log;
  CaptureSourceControl control(nullptr);
  EXPECT_FALSE(control.ConsoleRequestLocked());
  EXPECT_FALSE(control.KeyRequestLocked());
  EXPECT_FALSE(control.ConsoleRequestLocked());
  EXPECT_EQ(log.Count("[CAPTURE] lock_source reason=none locked=false"), 1);
}

class CaptureSourceControlTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  signaling::FakeDialer dialer_;
  signaling::Client client_{"wss://service.example/ws", signaling::AgentInfo{}, dialer_, clock_};
  CaptureSourceControl control_{nullptr};
};

TEST_F(CaptureSourceControlTest, PortableCopiesCaptureWithoutABroker) {
  // A gate left selected from before must not survive the connect.
  control_.broker().SetGate(hostbroker::Gate::New(clock_, "own"));
  control_.ConfigureDesktopBackend(client_, desktopinstall::CurrentState());
  EXPECT_FALSE(control_.BrokerInstalled());
  EXPECT_EQ(control_.broker().CurrentGate(), nullptr);
  EXPECT_EQ(client_.DesktopBackend(), nullptr);
  EXPECT_EQ(control_.PrepareCaptureSource("console"), nullptr);

  std::optional<BrokerActivationOutcome> outcome;
  control_.ScheduleBrokerActivationThen(
      "console", [&](BrokerActivationOutcome o, std::uint32_t) { outcome = o; });
  EXPECT_EQ(outcome, BrokerActivationOutcome::kNotActivated);
}

TEST_F(CaptureSourceControlTest, RetirementKeepsTheWantedTargetAndStalesOlderStarts) {
  auto gate = hostbroker::Gate::New(clock_, "own");
  control_.broker().SetGate(gate);
  auto start = control_.broker().Begin(gate);
  ASSERT_TRUE(start.has_value());

  const struct {
    const char* target;
    std::string want;
  } kCases[] = {
      {"console", "console"}, {"", "console"},  // an empty target keeps the last one
      {"own", "own"},         {"console", "console"},
      {"session", "own"},  // any other target is the own desktop
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    EXPECT_TRUE(control_.RetireBrokerTo(c.target));
    EXPECT_EQ(control_.BrokerTarget(), c.want);
    EXPECT_EQ(control_.broker().CurrentGate(), nullptr);
  }
  // The running start was cancelled and its late result is refused.
  EXPECT_TRUE(start->ctx.IsDone());
  EXPECT_FALSE(
      control_.broker().Publish(start->token, gate, std::make_shared<desktopbroker::Client>()));
}

}  // namespace
}  // namespace qv::hostui
