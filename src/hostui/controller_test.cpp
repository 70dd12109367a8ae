// The controller on the fake clock over scripted signaling transports: the
// permission gate and its one-second poll, the connection lifecycle with the
// reconnect after a client ends, which client's reports count, and what each
// connect hands the client (host prover, lock probe) and the start's update
// check shows in the chrome.
#include "hostui/controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/codec.h"
#include "core/fake_clock.h"
#include "core/format.h"
#include "foundation/i18n/i18n.h"
#include "hostui/uistate/view_model.h"
#include "identity/pqsession/initiator_test_util.h"
#include "platform/clipboard/fake_pasteboard.h"
#include "platform/keystore/fake_keystore.h"
#include "signaling/client_test_fixture.h"
#include "signaling/fake_transport.h"
#include "signaling/message.h"
#include "testing/http_test_server.h"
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
    o.server_url = server_url_;
    o.version = version_;
    o.metadata_path = metadata_path_;
    o.lock_source = lock_source_;
    o.prover = {.signed_identity = [signed_build = signed_build_] { return signed_build; },
                .key_store = keys_,
                .device_id = [] { return std::string("dev-1"); },
                .clock = &clock_};
    o.language = "en";
    o.taps = taps_;
    // Never the user's own account state file.
    o.account.default_state_file = []() -> Result<std::shared_ptr<enroll::StateFile>> {
      return Fail(Error::New("no configuration folder in tests"));
    };
    o.diagnostics = diagnostics_;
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
      if (retain_clients_) clients_.push_back(c);
      return c;
    };
    controller_ = std::make_unique<Controller>(std::move(o));
    // The listener may run while the controller is being destroyed, when
    // controller_ no longer points at it.
    controller_->Subscribe([this, c = controller_.get()] {
      const auto v = c->View();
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
  // The operator `op_` asks for view and control in the session of `code`.
  void Request(FakeLink& link, const std::string& id, const std::string& code = "ABCD1234") {
    signaling::ConnectionRequestPayload p;
    p.request_id = id;
    p.session_id = "s-" + code;
    p.admin_id = "admin-1";
    p.admin_email = "op@example.com";
    p.permissions = std::vector<std::string>{"view", "control"};
    p.expires_at = FormatRFC3339(clock_.Now() + 60s);
    p.client_key = Base64UrlEncode(op_.spki());
    link.DeliverText(signaling::EncodeMessage(signaling::MakeMessage("connection_request", p)));
  }
  // The decisions `link` carried, as "type:request".
  static std::vector<std::string> Decisions(FakeLink& link) {
    std::vector<std::string> out;
    for (const auto& frame : link.Written()) {
      auto m = signaling::DecodeMessage(frame);
      if (!m || (m->type != "connection_deny" && m->type != "connection_approve")) continue;
      auto d = signaling::DecodePayload<signaling::ConnectionDecisionPayload>(m->payload);
      if (d) out.push_back(m->type + ":" + d->request_id);
    }
    return out;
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

  // What Make builds from. A development build never checks for updates, so
  // the tests that do not ask for one make no request.
  std::string server_url_ = "wss://example.test/ws";
  buildinfo::Version version_ = [] {
    buildinfo::Version v;
    v.development = true;
    return v;
  }();
  std::string metadata_path_;
  platform::LockSource* lock_source_ = nullptr;
  std::shared_ptr<signaling::DiagnosticsUploadHandler> diagnostics_;
  bool signed_build_ = false;
  std::shared_ptr<platform::FakeKeyStore> keys_ = std::make_shared<platform::FakeKeyStore>();
  ClientTaps taps_;
  // Whether the fixture keeps every client alive; the product does not.
  bool retain_clients_ = true;

  FakeClock clock_;
  signaling::FakeDialer dialer_;
  std::atomic<int> reads_{0};
  std::mutex mu_;
  PermissionState perms_;
  std::vector<std::shared_ptr<Client>> clients_;
  std::vector<Card> cards_;
  int uuids_ = 0;
  std::unique_ptr<Controller> controller_;
  pqsession::testing::OperatorPair op_;
};

// A window that goes away cancels its subscription first; a change being
// announced on another thread at that moment must be over before the
// cancel returns, or the window's memory is used after it is freed.
TEST_F(ControllerTest, CancellingASubscriptionWaitsForTheCallUnderWay) {
  Make();
  std::promise<void> entered;
  std::promise<void> cancelling;
  std::shared_future<void> cancel_started = cancelling.get_future().share();
  std::atomic<bool> finished{false};
  std::atomic<bool> first{true};
  auto cancel = controller_->Subscribe([&] {
    if (!first.exchange(false)) return;
    entered.set_value();
    cancel_started.wait();
    // Long enough that a cancel which does not wait returns first.
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread announcer([&] { controller_->SetLanguage("de"); });
  entered.get_future().wait();
  std::thread canceller([&] {
    cancelling.set_value();
    cancel();
    EXPECT_TRUE(finished) << "the cancel returned while the listener ran";
  });
  canceller.join();
  announcer.join();
  // Cancelled: a later change reaches it no more, and cancelling from
  // inside a listener does not wait for itself.
  first = true;
  controller_->SetLanguage("es");
  EXPECT_TRUE(first);
  std::function<void()> self_cancel;
  int calls = 0;
  self_cancel = controller_->Subscribe([&] {
    ++calls;
    self_cancel();
  });
  controller_->SetLanguage("en");
  controller_->SetLanguage("de");
  EXPECT_EQ(calls, 1);
}

TEST_F(ControllerTest, MissingPermissionsHoldTheConnectUntilThePollSeesThem) {
  Make(Perms(true, false));
  Link();
  controller_->Start();
  EXPECT_TRUE(controller_->View().permissions.show);
  EXPECT_EQ(reads_.load(), 1);  // read once at construction

  // Each second the poller reads again; nothing dials while one is missing.
  // Two sleepers: the poller and the update check's four-hour wait.
  for (int tick = 1; tick <= 3; ++tick) {
    ASSERT_TRUE(clock_.AwaitPendingTimers(2));
    clock_.Advance(999ms);
    EXPECT_EQ(reads_.load(), tick);
    clock_.Advance(1ms);
    ASSERT_TRUE(test::WaitUntil([&] { return reads_.load() == tick + 1; }));
  }
  EXPECT_EQ(dialer_.Dials(), 0u);

  SetPerms(Perms(true, true));
  ASSERT_TRUE(clock_.AwaitPendingTimers(2));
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
  // The window reads the code in groups, under the status line of its language.
  const struct {
    const char* lang;
    const char* status;
  } kTexts[] = {
      {"en", "Waiting for a technician"},
      {"es", "Esperando a un técnico"},
      {"de", "Warten auf einen Techniker"},
  };
  for (const auto& t : kTexts) {
    SCOPED_TRACE(t.lang);
    controller_->SetLanguage(t.lang);
    const auto view = controller_->GetSnapshot().view;
    EXPECT_EQ(view.code, "ABCD 1234");
    EXPECT_EQ(view.status_text, t.status);
  }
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

// In the product nothing but the controller holds a client: the one a new
// connection replaces goes when it is adopted, and closing it reports its
// end into the controller once more.
TEST_F(ControllerTest, AReplacedClientHeldNowhereElseGoesQuietly) {
  retain_clients_ = false;
  // The state handler's own copy of the client is gone once its tap ran: the
  // client's reading task holds none when the client is replaced.
  // Shared: the tap still runs while the fixture tears the controller down,
  // after this body has returned.
  auto waiting_handled = std::make_shared<std::atomic<bool>>(false);
  taps_.state = [waiting_handled](const signaling::SessionState& s) {
    if (s.state == "waiting") *waiting_handled = true;
  };
  Make();
  auto link = Link();
  controller_->Start();
  ASSERT_TRUE(link->AwaitWritten(1));
  Created(*link, "ABCD1234");
  ASSERT_TRUE(AwaitCode("ABCD1234"));
  ASSERT_TRUE(test::WaitUntil([&] { return waiting_handled->load(); }));

  auto second = Link();
  controller_->RevokeAndCloseClient(controller_->CurrentClient());
  ASSERT_TRUE(second->AwaitWritten(1));
  Created(*second, "EFGH5678");
  ASSERT_TRUE(AwaitCode("EFGH5678"));
  EXPECT_EQ(controller_->View().card, Card::kCode);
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
  const auto first_handler = signaling::ClientTestAccess::ConsentHandlerOf(*first);
  ASSERT_NE(first_handler, nullptr);
  auto second = Link();
  first->Close();
  ASSERT_TRUE(second->AwaitWritten(1));
  Created(*second, "EFGH5678");
  ASSERT_TRUE(AwaitCode("EFGH5678"));

  // A request the first client read just before it ended reaches the
  // controller after the second took over: it is not the second's.
  signaling::ConsentRequest r;
  r.request_id = "req-1";
  first_handler->OnConsentRequest(r);
  EXPECT_FALSE(controller_->PendingConsent().has_value());
  EXPECT_FALSE(controller_->Status().pending);

  // The second client's own request waits for the user; the first cannot
  // close it.
  Request(*second, "req-2", "EFGH5678");
  ASSERT_TRUE(test::WaitUntil([&] { return controller_->Status().pending; }));
  first_handler->OnConsentClosed("req-2", "client_closed");
  ASSERT_TRUE(controller_->PendingConsent().has_value());
  EXPECT_EQ(controller_->PendingConsent()->request_id, "req-2");
  EXPECT_EQ(controller_->View().card, Card::kPending);
}

// Records what the taps see, and what the controller had taken by then.
class TapRecord final : public signaling::ConsentHandler {
 public:
  explicit TapRecord(std::function<std::string()> pending) : pending_(std::move(pending)) {}
  void OnConsentRequest(const signaling::ConsentRequest& r) override {
    Add("request:" + r.request_id + " pending:" + pending_());
  }
  void OnConsentClosed(const std::string& id, const std::string& reason) override {
    Add("closed:" + id + ":" + reason + " pending:" + pending_());
  }
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::function<std::string()> pending_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(ControllerTest, TapsSeeEveryClientsReportsAfterTheControllerTookThem) {
  std::atomic<Controller*> controller{nullptr};
  const auto pending = [&] {
    auto p = controller.load()->PendingConsent();
    return p ? p->request_id : std::string("none");
  };
  auto record = std::make_shared<TapRecord>(pending);
  taps_.consent = record;
  // A waiting state's code is in the status by the time the tap sees it.
  taps_.state = [&, record](const signaling::SessionState& s) {
    std::string line = "state:" + s.state + ":" + s.reason;
    if (s.state == "waiting") line += " code:" + controller.load()->Status().session_code;
    record->Add(line);
  };
  taps_.connected = [record] { record->Add("connected"); };
  Make();
  controller = controller_.get();
  auto link = Link();
  controller_->Start();
  ASSERT_TRUE(link->AwaitWritten(1));
  Created(*link, "ABCD1234");
  ASSERT_TRUE(AwaitCode("ABCD1234"));
  Request(*link, "r1");
  // The taps run on the client's reading task, after the controller's
  // listeners: the request is decided once it is tapped.
  ASSERT_TRUE(test::WaitUntil([&] {
    const auto all = record->Lines();
    return std::find(all.begin(), all.end(), "state:requesting:") != all.end();
  }));
  ASSERT_TRUE(controller_->DenyConsent("r1"));

  // A client the controller let go of is still tapped to its last word.
  auto second = Link();
  controller_->Reconnect();
  ASSERT_TRUE(second->AwaitWritten(1));
  // Each client's Connect answered once; when, against its first state, is
  // the client's business.
  ASSERT_TRUE(test::WaitUntil([&] {
    const auto all = record->Lines();
    return std::count(all.begin(), all.end(), "connected") == 2;
  }));
  auto lines = record->Lines();
  std::erase(lines, "connected");
  const std::vector<std::string> want = {
      "state:waiting: code:ABCD1234",
      "request:r1 pending:r1",
      "state:requesting:",
      "closed:r1:denied pending:none",
      "state:waiting:denied code:ABCD1234",
      "state:ended:client_closed",
  };
  EXPECT_EQ(lines, want);
}

TEST_F(ControllerTest, ApprovalGoesThroughTheDeliveringClientAfterTheDelay) {
  Make();
  auto link = Link();
  controller_->Start();
  ASSERT_TRUE(link->AwaitWritten(1));
  Created(*link, "ABCD1234");
  ASSERT_TRUE(AwaitCode("ABCD1234"));

  Request(*link, "r1");
  ASSERT_TRUE(test::WaitUntil([&] { return controller_->Status().pending; }));
  EXPECT_EQ(controller_->View().card, Card::kPending);
  controller_->MarkConsentShown("r1");
  const std::vector<std::string> rights = {"view", "control"};

  clock_.Advance(2900ms);
  auto early = controller_->ApproveConsent("r1", rights, false);
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(Is(early.error(), ErrApproveTooEarly()));
  EXPECT_EQ(controller_->GetSnapshot().consent_failure, ErrApproveTooEarly().Text());
  EXPECT_TRUE(controller_->Status().pending);
  EXPECT_EQ(Decisions(*link), std::vector<std::string>{});

  clock_.Advance(100ms);
  ASSERT_TRUE(controller_->ApproveConsent("r1", rights, false).has_value());
  EXPECT_EQ(Decisions(*link), std::vector<std::string>{"connection_approve:r1"});
  EXPECT_FALSE(controller_->PendingConsent().has_value());
  EXPECT_FALSE(controller_->Status().pending);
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

class RecordingUploader final : public signaling::DiagnosticsUploadHandler {
 public:
  void HandleRequest(const diagupload::Request& r) override {
    std::lock_guard lock(mu);
    reports.push_back(r.report_id);
  }
  std::vector<std::string> Reports() {
    std::lock_guard lock(mu);
    return reports;
  }
  std::mutex mu;
  std::vector<std::string> reports;
};

TEST_F(ControllerTest, TheServicesLogRequestReachesTheUploaderAndTheWindow) {
  auto uploader = std::make_shared<RecordingUploader>();
  diagnostics_ = uploader;
  Make();
  auto link = Link();
  controller_->Start();
  ASSERT_TRUE(link->AwaitWritten(1));
  Created(*link, "ABCD1234");
  ASSERT_TRUE(AwaitCode("ABCD1234"));
  EXPECT_EQ(controller_->Status().diag_uploaded_at, uistate::Time{});
  signaling::DiagUploadRequestPayload p;
  p.session_id = "s-ABCD1234";
  p.report_id = "report-1";
  p.upload_token = "token";
  p.expires_at = FormatRFC3339(clock_.Now() + 60s);
  p.trigger = "manual";
  link->DeliverText(signaling::EncodeMessage(signaling::MakeMessage("diag_upload_request", p)));
  ASSERT_TRUE(test::WaitUntil([&] { return !uploader->Reports().empty(); }));
  EXPECT_EQ(uploader->Reports(), std::vector<std::string>{"report-1"});
  ASSERT_TRUE(
      test::WaitUntil([&] { return controller_->Status().diag_uploaded_at != uistate::Time{}; }));
  EXPECT_EQ(controller_->Status().diag_uploaded_at,
            std::chrono::time_point_cast<std::chrono::seconds>(clock_.Now()));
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

TEST_F(ControllerTest, EachConnectHandsTheClientTheHostProver) {
  const struct {
    const char* name;
    bool signed_build;
    bool prover;
  } kCases[] = {
      {"signed build", true, true},
      {"no code identity", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    signed_build_ = c.signed_build;
    Make();
    auto link = Link();
    controller_->Start();
    ASSERT_TRUE(link->AwaitWritten(1));
    // The prover also signs the post-quantum handshakes.
    EXPECT_EQ(ClientAt(Clients() - 1)->PQPrimary() != nullptr, c.prover);
    controller_.reset();
  }
}

TEST_F(ControllerTest, TheAccountRowFollowsTheCurrentClientsComputerState) {
  signed_build_ = true;  // a prover, so the account has a signer
  Make();
  auto link = Link();
  controller_->Start();
  ASSERT_TRUE(link->AwaitWritten(1));
  EXPECT_FALSE(controller_->AccountRow().visible);  // no computer state yet, nothing stored
  link->DeliverText(R"({"type":"session_created","payload":{"session_id":"s-1","code":"12345678",)"
                    R"("instance_id":"inst","enroll_modes":["loopback"]}})");
  link->DeliverText(R"({"type":"computer_state","payload":{"enrolled":false}})");
  ASSERT_TRUE(test::WaitUntil([&] { return controller_->AccountRow().action == "enroll"; }));
  EXPECT_EQ(controller_->AccountRow().line, "Account: not linked");
  EXPECT_TRUE(controller_->AccountRow().action_enabled);
  link->DeliverText(R"({"type":"computer_state","payload":{"enrolled":true,"computer_id":"c-1",)"
                    R"("owner_label":"Ann Owner","owner_kind":"user","owner_id":"u-1"}})");
  ASSERT_TRUE(test::WaitUntil([&] { return controller_->AccountRow().action == "unenroll"; }));
  EXPECT_EQ(controller_->AccountRow().line, "Owner: Ann Owner");
  link->DeliverText(R"({"type":"computer_state","payload":{"enrolled":false,"reason":"removed",)"
                    R"("removed_by":"admin"}})");
  ASSERT_TRUE(test::WaitUntil([&] {
    return controller_->AccountRow().note == "This computer was unlinked by an administrator.";
  }));
}

TEST_F(ControllerTest, TheClientsLockProbeAsksTheLockSource) {
  pqsession::testing::OperatorPair op;
  platform::FakeLockSource source;
  const struct {
    const char* name;
    bool has_source;
    std::optional<bool> answer;
    bool refused;
  } kCases[] = {
      {"locked", true, true, true},
      {"unlocked", true, false, false},
      // An unknown lock must not let a request for a locked screen through.
      {"source does not answer", true, std::nullopt, true},
      {"no lock source on this machine", false, std::nullopt, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    source.Set(c.answer);
    lock_source_ = c.has_source ? &source : nullptr;
    Make();
    auto link = Link();
    controller_->Start();
    ASSERT_TRUE(link->AwaitWritten(1));
    Created(*link, "ABCD1234");
    ASSERT_TRUE(AwaitCode("ABCD1234"));

    // A request the owner may make only while the screen is locked.
    signaling::ConnectionRequestPayload p;
    p.request_id = "r1";
    p.session_id = "s-ABCD1234";
    p.admin_id = "admin-1";
    p.admin_email = "op@example.com";
    p.permissions = std::vector<std::string>{"view", "control"};
    p.expires_at = FormatRFC3339(clock_.Now() + 60s);
    p.client_key = Base64UrlEncode(op.spki());
    p.owner_reach = std::vector<std::string>{"locked"};
    link->DeliverText(signaling::EncodeMessage(signaling::MakeMessage("connection_request", p)));

    const auto denied = [&] {
      for (const auto& frame : link->Written()) {
        auto m = signaling::DecodeMessage(frame);
        if (!m || m->type != "connection_deny") continue;
        auto d = signaling::DecodePayload<signaling::ConnectionDecisionPayload>(m->payload);
        if (d) return d->reason;
      }
      return std::string();
    };
    const auto asked = [&] { return controller_->PendingConsent() ? 1u : 0u; };
    ASSERT_TRUE(test::WaitUntil([&] { return !denied().empty() || asked() > 0; }));
    EXPECT_EQ(denied(), c.refused ? "host_locked" : "");
    EXPECT_EQ(asked(), c.refused ? 0u : 1u);
    controller_.reset();
  }
}

// The computer's zone, as the window's clocks read it: one hour ahead of
// UTC (the C library reads TZ; no zone files needed).
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

// Metadata of the newest build of the one artifact the update tables list
// besides Windows', as the service's download endpoint answers it.
std::string LatestMacBuild() {
  return R"({"id":"macos-universal","kind":"portable-host","platform":"darwin",)"
         R"("arch":"universal","build_id":"20260301T120000Z","built_at":"2026-03-01T12:00:00Z",)"
         R"("file_name":"Zelmiranth-mac.dmg","size_bytes":1000,"sha256":")" +
         std::string(64, 'a') +
         R"(","download_path":"/api/downloads/file/macos-universal/20260301T120000Z"})";
}

TEST_F(ControllerTest, TheStartsUpdateCheckAndTheVersionLineReachTheChrome) {
  const ScopedZone zone("CET-1");
  test::HttpTestServer server([](const test::HttpTestServer::Request&) {
    return test::HttpTestServer::Reply{test::HttpTestServer::JsonResponse(200, LatestMacBuild())};
  });
  ASSERT_NE(server.port(), 0);
  server_url_ = server.SignalingURL();
  metadata_path_ = "/api/downloads/latest/macos-universal";

  const struct {
    const char* lang;
    const char* version_line;
    const char* no_updates;
    const char* banner;
  } kTexts[] = {
      {"en", "Version: 20260101T000000Z · Build: 1 January, 01:00 · Running without installation",
       "No updates available", "A new version from 1 March, 13:00 is available."},
      {"es",
       "Versión: 20260101T000000Z · Compilación: 1 de enero, 01:00 · Se ejecuta sin instalación",
       "No hay actualizaciones", "Hay disponible una nueva versión del 1 de marzo, 13:00."},
      {"de", "Version: 20260101T000000Z · Build: 1. Januar, 01:00 · Läuft ohne Installation",
       "Keine Updates verfügbar", "Eine neue Version vom 1. März, 13:00 ist verfügbar."},
  };
  // This platform has no row in the update tables: the service answers, and
  // nothing is offered. A build of the platform that has one is offered the
  // newer build.
  for (const char* platform : {"linux", "darwin"}) {
    SCOPED_TRACE(platform);
    const bool offered = std::string_view(platform) == "darwin";
    version_ = buildinfo::Version{.product = "Quorvane",
                                  .version = "20260101T000000Z",
                                  .build_id = "20260101T000000Z",
                                  .build_time_utc = "2026-01-01T00:00:00Z",
                                  .platform = platform,
                                  .arch = "amd64",
                                  .development = false};
    Make();
    Link();
    controller_->Start();
    ASSERT_TRUE(test::WaitUntil([&] {
      const auto chrome = controller_->Chrome();
      return chrome.show_update_check_line || chrome.show_banner;
    }));
    for (const auto& t : kTexts) {
      SCOPED_TRACE(t.lang);
      controller_->SetLanguage(t.lang);
      const auto chrome = controller_->Chrome();
      EXPECT_EQ(chrome.version_line, t.version_line);
      EXPECT_EQ(chrome.show_banner, offered);
      EXPECT_EQ(chrome.banner_text, offered ? t.banner : "");
      EXPECT_EQ(chrome.show_update_check_line, !offered);
      EXPECT_EQ(chrome.update_check_line, offered ? "" : t.no_updates);
      EXPECT_EQ(controller_->GetSnapshot().chrome, chrome);
    }
    // "Not now" hides the offer for good, and the check line stays away.
    controller_->DismissUpdate();
    const auto dismissed = controller_->Chrome();
    EXPECT_FALSE(dismissed.show_banner);
    EXPECT_EQ(dismissed.show_update_check_line, !offered);
    controller_.reset();
  }
}

}  // namespace
}  // namespace qv::hostui
