// The controller on the fake clock over scripted signaling transports: the
// permission gate and its one-second poll, the connection lifecycle with the
// reconnect after a client ends, and which client's reports count.
#include "hostui/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/fake_clock.h"
#include "core/format.h"
#include "foundation/i18n/i18n.h"
#include "hostui/uistate/view_model.h"
#include "signaling/client_test_fixture.h"
#include "signaling/fake_transport.h"
#include "testing/wait_until.h"

namespace qv::hostui {
namespace {

using namespace std::chrono_literals;
using signaling::Client;
using signaling::FakeLink;
using uistate::Card;
using uistate::PermissionState;

PermissionState Perms(bool screen, bool input) {
  PermissionState p;
  p.supported = true;
  p.screen_recording = screen;
  p.accessibility = input;
  return p;
}

// Records what the intake is handed, and by which client.
class RecordingIntake final : public ConsentIntake {
 public:
  void OnConsentRequest(Client& from, const signaling::ConsentRequest& r) override {
    std::lock_guard lock(mu);
    requests.emplace_back(&from, r.request_id);
  }
  void OnConsentClosed(Client& from, const std::string& id, const std::string&) override {
    std::lock_guard lock(mu);
    closed.emplace_back(&from, id);
  }
  void MarkConsentShown(const std::string&) override {}
  std::chrono::nanoseconds ConsentApproveWait(const std::string&) override { return {}; }
  Result<void> ApproveConsent(const std::string&, const std::vector<std::string>&, bool) override {
    return {};
  }
  Result<void> DenyConsent(const std::string&) override { return {}; }
  std::optional<signaling::ConsentRequest> PendingConsent() override { return std::nullopt; }
  void DropPending() override { drops++; }

  std::mutex mu;
  std::vector<std::pair<Client*, std::string>> requests;
  std::vector<std::pair<Client*, std::string>> closed;
  std::atomic<int> drops{0};
};

class ControllerTest : public ::testing::Test {
 protected:
  ~ControllerTest() override {
    controller_.reset();
    clients_.clear();
  }

  // The controller over scripted links; `perms` unset: no permission gate.
  void Make(std::optional<PermissionState> perms = std::nullopt) {
    if (perms) SetPerms(*perms);
    Options o;
    o.clock = &clock_;
    o.server_url = "wss://example.test/ws";
    o.language = "en";
    o.consent = intake_;
    if (perms) {
      o.permissions = [this] {
        reads_++;
        std::lock_guard lock(mu_);
        return perms_;
      };
    }
    o.agent_info = [] {
      signaling::AgentInfo a;
      a.machine_id = "host-1";
      a.hostname = "host";
      return a;
    };
    o.new_client = [this](const std::string& url, const signaling::AgentInfo& agent) {
      EXPECT_EQ(agent.os, "linux");
      signaling::ClientOptions co;
      co.random = [] { return 0.5; };
      co.new_uuid = [this] { return Sprintf("uuid-%d", ++uuids_); };
      co.build = [] { return buildinfo::Version{}; };
      auto c = std::make_shared<Client>(url, agent, dialer_, clock_, co);
      std::lock_guard lock(mu_);
      clients_.push_back(c);
      return c;
    };
    controller_ = std::make_unique<Controller>(std::move(o));
    controller_->Subscribe([this] {
      const auto v = controller_->View();
      std::lock_guard lock(mu_);
      cards_.push_back(v.card);
    });
  }

  void SetPerms(PermissionState p) {
    std::lock_guard lock(mu_);
    perms_ = p;
  }

  // Queues a link for the next dial.
  std::shared_ptr<FakeLink> Link() {
    auto link = std::make_shared<FakeLink>(clock_);
    dialer_.PushLink(link);
    return link;
  }

  std::size_t Clients() {
    std::lock_guard lock(mu_);
    return clients_.size();
  }
  std::shared_ptr<Client> ClientAt(std::size_t i) {
    std::lock_guard lock(mu_);
    return clients_.at(i);
  }
  std::vector<Card> Cards() {
    std::lock_guard lock(mu_);
    return cards_;
  }
  void ClearCards() {
    std::lock_guard lock(mu_);
    cards_.clear();
  }

