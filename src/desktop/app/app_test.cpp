// The application object over a real controller on the fake clock and a
// recording window: the one-slot view-change queue, raising the window for
// a new request, the approve delay, the bound methods by name and the
// window's effects.
#include "desktop/app/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/codec.h"
#include "core/fake_clock.h"
#include "core/format.h"
#include "core/scoped_temp_dir.h"
#include "foundation/i18n/i18n.h"
#include "identity/pqsession/initiator_test_util.h"
#include "platform/clipboard/fake_pasteboard.h"
#include "platform/keystore/fake_keystore.h"
#include "signaling/fake_transport.h"
#include "signaling/message.h"
#include "testing/log_capture.h"
#include "testing/wait_until.h"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;

// Records what the application object asks of the window. Posted work waits
// until the test runs it, as the toolkit's loop would run it later.
class RecordingWindow final : public WindowContext {
 public:
  void Post(std::function<void()> task) override {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(task));
  }
  void EmitViewChanged() override {
    Record("view-changed");
    if (during_emit) during_emit();
  }
  void Show() override { Record("show"); }
  void Raise() override { Record("raise"); }
  void SetTitle(const std::string& title) override { Record("title " + title); }
  WindowSize Size() override { return size; }
  void Resize(WindowSize s) override {
    Record(Sprintf("resize %dx%d", s.width, s.height));
    size = s;
  }
  Result<void> CopyText(const std::string& text) override {
    Record("copy " + text);
    return {};
  }
  bool Ask(const Question& q) override {
    Record(Sprintf("ask %s|%s|%v|%s|%s", q.title, q.text, q.warning, q.no_label, q.yes_label));
    return answer;
  }
  Result<std::optional<std::string>> PickFile(const std::string& title) override {
    Record("pick " + title);
    return picked;
  }
  void Quit() override { Record("quit"); }

  // Runs the posted work, including work posted while it runs.
  void RunPosted() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mu_);
        if (posted_.empty()) return;
        task = std::move(posted_.front());
        posted_.pop_front();
      }
      task();
    }
  }
  std::size_t Posted() {
    std::lock_guard lock(mu_);
    return posted_.size();
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Count(const std::string& call) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
  }
  void Forget() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  WindowSize size{440, 448};
  bool answer = false;
  Result<std::optional<std::string>> picked = std::optional<std::string>();
  std::function<void()> during_emit;

 private:
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::deque<std::function<void()>> posted_;
  std::vector<std::string> calls_;
};

// The account operations as a test sets them; records the calls.
class FakeAccount final : public AccountPort {
 public:
  Result<void> AccountAction() override { return Rec("account_action"); }
  Result<void> AnswerOwnerConfirm(bool yes) override { return Rec(Sprintf("answer %v", yes)); }
  Result<void> CancelEnroll() override { return Rec("cancel_enroll"); }
  Result<void> EnrollCopyLink() override { return Rec("copy_link"); }
  Result<void> EnrollOpenBrowser() override { return Rec("open_browser"); }
  Result<void> SetAutostartOn(bool on) override { return Rec(Sprintf("autostart %v", on)); }
  void DismissOwnerChange() override { (void)Rec("dismiss_owner_change"); }
  void AnswerStartQuestion(bool yes) override { (void)Rec(Sprintf("start_question %v", yes)); }
  void InstallOrUninstall() override { (void)Rec("install"); }
  void TogglePermanentCard() override { (void)Rec("toggle"); }
  Result<void> StartPermanentLink(bool copy) override { return Rec(Sprintf("permanent %v", copy)); }
  Result<void> Rekey() override { return Rec("rekey"); }
  Result<void> Unenroll() override { return Rec("unenroll"); }
  std::string OwnerQuestion() override {
    std::lock_guard lock(mu);
    return question;
  }
  std::optional<std::string> EnrollLink() override {
    std::lock_guard lock(mu);
    return link;
  }
  bool MarkEnrollLinkCopied(const std::string& l) override {
    (void)Rec("copied " + l);
    return still_current;
  }
  void EnrollLinkNotCopied(const Error& err) override { (void)Rec("not_copied " + err.Text()); }
  void SetEnrollLinkHooks(std::function<void()> r, std::function<void()> e) override {
    ready = std::move(r);
    ended = std::move(e);
  }
  void SetFirmNotifier(std::function<void(const std::string&, const std::string&)> fn) override {
    firm = std::move(fn);
  }
  std::string Diagnostics() override { return R"({"schema":"session-diagnostics/1"})"; }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::string question;
  std::optional<std::string> link;
  bool still_current = true;
  std::optional<Error> fail;
  std::function<void()> ready, ended;
  std::function<void(const std::string&, const std::string&)> firm;

