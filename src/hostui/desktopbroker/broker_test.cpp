#include "hostui/desktopbroker/broker.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "core/codec.h"
#include "core/fake_clock.h"
#include "hostui/desktopbroker/ready_gate.h"

namespace qv::desktopbroker {
namespace {

TEST(ReadyGateTest, FirstResolutionWins) {
  FakeClock clock;
  {
    ReadyGate<int> gate(clock);
    EXPECT_FALSE(gate.Resolved());
    EXPECT_TRUE(gate.Publish(7));
    EXPECT_FALSE(gate.Publish(8));
    gate.Fail(Error::New("late"));
    EXPECT_EQ(gate.Outcome().first, std::nullopt);
    EXPECT_TRUE(gate.Outcome().second);
    EXPECT_EQ(gate.Peek(), 7);
    auto got = gate.Wait(std::chrono::seconds(0));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 7);
  }
  {
    ReadyGate<int> gate(clock);
    const Error broken = Error::New("broker start failed");
    gate.Fail(broken);
    EXPECT_FALSE(gate.Publish(7));
    EXPECT_TRUE(gate.Resolved());
    EXPECT_EQ(gate.Peek(), std::nullopt);
    ASSERT_TRUE(gate.Outcome().first.has_value());
    EXPECT_TRUE(gate.Outcome().first->SameAs(broken));
    auto got = gate.Wait(std::chrono::seconds(1));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().SameAs(broken));
  }
}

TEST(ReadyGateTest, WaitEndsAtItsLimitWithoutFailingTheGate) {
  FakeClock clock;
  ReadyGate<int> gate(clock);
  auto now = gate.Wait(std::chrono::seconds(0));
  ASSERT_FALSE(now.has_value());
  EXPECT_TRUE(now.error().SameAs(ErrGateNotReady()));

  std::optional<Result<int>> waited;
  std::thread waiter([&] { waited = gate.Wait(std::chrono::seconds(5)); });
  ASSERT_TRUE(clock.AwaitPendingTimers(1));
  clock.Advance(std::chrono::seconds(5));
  waiter.join();
  ASSERT_TRUE(waited.has_value());
  ASSERT_FALSE(waited->has_value());
  EXPECT_TRUE(waited->error().SameAs(ErrGateNotReady()));
  EXPECT_FALSE(gate.Resolved());
  EXPECT_TRUE(gate.Publish(3));
}

TEST(ReadyGateTest, PublishWakesAWaiter) {
  FakeClock clock;
  ReadyGate<int> gate(clock);
  std::optional<Result<int>> waited;
  std::thread waiter([&] { waited = gate.Wait(std::chrono::seconds(5)); });
  ASSERT_TRUE(clock.AwaitPendingTimers(1));
  EXPECT_TRUE(gate.Publish(11));
  waiter.join();
  ASSERT_TRUE(waited.has_value() && waited->has_value());
  EXPECT_EQ(**waited, 11);
}

TEST(DesktopStateTest, Validates) {
  const auto state = [](std::string phase, int w, int h) {
    DesktopState s;
    s.lease_id = "lease";
    s.attachment_id = 1;
    s.source_id = 2;
    s.desktop_incarnation = 3;
    s.phase = std::move(phase);
    s.width = w;
    s.height = h;
    return s;
  };
  DesktopState unbound = state("ready", 10, 10);
  unbound.desktop_incarnation = 0;
  DesktopState no_lease = state("ready", 10, 10);
  no_lease.lease_id.clear();
  const struct {
    const char* name;
    DesktopState s;
    const char* error;  // null: valid
  } kCases[] = {
      {"ready", state("ready", 1920, 1080), nullptr},
      {"ready at the limit", state("ready", 16384, 16384), nullptr},
      {"ready 0 by 0", state("ready", 0, 0), "desktopbroker: invalid frame: ready geometry"},
      {"ready too wide", state("ready", 16385, 10), "desktopbroker: invalid frame: ready geometry"},
      {"retiring 0 by 0", state("retiring", 0, 0), nullptr},
      {"retiring too wide", state("retiring", 16385, 0),
       "desktopbroker: invalid frame: retiring geometry"},
      {"retiring negative", state("retiring", 0, -1),
       "desktopbroker: invalid frame: retiring geometry"},
      {"other phase", state("gone", 10, 10), "desktopbroker: invalid frame: desktop phase"},
      {"no incarnation", unbound, "desktopbroker: invalid frame: desktop state binding"},
      {"no lease", no_lease, "desktopbroker: invalid frame: desktop state binding"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = c.s.Validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.error);
    EXPECT_TRUE(Is(got.error(), ErrInvalidFrame()));
  }
}

TEST(StateKeysTest, KeepsOnlyUsableKeys) {
  const std::string good(32, '\x5a');
  // The identity point: y = 1, sign bit clear.
  const std::string identity = *HexDecode("01" + std::string(62, '0'));
  const std::vector<std::string> keys = {
      Base64StdEncode(good),
      Base64StdEncode(std::string(31, '\x5a')),  // short
      Base64StdEncode(identity),                 // small order
      "not base64!",
      Base64UrlEncode(std::string(32, '\xfb')),  // URL alphabet
  };
  EXPECT_EQ(ParseStateKeys(keys), std::vector<std::string>{good});
}

TEST(BrokerClientTest, AnswersForTheOwnDesktopOnly) {
  Client client;
  EXPECT_EQ(client.Target(), "own");
  EXPECT_EQ(OwnSessionConsole(), std::make_pair(false, false));
}

}  // namespace
}  // namespace qv::desktopbroker