  // The service opens a signaling session with a code on `link`.
  static void Created(FakeLink& link, const std::string& code) {
    link.DeliverText(R"({"type":"session_created","payload":{"session_id":"s-)" + code +
                     R"(","code":")" + code + R"(","instance_id":"inst"}})");
  }
  bool AwaitCard(Card card) {
    return test::WaitUntil([&] { return controller_->View().card == card; });
  }
  bool AwaitCode(const std::string& code) {
    return test::WaitUntil([&] {
      const auto s = controller_->Status();
      return s.connected && s.session_code == code;
    });
  }

  FakeClock clock_;
  signaling::FakeDialer dialer_;
  std::shared_ptr<RecordingIntake> intake_ = std::make_shared<RecordingIntake>();
  std::atomic<int> reads_{0};
  std::mutex mu_;
  PermissionState perms_;
  std::vector<std::shared_ptr<Client>> clients_;
  std::vector<Card> cards_;
  int uuids_ = 0;
  std::unique_ptr<Controller> controller_;
};

TEST_F(ControllerTest, MissingPermissionsHoldTheConnectUntilThePollSeesThem) {
  Make(Perms(true, false));
  Link();
  controller_->Start();
  EXPECT_TRUE(controller_->View().permissions.show);
  EXPECT_EQ(reads_.load(), 1);  // read once at construction

  // Each second the poller reads again; nothing dials while one is missing.
  for (int tick = 1; tick <= 3; ++tick) {
    ASSERT_TRUE(clock_.AwaitPendingTimers(1));
    clock_.Advance(999ms);
    EXPECT_EQ(reads_.load(), tick);
    clock_.Advance(1ms);
    ASSERT_TRUE(test::WaitUntil([&] { return reads_.load() == tick + 1; }));
  }
  EXPECT_EQ(dialer_.Dials(), 0u);

  SetPerms(Perms(true, true));
  ASSERT_TRUE(clock_.AwaitPendingTimers(1));
  clock_.Advance(1s);
  ASSERT_TRUE(dialer_.AwaitDials(1));
  EXPECT_EQ(Clients(), 1u);
  ASSERT_TRUE(test::WaitUntil([&] { return !controller_->View().permissions.show; }));
  // Granted: the poller has stopped.
  const int reads = reads_.load();
  clock_.Advance(3s);
  EXPECT_EQ(reads_.load(), reads);
}

TEST_F(ControllerTest, GrantedAtStartConnectsAtOnceAndShowsTheCode) {
  Make(Perms(true, true));
  auto link = Link();
  controller_->Start();
  ASSERT_TRUE(link->AwaitWritten(1));  // the registration
  Created(*link, "ABCD1234");
  ASSERT_TRUE(AwaitCard(Card::kCode));
  EXPECT_EQ(controller_->Status().session_id, "s-ABCD1234");
  EXPECT_EQ(Clients(), 1u);
}

TEST_F(ControllerTest, AClientThatEndsOnItsOwnIsReplaced) {
  Make();
  auto link = Link();
  controller_->Start();
  ASSERT_TRUE(link->AwaitWritten(1));
  Created(*link, "ABCD1234");
  ASSERT_TRUE(AwaitCode("ABCD1234"));

  auto second = Link();
  ClientAt(0)->Close();
  ASSERT_TRUE(second->AwaitWritten(1));
  EXPECT_EQ(Clients(), 2u);
  EXPECT_EQ(controller_->CurrentClient(), ClientAt(1));
  // The lost connection showed, then the new client started afresh.
  const auto cards = Cards();
  EXPECT_NE(std::find(cards.begin(), cards.end(), Card::kError), cards.end());
  Created(*second, "EFGH5678");
  ASSERT_TRUE(AwaitCode("EFGH5678"));
  EXPECT_EQ(controller_->View().card, Card::kCode);
}

TEST_F(ControllerTest, EndingTheSessionNeverShowsTheLostConnection) {
  Make();
  auto link = Link();
  controller_->Start();
  ASSERT_TRUE(link->AwaitWritten(1));
  Created(*link, "ABCD1234");
  ASSERT_TRUE(AwaitCode("ABCD1234"));
  ClearCards();

  auto second = Link();
  controller_->RevokeAndCloseClient(controller_->CurrentClient());
  ASSERT_TRUE(second->AwaitWritten(1));
  Created(*second, "EFGH5678");
  ASSERT_TRUE(AwaitCode("EFGH5678"));
  const auto cards = Cards();
  EXPECT_NE(std::find(cards.begin(), cards.end(), Card::kEnded), cards.end());
  EXPECT_EQ(std::find(cards.begin(), cards.end(), Card::kError), cards.end());
}