 private:
  Result<void> Rec(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
    if (fail) return Fail(*fail);
    return {};
  }
};

class AppTest : public ::testing::Test {
 protected:
  AppTest() {
    hostui::Options o;
    o.clock = &clock_;
    o.server_url = "wss://example.test/ws";
    o.version.development = true;  // no update check
    o.language = "en";
    o.effects = effects_;
    o.prover = {.signed_identity = [] { return false; },
                .key_store = std::make_shared<platform::FakeKeyStore>(),
                .device_id = [] { return std::string("dev-1"); },
                .clock = &clock_};
    o.agent_info = [] {
      signaling::AgentInfo a;
      a.machine_id = "host-1";
      a.hostname = "host";
      return a;
    };
    o.new_client = [this](const std::string& url, const signaling::AgentInfo& agent) {
      signaling::ClientOptions co;
      co.random = [] { return 0.5; };
      co.new_uuid = [this] { return Sprintf("uuid-%d", ++uuids_); };
      co.build = [] { return buildinfo::Version{}; };
      auto c = std::make_shared<signaling::Client>(url, agent, dialer_, clock_, co);
      // The last reference must never fall on one of the client's own
      // threads (its destructor joins them): the fixture keeps each.
      std::lock_guard lock(clients_mu_);
      clients_.push_back(c);
      return c;
    };
    controller_ = std::make_unique<hostui::Controller>(std::move(o));
    AppOptions ao;
    ao.effects = effects_;
    ao.account = account_;
    ao.pasteboard = pasteboard_;
    ao.view_payload = [] { return std::string(R"({"view":{}})"); };
    ao.notify = [this](const std::string& title, const std::string& text) {
      std::lock_guard lock(account_->mu);
      notices_.push_back(title + "|" + text);
    };
    ao.now_text = [](const std::string& lang) { return "NOW-" + lang; };
    ao.open_url = [this](const std::string& address) -> Result<void> {
      std::lock_guard lock(account_->mu);
      opened_.push_back(address);
      return {};
    };
    ao.show_folder = [this](const std::string& path) -> Result<void> {
      std::lock_guard lock(account_->mu);
      opened_.push_back(path);
      return {};
    };
    app_ = std::make_unique<App>(*controller_, std::move(ao));
  }
  ~AppTest() override {
    app_->Shutdown();
    app_.reset();
    controller_.reset();
    clients_.clear();
  }

  // Starts the window with a registered session "ABCD1234".
  void StartWithSession() {
    link_ = std::make_shared<signaling::FakeLink>(clock_);
    dialer_.PushLink(link_);
    app_->Startup(window_);
    ASSERT_TRUE(link_->AwaitWritten(1));
    link_->DeliverText(
        R"({"type":"session_created","payload":{"session_id":"s-ABCD1234","code":"ABCD1234","instance_id":"inst"}})");
    ASSERT_TRUE(test::WaitUntil([&] { return controller_->Status().session_code == "ABCD1234"; }));
  }
  void Request(const std::string& id) {
    signaling::ConnectionRequestPayload p;
    p.request_id = id;
    p.session_id = "s-ABCD1234";
    p.admin_id = "admin-1";
    p.admin_email = "op@example.com";
    p.permissions = std::vector<std::string>{"view", "control"};
    p.expires_at = FormatRFC3339(clock_.Now() + 60s);
    p.client_key = Base64UrlEncode(op_.spki());
    link_->DeliverText(signaling::EncodeMessage(signaling::MakeMessage("connection_request", p)));
    ASSERT_TRUE(test::WaitUntil([&] {
      auto pending = controller_->PendingConsent();
      return pending && pending->request_id == id;
    }));
  }
  std::string CallText(std::string_view method, const std::string& args) {
    auto r = app_->Call(method, nlohmann::ordered_json::parse(args));
    return r ? *r : "error: " + r.error().Text();
  }

  std::mutex clients_mu_;
  std::vector<std::shared_ptr<signaling::Client>> clients_;  // guarded by clients_mu_
  FakeClock clock_;
  signaling::FakeDialer dialer_;
  int uuids_ = 0;
  pqsession::testing::OperatorPair op_;
  std::shared_ptr<signaling::FakeLink> link_;
  std::shared_ptr<WindowEffects> effects_ = std::make_shared<WindowEffects>();
  std::shared_ptr<FakeAccount> account_ = std::make_shared<FakeAccount>();
  std::shared_ptr<platform::FakePasteboard> pasteboard_ =
      std::make_shared<platform::FakePasteboard>();
  std::vector<std::string> notices_;
  std::vector<std::string> opened_;
  RecordingWindow window_;
  std::unique_ptr<hostui::Controller> controller_;
  std::unique_ptr<App> app_;
};

