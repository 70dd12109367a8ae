#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/fake_clock.h"
#include "hostui/hostbroker/gate.h"
#include "hostui/hostbroker/prover.h"
#include "identity/hostkey/errors.h"
#include "identity/hostkey/store.h"
#include "platform/keystore/fake_keystore.h"

namespace qv::hostbroker {
namespace {

TEST(HostProverTest, SignedBuildsGetAKeychainProverOnEveryConnect) {
  FakeClock clock;
  auto store = std::make_shared<platform::FakeKeyStore>();
  const ProverEnv signed_env{.signed_identity = [] { return true; },
                             .key_store = store,
                             .device_id = [] { return std::string("dev-1"); },
                             .clock = &clock};
  auto first = HostProver(false, false, signed_env);
  ASSERT_NE(first, nullptr);
  auto key = first->Key(Context::Background());
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  // The key lives in the host-key item, account "v1", so the next connect's
  // prover proves with the same key.
  EXPECT_TRUE(store->Get(hostkey::HostKeyService(), "v1").has_value());
  auto second = HostProver(true, true, signed_env);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  auto again = second->Key(Context::Background());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->Fingerprint(), (*key)->Fingerprint());

  ProverEnv unsigned_env = signed_env;
  unsigned_env.signed_identity = [] { return false; };
  EXPECT_EQ(HostProver(false, false, unsigned_env), nullptr);
}

TEST(HostProverTest, NoPortableKeyHere) {
  auto key = PortableKey();
  ASSERT_FALSE(key.has_value());
  EXPECT_TRUE(key.error().SameAs(hostkey::ErrNoKeyStorage()));
}

class OtherAttachment final : public desktopbroker::Attachment {
 public:
  void Close() override {}
};

TEST(BrokerGateTest, PublishesOnlyABrokerClientForTheOwnDesktop) {
  FakeClock clock;
  const struct {
    const char* name;
    std::string target;
    std::shared_ptr<desktopbroker::Attachment> attachment;
    bool accepted;
    std::string failure;  // the gate's failure afterwards; "" for none
  } kCases[] = {
      {"own client", "own", std::make_shared<desktopbroker::Client>(), true, ""},
      {"console gate", "console", std::make_shared<desktopbroker::Client>(), false,
       "installed broker lease target \"own\" does not match gate target \"console\""},
      {"foreign attachment", "own", std::make_shared<OtherAttachment>(), false,
       "installed broker gate received an unexpected attachment"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto gate = Gate::New(clock, c.target);
    EXPECT_EQ(gate->TargetName(), c.target);
    EXPECT_EQ(gate->Publish(c.attachment), c.accepted);
    auto [err, resolved] = gate->Outcome();
    EXPECT_TRUE(resolved);
    EXPECT_EQ(err ? err->Text() : "", c.failure);
  }
}

TEST(BrokerGateTest, ResolvedGatesKeepTheirFirstOutcome) {
  FakeClock clock;
  auto failed = Gate::New(clock, "own");
  failed->Fail(Error::New("broker start failed"));
  EXPECT_FALSE(failed->Publish(std::make_shared<desktopbroker::Client>()));
  ASSERT_TRUE(failed->Resolve(std::chrono::seconds(0)).has_value());
  EXPECT_EQ(failed->Resolve(std::chrono::seconds(0))->Text(), "broker start failed");
  auto monitors = failed->EnumerateMonitors();
  ASSERT_FALSE(monitors.has_value());
  EXPECT_EQ(monitors.error().Text(), "broker start failed");

  auto open = Gate::New(clock, "console");
  EXPECT_FALSE(open->Resolved());
  auto waited = open->Resolve(std::chrono::seconds(0));
  ASSERT_TRUE(waited.has_value());
  EXPECT_TRUE(waited->SameAs(desktopbroker::ErrGateNotReady()));
  EXPECT_FALSE(open->Resolved());

  Gate unconfigured(nullptr, "console");
  EXPECT_EQ(unconfigured.TargetName(), "own");
  EXPECT_TRUE(unconfigured.Resolved());
  EXPECT_TRUE(unconfigured.Resolve(std::chrono::seconds(1))->SameAs(ErrBackendNotConfigured()));
  EXPECT_FALSE(unconfigured.Publish(std::make_shared<desktopbroker::Client>()));
}

TEST(BrokerGateTest, InstalledBackendIsRefusedHere) {
  FakeClock clock;
  auto gate = Gate::New(clock, "own");
  ASSERT_TRUE(gate->Publish(std::make_shared<desktopbroker::Client>()));
  auto capture = gate->NewCapture(video::CaptureConfig{});
  ASSERT_FALSE(capture.has_value());
  EXPECT_TRUE(capture.error().SameAs(ErrInstalledBackendUnsupported()));
  auto input = gate->NewInput();
  ASSERT_FALSE(input.has_value());
  EXPECT_TRUE(input.error().SameAs(ErrInstalledBackendUnsupported()));

  bool ended = false;
  auto started = StartInstalledBroker(Context::Background(), nullptr, gate, [&] { ended = true; });
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().Text(), "installed desktop backend is only supported on Windows");
  EXPECT_FALSE(ended);
}

class RecordingAttachment final : public desktopbroker::Attachment {
 public:
  void Close() override { ++closed; }
  int closed = 0;
};

TEST(BrokerOwnerTest, StartsOnlyForTheSelectedGateOneAtATime) {
  FakeClock clock;
  Owner owner;
  auto gate = Gate::New(clock, "own");
  EXPECT_FALSE(owner.Begin(gate).has_value());  // not selected
  owner.SetGate(gate);
  EXPECT_EQ(owner.CurrentGate(), gate);
  auto start = owner.Begin(gate);
  ASSERT_TRUE(start.has_value());
  EXPECT_FALSE(owner.Begin(gate).has_value());  // one runs
  auto client = std::make_shared<desktopbroker::Client>();
  EXPECT_FALSE(owner.Publish(start->token + 1, gate, client));
  EXPECT_TRUE(owner.Publish(start->token, gate, client));
  EXPECT_FALSE(owner.Begin(gate).has_value());  // one is live
  owner.ClearStarting(start->token);            // live: kept
  EXPECT_FALSE(owner.Begin(gate).has_value());

  int installed = 0;
  EXPECT_TRUE(owner.InstallIfCurrent(gate, [&](const auto&) { ++installed; }));
  EXPECT_FALSE(owner.InstallIfCurrent(Gate::New(clock, "own"), [&](const auto&) { ++installed; }));
  EXPECT_EQ(installed, 1);
}

TEST(BrokerOwnerTest, RetirementMakesOlderStartsStale) {
  FakeClock clock;
  Owner owner;
  auto gate = Gate::New(clock, "own");
  owner.SetGate(gate);
  auto start = owner.Begin(gate);
  ASSERT_TRUE(start.has_value());
  auto attachment = std::make_shared<RecordingAttachment>();

  // Only-if-current with another token changes nothing.
  EXPECT_FALSE(owner.Retire(start->token + 1, true, nullptr).has_value());
  EXPECT_EQ(owner.CurrentGate(), gate);
  // A guard may refuse.
  EXPECT_FALSE(owner.RetireIf(
      start->token, true, [](const Owner&) { return false; }, nullptr));

  auto next = Gate::New(clock, "console");
  auto retired = owner.RetireIf(
      start->token, true, [&](const Owner& o) { return o.SelectedLocked(gate); },
      [&] { return next; });
  ASSERT_TRUE(retired.has_value());
  EXPECT_EQ(retired->next, next);
  EXPECT_EQ(owner.CurrentGate(), next);
  ASSERT_TRUE(retired->cancel);
  EXPECT_FALSE(start->ctx.IsDone());
  retired->cancel();
  EXPECT_TRUE(start->ctx.IsDone());

  // The old start's late results are refused.
  EXPECT_FALSE(owner.Publish(start->token, next, attachment));
  // Not only-if-current: always retires, here to no gate at all.
  auto again = owner.Retire(0, false, nullptr);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->next, nullptr);
  EXPECT_FALSE(again->cancel);
  EXPECT_EQ(owner.CurrentGate(), nullptr);
}

}  // namespace
}  // namespace qv::hostbroker