TEST_F(ControllerTest, StatesOfAClientNoLongerCurrentAreIgnored) {
  Make();
  auto link = Link();
  controller_->Start();
  ASSERT_TRUE(link->AwaitWritten(1));
  Created(*link, "ABCD1234");
  ASSERT_TRUE(AwaitCode("ABCD1234"));
  auto old = ClientAt(0);

  auto second = Link();
  old->Close();
  ASSERT_TRUE(second->AwaitWritten(1));
  Created(*second, "EFGH5678");
  ASSERT_TRUE(AwaitCode("EFGH5678"));

  // A late report of the old client: the window keeps the new code.
  signaling::SessionState late;
  late.session_id = "s-old";
  late.state = "ended";
  late.reason = "transport_lost";
  signaling::ClientTestAccess::Publish(*old, late);
  late.state = "waiting";
  late.code = "ZZZZ9999";
  signaling::ClientTestAccess::Publish(*old, late);
  const auto s = controller_->Status();
  EXPECT_EQ(s.session_code, "EFGH5678");
  EXPECT_EQ(s.state, "waiting");
  EXPECT_EQ(s.error, "");
}

TEST_F(ControllerTest, RequestsArePairedWithTheClientThatDeliveredThem) {
  Make();
  auto link = Link();
  controller_->Start();
  ASSERT_TRUE(link->AwaitWritten(1));
  auto first = ClientAt(0);
  auto second = Link();
  first->Close();
  ASSERT_TRUE(second->AwaitWritten(1));
  ASSERT_EQ(controller_->CurrentClient(), ClientAt(1));

  // The first client's handler, as a request it read just before it ended
  // reaches the controller after the second took over.
  ClientConsentHandler handler(intake_, *first);
  signaling::ConsentRequest r;
  r.request_id = "req-1";
  handler.OnConsentRequest(r);
  handler.OnConsentClosed("req-1", "client_closed");
  std::lock_guard lock(intake_->mu);
  ASSERT_EQ(intake_->requests.size(), 1u);
  EXPECT_EQ(intake_->requests[0].first, first.get());
  ASSERT_FALSE(intake_->closed.empty());
  EXPECT_EQ(intake_->closed.back().first, first.get());
}

TEST_F(ControllerTest, ShutdownClosesTheClientAndConnectsNoMore) {
  Make();
  auto link = Link();
  controller_->Start();
  ASSERT_TRUE(link->AwaitWritten(1));
  Link();
  ClearCards();
  controller_->Shutdown();
  EXPECT_TRUE(ClientAt(0)->Done().IsClosed());
  EXPECT_TRUE(controller_->Quitting());
  EXPECT_EQ(controller_->CurrentClient(), nullptr);
  EXPECT_TRUE(Cards().empty());
  EXPECT_EQ(dialer_.Dials(), 1u);
}

TEST_F(ControllerTest, SubscriptionsCancelAlone) {
  Make();
  std::vector<int> calls;
  auto cancel_a = controller_->Subscribe([&] { calls.push_back(1); });
  controller_->Subscribe([&] { calls.push_back(2); });
  controller_->Subscribe(nullptr)();
  controller_->Notify();
  cancel_a();
  cancel_a();
  controller_->Notify();
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 2}));
}

TEST_F(ControllerTest, LanguageOutsideTheCatalogueReadsEnglishAndIsNotSwitchedTo) {
  Make();
  controller_->UpdateStatus([](uistate::Status& s) { s.error = "Connection lost."; });
  controller_->SetLanguage("fr");
  EXPECT_EQ(controller_->Language(), "en");
  controller_->SetLanguage("de");
  EXPECT_EQ(controller_->Status().error, i18n::T("de", "host.error.connectionLost"));
  EXPECT_NE(controller_->Status().error, "Connection lost.");
}

TEST_F(ControllerTest, ThisPlatformsPermissionsFeedTheGate) {
  auto platform = std::make_shared<platform::ScriptedPermissions>();
  auto read = PlatformPermissionsFn(platform);
  EXPECT_TRUE(read().Granted());
  platform->Set({.screen_capture = true, .accessibility = false});
  EXPECT_TRUE(read().Missing());
  EXPECT_FALSE(read().unstable_location);

  Make();
  // No settings pane and no relaunch exist here.
  EXPECT_EQ(controller_->OpenPermissionSettings("screen").error().Text(),
            "privacy settings are unavailable");
  EXPECT_EQ(controller_->Relaunch().error().Text(), "relaunch is unavailable");
}

}  // namespace
}  // namespace qv::hostui