TEST_F(AppTest, BurstOfChangesQueuesOneViewChangedAtATime) {
  // Before the window exists nothing is queued.
  controller_->Notify();
  EXPECT_EQ(window_.Posted(), 0u);

  StartWithSession();
  window_.RunPosted();
  window_.Forget();
  for (int i = 0; i < 10; ++i) controller_->Notify();
  EXPECT_EQ(window_.Posted(), 1u);

  // Changes while the page hears of the last one: one further event.
  int during = 0;
  window_.during_emit = [&] {
    if (during++ == 0) {
      for (int i = 0; i < 5; ++i) controller_->Notify();
    }
  };
  window_.RunPosted();
  EXPECT_EQ(window_.Count("view-changed"), 2);
  EXPECT_EQ(window_.Posted(), 0u);
}

TEST_F(AppTest, WindowRaisedOnceForEachNewUndecidedRequest) {
  StartWithSession();
  window_.Forget();
  Request("r1");
  // The change reaches the window on the client's thread.
  ASSERT_TRUE(test::WaitUntil([&] { return window_.Count("raise") >= 1; }));
  EXPECT_EQ(window_.Count("raise"), 1);
  // The same request notified again: not raised again.
  controller_->Notify();
  controller_->Notify();
  EXPECT_EQ(window_.Count("raise"), 1);

  // Decided: no longer a reason to raise, and a new request raises again.
  ASSERT_TRUE(app_->Deny("r1").has_value());
  ASSERT_TRUE(test::WaitUntil([&] { return !controller_->PendingConsent(); }));
  Request("r2");
  ASSERT_TRUE(test::WaitUntil([&] { return window_.Count("raise") >= 2; }));
  EXPECT_EQ(window_.Count("raise"), 2);

  // A request the window already decided is not raised for.
  ASSERT_TRUE(app_->Deny("r2").has_value());
  ASSERT_TRUE(test::WaitUntil([&] { return !controller_->PendingConsent(); }));
  controller_->MarkConsentDecided("r3");
  Request("r3");
  // Announced once more on this thread: whatever the client's thread has
  // told the window by now, this call would raise for r3 if anything did.
  controller_->Notify();
  EXPECT_EQ(window_.Count("raise"), 2);

  // An owner question raises once too.
  {
    std::lock_guard lock(account_->mu);
    account_->question = "Is this you?";
  }
  controller_->Notify();
  controller_->Notify();
  EXPECT_EQ(window_.Count("raise"), 3);
}

TEST_F(AppTest, ApproveWithinTheDelayIsRefusedAndLeavesTheRequestOpen) {
  StartWithSession();
  Request("r1");
  controller_->MarkConsentShown("r1");
  clock_.Advance(2900ms);
  auto early = app_->Approve("r1", {"view", "control"});
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Text(), "consent approval before the approve delay ended");
  EXPECT_FALSE(controller_->ConsentDecided("r1"));
  EXPECT_EQ(CallText("Approve", R"(["r1",["view","control"]])"),
            "error: consent approval before the approve delay ended");

  clock_.Advance(100ms);
  EXPECT_EQ(CallText("Approve", R"(["r1",["view","control"]])"), "null");
  EXPECT_TRUE(controller_->ConsentDecided("r1"));
}

TEST_F(AppTest, EveryBoundMethodIsAnsweredAndMisfitArgumentsCallNothing) {
  const auto& names = App::MethodNames();
  EXPECT_EQ(names.size(), 36u);
  for (const auto name : names) {
    SCOPED_TRACE(std::string(name));
    // Five arguments fit no method: refused before anything runs.
    const std::string got = CallText(name, R"([{},{},{},{},{}])");
    EXPECT_NE(got.find("arguments do not fit"), std::string::npos) << got;
  }
  EXPECT_EQ(CallText("NoSuchMethod", "[]"), "error: bridge: no method \"NoSuchMethod\"");
  EXPECT_TRUE(account_->Calls().empty());

  const struct {
    const char* method;
    const char* args;
  } kMisfits[] = {
      {"SetAutostart", R"(["yes"])"}, {"AccessAction", "[1]"},        {"Approve", R"(["r1",[1]])"},
      {"FitWindowHeight", "[1.5]"},   {"AnswerAccountConfirm", "[]"}, {"Deny", "{}"},
  };
  for (const auto& c : kMisfits) {
    SCOPED_TRACE(c.method);
    EXPECT_NE(CallText(c.method, c.args).find("arguments do not fit"), std::string::npos);
  }
  EXPECT_TRUE(account_->Calls().empty());
}

TEST_F(AppTest, BoundMethodsReachTheControllerAndTheAccount) {
  StartWithSession();
  window_.RunPosted();
  window_.Forget();

  // Language: the controller's, the window title in step, the page told.
  EXPECT_EQ(CallText("SetLanguage", R"(["es"])"), "null");
  EXPECT_EQ(controller_->Language(), "es");
  EXPECT_EQ(window_.Count("title " + i18n::T("es", "host.app.title")), 1);
  window_.RunPosted();
  EXPECT_EQ(window_.Count("view-changed"), 1);

  EXPECT_FALSE(controller_->DetailsExpanded());
  EXPECT_EQ(CallText("ToggleDetails", "[]"), "null");
  EXPECT_TRUE(controller_->DetailsExpanded());

  EXPECT_EQ(CallText("ArmPreApproval", "[4]"),
            "error: duration is not one of this build's temporary durations");
  EXPECT_EQ(CallText("GetView", "[]"), R"({"view":{}})");
  EXPECT_EQ(CallText("GetDiagnostics", "[]"), R"({"schema":"session-diagnostics/1"})");

  const struct {
    const char* method;
    const char* args;
    const char* want_call;
  } kAccount[] = {
      {"AccountAction", "[]", "account_action"},
      {"AnswerAccountConfirm", "[true]", "answer true"},
      {"AnswerStartQuestion", "[false]", "start_question false"},
      {"CancelEnroll", "[]", "cancel_enroll"},
      {"CopyEnrollLink", "[]", "copy_link"},
      {"EnrollOpenBrowser", "[]", "open_browser"},
      {"SetAutostart", "[true]", "autostart true"},
      {"DismissOwnerChange", "[]", "dismiss_owner_change"},
      {"InstallOrUninstall", "[]", "install"},
      {"AccessAction", R"(["toggle"])", "toggle"},
      {"AccessAction", R"(["signin_open"])", "permanent false"},
      {"AccessAction", R"(["signin_copy"])", "permanent true"},
      {"AccessAction", R"(["signin_cancel"])", "cancel_enroll"},
      {"AccessAction", R"(["answer_yes"])", "answer true"},
      {"AccessAction", R"(["answer_no"])", "answer false"},
      {"AccessAction", R"(["rekey"])", "rekey"},
      {"AccessAction", R"(["unlink"])", "unenroll"},
  };
  for (const auto& c : kAccount) {
    SCOPED_TRACE(std::string(c.method) + c.args);
    {
      std::lock_guard lock(account_->mu);
      account_->calls.clear();
    }
    EXPECT_EQ(CallText(c.method, c.args), "null");
    EXPECT_EQ(account_->Calls(), std::vector<std::string>{c.want_call});
  }
}

TEST_F(AppTest, AccessActionsSignalAViewChangeEvenWhenRefused) {
  StartWithSession();
  window_.RunPosted();
  const struct {
    const char* name;
    std::optional<std::string> fail;  // what the account answers
    std::string want;
  } kCases[] = {
      {"signin_open", "hostui: permanent access set-up is not available now",
       "error: hostui: permanent access set-up is not available now"},
      {"retry", std::nullopt, "null"},
      {"helper_cancel", std::nullopt,
       "error: hostui: permanent access set-up is not available now"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(account_->mu);
      account_->fail = c.fail ? std::optional<Error>(Error::New(*c.fail)) : std::nullopt;
    }
    window_.Forget();
    test::LogCapture logs;
    EXPECT_EQ(CallText("AccessAction", Sprintf(R"(["%s"])", c.name)), c.want);
    window_.RunPosted();
    EXPECT_GE(window_.Count("view-changed"), 1);
    const bool logged =
        logs.Has(Sprintf("[ACCESS] card action \"%s\" refused: not on this platform", c.name));
    EXPECT_EQ(logged, std::string(c.name) == "helper_cancel");
  }
}

TEST_F(AppTest, FitWindowHeightOnlyWithinBoundsAndOnlyWhenItChanges) {
  app_->FitWindowHeight(500);  // no window yet
  StartWithSession();
  window_.Forget();
  for (const std::int64_t h : {199, 2001, 448, -1}) app_->FitWindowHeight(h);
  EXPECT_EQ(window_.Calls(), std::vector<std::string>{});
  app_->FitWindowHeight(200);
  app_->FitWindowHeight(2000);
  EXPECT_EQ(window_.Calls(), (std::vector<std::string>{"resize 440x200", "resize 440x2000"}));
}

TEST_F(AppTest, EffectsAnswerAsWithoutAWindowUntilStartup) {
  hostui::Effects& fx = *effects_;
  EXPECT_EQ(fx.CopyText("x").error().Text(), "clipboard is unavailable");
  EXPECT_EQ(fx.OpenURL("https://example.test/").error().Text(), "browser is unavailable");
  EXPECT_FALSE(fx.Confirm("T", "X", true));
  EXPECT_EQ(app_->SendFile().error().Text(), "file picker is unavailable");
  fx.Quit();
  EXPECT_TRUE(window_.Calls().empty());

  StartWithSession();
  window_.Forget();
  EXPECT_TRUE(fx.CopyText("123 456").has_value());
  window_.answer = true;
  EXPECT_TRUE(fx.Confirm("Unlink?", "<b>text</b>", true));
  EXPECT_TRUE(fx.OpenURL("https://example.test/a").has_value());
  fx.Quit();
  EXPECT_EQ(window_.Calls(),
            (std::vector<std::string>{"copy 123 456",
                                      "ask Unlink?|<b>text</b>|true|" +
                                          i18n::T("en", "host.action.confirmNo") + "|" +
                                          i18n::T("en", "host.action.confirmYes"),
                                      "quit"}));
}

TEST_F(AppTest, OpenFolderMakesPrivateFoldersAndRefusesAFile) {
  auto dir = ScopedTempDir::Create(std::filesystem::temp_directory_path());
  ASSERT_TRUE(dir.has_value());
  const auto nested = dir->path() / "a" / "b";
  ASSERT_TRUE(effects_->OpenFolder(nested.string()).has_value());
  struct stat st {};
  ASSERT_EQ(::stat((dir->path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto file = dir->path() / "file";
  std::ofstream(file) << "x";
  EXPECT_EQ(effects_->OpenFolder(file.string()).error().Text(), "destination is not a directory");
  EXPECT_EQ(opened_, std::vector<std::string>{nested.string()});
}

TEST(WebAddressTest, OnlyHttpAndHttpsWithAHost) {
  const struct {
    const char* address;
    bool want;
  } kCases[] = {
      {"https://example.test/path?q=1", true},
      {"http://127.0.0.1:8080/", true},
      {"HTTPS://example.test/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https:///nohost", false},
      {"https://exa mple.test/", false},
      {"https://example.test/\n--x", false},
      {"-https://example.test/", false},
      {"", false},
      {"example.test", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(IsWebAddress(c.address), c.want);
  }
  EXPECT_FALSE(OpenWebAddress("file:///etc/passwd").has_value());
}

TEST_F(AppTest, SignInLinkLeavesAClipboardOthersChangedAlone) {
  StartWithSession();
  {
    std::lock_guard lock(account_->mu);
    account_->link = "https://example.test/signin?s=1";
  }
  app_->CopyEnrollLinkNow();
  EXPECT_EQ(pasteboard_->text(), "https://example.test/signin?s=1");
  EXPECT_TRUE(pasteboard_->types().contains(std::string(platform::kConcealedType)));

  // Someone copies something else; the link's end leaves it there.
  pasteboard_->Copy("theirs");
  app_->ClearCopiedEnrollLink();
  EXPECT_EQ(pasteboard_->text(), "theirs");

  // Our own write, untouched since, is taken back.
  app_->CopyEnrollLinkNow();
  app_->ClearCopiedEnrollLink();
  EXPECT_FALSE(pasteboard_->text().has_value());

  // A link that stopped being current while it was written: taken back at once.
  account_->still_current = false;
  app_->CopyEnrollLinkNow();
  EXPECT_FALSE(pasteboard_->text().has_value());

  // A failed write is reported, nothing remembered.
  pasteboard_->FailWrites(platform::kWriteRefused);
  test::LogCapture logs;
  app_->CopyEnrollLinkNow();
  EXPECT_TRUE(logs.Has("[ENROLL] sign-in link not copied:"));
  const auto calls = account_->Calls();
  EXPECT_TRUE(calls.back().starts_with("not_copied")) << calls.back();
}

TEST_F(AppTest, CustodyNoticeWithAnAddressShowsTheGenericText) {
  StartWithSession();
  ASSERT_TRUE(account_->firm);
  account_->firm("Owner", "Now owned by a@b.example");
  account_->firm("Owner", "Now owned by Example Ltd");
  EXPECT_EQ(notices_,
            (std::vector<std::string>{
                "Owner|" + i18n::T("en", "host.account.ownerChangedNoActor", {{"date", "NOW-en"}}),
                "Owner|Now owned by Example Ltd"}));
}

}  // namespace
}  // namespace qv::desktop
