// The account row against a fake account service on the loopback: linking
// through the browser (curl plays the browser) with the owner question, the
// row's kinds, the local state file with its unreadable files and foreign
// removals, the unlink with its removal queue, and the key replacement.
#include "hostui/account.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "core/codec.h"
#include "core/fake_clock.h"
#include "core/files.h"
#include "core/json.h"
#include "core/scoped_temp_dir.h"
#include "hostui/link_clipboard.h"
#include "hostui/test_fakes.h"
#include "identity/enroll/curl_driver_test_util.h"
#include "identity/hostkey/origin.h"
#include "platform/clipboard/fake_pasteboard.h"
#include "testing/http_test_server.h"
#include "testing/log_capture.h"
#include "testing/wait_until.h"

namespace qv::hostui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using enroll::testing::RunCurl;
using TestHttpServer = qv::test::HttpTestServer;

constexpr std::string_view kCode = "Y29kZS1jb2RlLWNvZGUtY29kZS1jb2RlLWNvZGUtY28";

// Signs nothing: fixed keys and signatures; the key replacement can fail.
class FakeEnroller final : public hostkey::Enroller, public hostkey::Unenroller {
 public:
  hostkey::Signed Answer(char sig) const {
    hostkey::Signed s;
    s.alg = "Ed25519";
    s.public_key = std::string(32, '\x11');
    s.signature = std::string(64, sig);
    s.kfp = "KFP";
    return s;
  }
  Result<hostkey::Signed> SignEnrollComplete(const Context&,
                                             const hostkey::EnrollComplete&) override {
    return Answer('\x04');
  }
  Result<hostkey::Signed> SignEnrollDecline(const Context&,
                                            const hostkey::EnrollDecline&) override {
    declined++;
    return Answer('\x03');
  }
  Result<hostkey::Signed> SignEnrollFinish(const Context&, const hostkey::EnrollFinish&) override {
    return Answer('\x02');
  }
  hostkey::CompletedSign<hostkey::EnrollStart> SignEnrollStart(const Context&,
                                                               hostkey::EnrollStart in) override {
    in.key_scope = "user";
    in.device_id = "0123456789abcdef0123456789abcdef";
    return {.completed = in, .result = Answer('\x01')};
  }
  Result<void> Unenroll(const Context&) override {
    replaced++;
    if (replace_error) return Fail(*replace_error);
    return {};
  }
  Result<hostkey::Signed> SignUnenroll(const Context&, const hostkey::Unenroll& in) override {
    unenroll = in;
    return Answer('\x05');
  }

  std::atomic<int> replaced{0};
  std::atomic<int> declined{0};
  std::optional<Error> replace_error;
  hostkey::Unenroll unenroll;
};

// The account endpoints of the service and its sign-in page, which sends
// the browser back to the host's loopback listener.
class FakeService {
 public:
  FakeService() : server_([this](const TestHttpServer::Request& r) { return Handle(r); }) {}

  std::string SignalingURL() const { return server_.SignalingURL(); }
  std::string HttpOrigin() const { return server_.Origin(); }
  std::string Origin() const { return *hostkey::Origin(server_.SignalingURL()); }
  int Count(std::string_view path) const {
    int n = 0;
    for (const auto& r : server_.Requests()) n += r.target == path;
    return n;
  }
  void SetUnenrollStatus(int status) {
    std::lock_guard lock(mu_);
    unenroll_status_ = status;
  }

 private:
  TestHttpServer::Reply Json(int status, std::string body) {
    return TestHttpServer::Reply{TestHttpServer::JsonResponse(status, body)};
  }
  TestHttpServer::Reply Handle(const TestHttpServer::Request& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (r.method == "GET" && path == "/enroll/E1") {
      std::lock_guard lock(mu_);
      const std::string query = r.target.substr(r.target.find('?') + 1);
      const std::string location = "http://127.0.0.1:" + std::to_string(port_) + "/enrolled?" +
                                   query + "&code=" + std::string(kCode);
      return TestHttpServer::Reply{
          TestHttpServer::JsonResponse(302, "", "Location: " + location + "\r\n")};
    }
    if (path == "/api/host/enroll/start") {
      auto body = json::Parse(r.body);
      std::lock_guard lock(mu_);
      port_ = (*body)["loopback_port"].get<int>();
      return Json(200, R"({"enroll_id":"E1","browser_url":")" + server_.Origin() +
                           R"(/enroll/E1","expires_in":120})");
    }
    if (path == "/api/host/enroll/finish") {
      return Json(200, R"({"owner_id":"own-1","owner_label":"Ann Owner",)"
                       R"("owner_since":"2025-12-01T10:00:00Z","scam_warning":true})");
    }
    if (path == "/api/host/enroll/decline") return Json(200, "{}");
    if (path == "/api/host/enroll/complete") {
      return Json(200, R"({"computer_id":"cmp-1","owner_label":"Ann Owner","owner_kind":"user",)"
                       R"("owner_id":"own-1","link_issued_at":"2026-01-01T00:00:00Z",)"
                       R"("link_signature":"bGluaw"})");
    }
    if (path == "/api/host/unenroll") {
      std::lock_guard lock(mu_);
      return Json(unenroll_status_, unenroll_status_ == 200 ? "{}" : R"({"code":"x"})");
    }
    return Json(404, R"({"code":"not_found"})");
  }

  mutable std::mutex mu_;
  int port_ = 0;               // guarded by mu_
  int unenroll_status_ = 200;  // guarded by mu_
  TestHttpServer server_;
};

class FakeHost final : public AccountHost {
 public:
  ~FakeHost() override { JoinAll(); }

  std::optional<AccountClient> CurrentAccountClient() override {
    std::lock_guard lock(mu_);
    return client;
  }
  bool SessionBusy() override { return busy.load(); }
  bool Quitting() override { return quitting.load(); }
  std::string Language() override { return "en"; }
  std::shared_ptr<Effects> WindowEffects() override { return effects; }
  void Reconnect() override { reconnects++; }
  void Changed() override { changes++; }
  void Spawn(std::function<void(std::stop_token)> task) override {
    std::lock_guard lock(mu_);
    tasks_.emplace_back([task = std::move(task)](std::stop_token st) { task(st); });
  }
  void JoinAll() {
    std::vector<std::jthread> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    tasks.clear();
  }
  void SetState(std::optional<signaling::ComputerStatePayload> state,
                std::vector<std::string> modes = {"loopback"}) {
    std::lock_guard lock(mu_);
    client = AccountClient{.id = this,
                           .state = std::move(state),
                           .enroll_modes = std::move(modes),
                           .proven_kfp = "KFP"};
  }

  std::mutex mu_;
  std::optional<AccountClient> client;  // guarded by mu_
  std::atomic<bool> busy{false}, quitting{false};
  std::shared_ptr<Effects> effects;
  std::atomic<int> reconnects{0}, changes{0};

 private:
  std::vector<std::jthread> tasks_;
};

signaling::ComputerStatePayload Enrolled(std::string computer = "cmp-1") {
  signaling::ComputerStatePayload s;
  s.enrolled = true;
  s.computer_id = std::move(computer);
  s.owner_label = "Ann Owner";
  s.owner_kind = "user";
  s.owner_id = "own-1";
  return s;
}

// Public: the cases' actions reach into it.
class AccountTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto tmp = ScopedTempDir::Create(fs::temp_directory_path());
    ASSERT_TRUE(tmp.has_value());
    tmp_.emplace(std::move(*tmp));
    path_ = tmp_->path() / "Zelmiranth" / "computer.v1.json";
  }
  ~AccountTest() override {
    if (account_) account_->Shutdown();
    host_.JoinAll();
    account_.reset();
  }

  // `with_file`: the state file in the temporary folder; else none exists.
  void Make(bool with_file = true) {
    AccountOptions o;
    o.server_url = service_.SignalingURL();
    o.clock = &clock_;
    if (with_file) {
      o.state_file = std::make_shared<enroll::StateFile>(path_);
    } else {
      o.default_state_file = []() -> Result<std::shared_ptr<enroll::StateFile>> {
        return Fail(Error::New("no configuration folder"));
      };
    }
    o.hostname = [] { return std::string("host-1"); };
    o.os_product = [] { return std::string("Debian GNU/Linux"); };
    o.login_start.status = [this]() -> Result<LoginStart::State> {
      std::lock_guard lock(mu_);
      if (login_error_) return Fail(*login_error_);
      return login_;
    };
    o.login_start.set = [this](bool on) -> Result<void> {
      std::lock_guard lock(mu_);
      login_changes_.push_back(on);
      if (login_error_) return Fail(*login_error_);
      login_.on = on;
      return {};
    };
    o.open_browser = [this](const std::string& link) -> Result<void> {
      {
        std::lock_guard lock(mu_);
        links_.push_back(link);
      }
      if (follow_) {
        // The browser follows the sign-in page back to the loopback listener.
        auto run = RunCurl({"-s", "-L", "-o", "/dev/null", "-w", "%{http_code}", link});
        std::lock_guard lock(mu_);
        browser_status_ = run.out;
      }
      return {};
    };
    account_ = std::make_unique<Account>(host_, std::move(o));
    account_->SetEnroller(enroller_);
    account_->LoadLocalState();
  }

  enroll::LocalState FileState() {
    account_->WaitForWrites();
    return enroll::StateFile(path_).Load();
  }
  void WriteFile(const enroll::LocalState& s) {
    ASSERT_TRUE(enroll::StateFile(path_).Update([&](enroll::LocalState& f) { f = s; }));
  }
  enroll::Record RecordFor(std::string computer) {
    return enroll::Record{.origin = service_.Origin(),
                          .kfp = "KFP",
                          .computer_id = std::move(computer),
                          .owner_label = "Ann Owner",
                          .owner_kind = "user",
                          .owner_id = "own-1",
                          .firm_label = ""};
  }
  enroll::PendingUnenroll Removal(std::string origin, std::string nonce) {
    return enroll::PendingUnenroll{.origin = std::move(origin),
                                   .computer_id = "cmp-old",
                                   .alg = "Ed25519",
                                   .public_key = Base64StdEncode(std::string(32, 'k')),
                                   .ts = 1767225600,
                                   .nonce = std::move(nonce),
                                   .signature = Base64StdEncode(std::string(64, 's'))};
  }
  bool WaitFor(const std::function<bool(const AccountView&)>& pred) {
    return test::WaitUntil([&] { return pred(account_->View()); });
  }

  test::LogCapture logs_;
  FakeClock clock_;
  FakeService service_;
  FakeHost host_;
  std::shared_ptr<FakeEnroller> enroller_ = std::make_shared<FakeEnroller>();
  std::optional<ScopedTempDir> tmp_;
  fs::path path_;
  std::unique_ptr<Account> account_;
  std::mutex mu_;
  bool follow_ = true;
  std::vector<std::string> links_;    // guarded by mu_
  std::string browser_status_;        // guarded by mu_
  LoginStart::State login_;           // guarded by mu_
  std::optional<Error> login_error_;  // guarded by mu_
  std::vector<bool> login_changes_;   // guarded by mu_
};

TEST_F(AccountTest, LinksThroughTheBrowserAfterTheOwnerQuestion) {
  host_.SetState(signaling::ComputerStatePayload{});
  Make();
  auto row = account_->View();
  EXPECT_EQ(row.line, "Account: not linked");
  EXPECT_EQ(row.action, "enroll");
  ASSERT_TRUE(row.action_enabled);

  ASSERT_TRUE(account_->EnrollOpenBrowser());
  ASSERT_TRUE(WaitFor([](const AccountView& v) { return v.confirm.has_value(); }));
  row = account_->View();
  EXPECT_EQ(row.confirm->question,
            "Link this computer to the account Ann Owner? Is this your account?");
  EXPECT_FALSE(row.confirm->scam.empty());
  EXPECT_FALSE(row.confirm->yes_enabled);
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(links_.size(), 1u);
    EXPECT_TRUE(links_[0].starts_with(service_.HttpOrigin() + "/enroll/E1?")) << links_[0];
    EXPECT_EQ(browser_status_, "200");  // the done page
  }
  // A yes inside the first 3 seconds is refused and the question stays.
  EXPECT_FALSE(account_->AnswerOwnerConfirm(true));
  EXPECT_TRUE(account_->View().confirm.has_value());
  clock_.Advance(3s);
  EXPECT_TRUE(account_->View().confirm->yes_enabled);
  ASSERT_TRUE(account_->AnswerOwnerConfirm(true));
  ASSERT_TRUE(WaitFor([](const AccountView& v) {
    return v.note == "This computer is linked to Ann Owner.";
  })) << account_->View().note;
  EXPECT_FALSE(account_->View().confirm.has_value());
  EXPECT_EQ(service_.Count("/api/host/enroll/complete"), 1);

  // The service then reports the link: the row shows the owner, and the
  // linked owner is believed when a request claims to come from it.
  host_.SetState(Enrolled());
  account_->OnComputerState(&host_, Enrolled());
  row = account_->View();
  EXPECT_EQ(row.line, "Owner: Ann Owner");
  EXPECT_EQ(row.action, "unenroll");
  EXPECT_TRUE(account_->LocalOwnerIs("own-1"));
  EXPECT_FALSE(account_->LocalOwnerIs("own-2"));
  const auto file = FileState();
  ASSERT_TRUE(file.enrollment && file.linked_owner);
  EXPECT_EQ(file.enrollment->computer_id, "cmp-1");
  EXPECT_EQ(file.linked_owner->owner_id, "own-1");
}

TEST_F(AccountTest, LinkingEndsWithItsOwnNote) {
  const struct {
    const char* name;
    std::function<void(AccountTest&)> act;  // once the question (or the wait) is open
    bool wait_for_question;
    const char* note;
  } kCases[] = {
      {"no", [](AccountTest& t) { ASSERT_TRUE(t.account_->AnswerOwnerConfirm(false)); }, true,
       "The computer was not linked."},
      {"a request arrives during the question",
       [](AccountTest& t) {
         t.host_.busy = true;
         t.account_->AbortEnrollIfBusy();
       },
       true, "The computer was not linked."},
      {"the question times out", [](AccountTest& t) { t.clock_.Advance(121s); }, true,
       "The computer was not linked."},
      {"cancelled while waiting for the browser",
       [](AccountTest& t) { ASSERT_TRUE(t.account_->CancelEnroll()); }, false,
       "Linking was cancelled."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    host_.busy = false;
    follow_ = c.wait_for_question;
    host_.SetState(signaling::ComputerStatePayload{});
    Make();
    ASSERT_TRUE(account_->EnrollOpenBrowser());
    if (c.wait_for_question) {
      ASSERT_TRUE(WaitFor([](const AccountView& v) { return v.confirm.has_value(); }));
      // Cancelling is not for an open question.
      EXPECT_FALSE(account_->CancelEnroll());
    } else {
      ASSERT_TRUE(WaitFor([](const AccountView& v) { return !v.copy_link.empty(); }));
      EXPECT_TRUE(account_->View().waiting);
      EXPECT_TRUE(account_->EnrollLink().has_value());
    }
    c.act(*this);
    ASSERT_TRUE(test::WaitUntil([&] {
      host_.busy = false;
      return account_->View().note == c.note;
    })) << account_->View().note;
    EXPECT_EQ(FileState().linked_owner, std::nullopt);
    account_->Shutdown();
    host_.JoinAll();
  }
}

TEST_F(AccountTest, TheLoopbackAnswersAWrongStateWithTheRefusedPage) {
  follow_ = false;
  host_.SetState(signaling::ComputerStatePayload{});
  Make();
  ASSERT_TRUE(account_->EnrollCopyLink());
  ASSERT_TRUE(WaitFor([](const AccountView& v) { return !v.copy_link.empty(); }));
  const std::string link = *account_->EnrollLink();
  // The link is the service's; the loopback port is in its start request.
  auto page = RunCurl({"-s", "-i", link});  // the service answers 302 to the loopback
  const auto loc = page.out.find("Location: ");
  ASSERT_NE(loc, std::string::npos) << page.out;
  std::string callback = page.out.substr(loc + 10, page.out.find('\r', loc) - loc - 10);
  // A state that is not the flow's.
  auto at = callback.find("?s=");
  if (at == std::string::npos) at = callback.find("&s=");
  ASSERT_NE(at, std::string::npos) << callback;
  callback[at + 3] = callback[at + 3] == 'A' ? 'B' : 'A';
  auto refused = RunCurl({"-s", "-i", callback});
  EXPECT_NE(refused.out.find("HTTP/1.1 400"), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("This link has expired"), std::string::npos);
  EXPECT_NE(refused.out.find("Content-Security-Policy: default-src 'none'"), std::string::npos);
  EXPECT_NE(refused.out.find("Cache-Control: no-store"), std::string::npos);
  // Started from the copy button: no browser was opened.
  std::lock_guard lock(mu_);
  EXPECT_TRUE(links_.empty());
}

TEST_F(AccountTest, RowFollowsTheComputerStateAndTheSession) {
  signaling::ComputerStatePayload conflict;
  conflict.reason = "key_conflict";
  signaling::ComputerStatePayload removed_by_owner;
  removed_by_owner.reason = "removed";
  removed_by_owner.removed_by = "owner";
  auto firm = Enrolled();
  firm.owner_kind = "firm";
  firm.firm_label = "Acme";
  firm.owner_label = "";
  const struct {
    const char* name;
    std::optional<signaling::ComputerStatePayload> state;
    bool busy, quitting, enroller;
    std::string line, action;
    bool enabled, visible;
  } kCases[] = {
      {"not linked", signaling::ComputerStatePayload{}, false, false, true, "Account: not linked",
       "enroll", true, true},
      {"not linked during a session", signaling::ComputerStatePayload{}, true, false, true,
       "Account: not linked", "enroll", false, true},
      {"not linked without a key", signaling::ComputerStatePayload{}, false, false, false, "", "",
       false, false},
      {"key conflict during a session", conflict, true, false, true,
       "Key conflict: this key is also in use on another computer.", "rekey", false, true},
      {"linked without a key", Enrolled(), false, false, false, "Owner: Ann Owner", "unenroll",
       false, true},
      {"company computer without an assignee", firm, false, false, true,
       "Company “Acme” · not assigned", "unenroll", true, true},
      {"removed by its owner", removed_by_owner, false, false, true, "Account: not linked",
       "enroll", true, true},
      {"quitting", Enrolled(), false, true, true, "", "", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    host_.busy = c.busy;
    host_.quitting = c.quitting;
    host_.SetState(c.state);
    Make();
    if (!c.enroller) account_->SetEnroller(nullptr);
    const auto v = account_->View();
    EXPECT_EQ(v.visible, c.visible);
    EXPECT_EQ(v.line.find(c.line), 0u) << v.line;
    EXPECT_EQ(v.action, c.action);
    EXPECT_EQ(v.action_enabled, c.enabled);
  }
}

TEST_F(AccountTest, UnreadableStateFileIsKeptAsideAndTheHostStartsUnlinked) {
  ASSERT_TRUE(EnsurePrivateDir(path_.parent_path()));
  const std::string truncated = R"({"v":1,"enrollment":{"origin":")" + service_.Origin() +
                                R"(","computer_id":"cmp-1","pending":[)";
  ASSERT_TRUE(AtomicReplace(path_, truncated, 0600));
  host_.SetState(std::nullopt);
  Make();
  EXPECT_FALSE(account_->View().visible);  // offline, no record, no note
  bool logged = false;
  for (const auto& l : logs_.Lines()) logged |= l.find("kept aside as") != std::string::npos;
  EXPECT_TRUE(logged);
  int kept = 0;
  for (const auto& e : fs::directory_iterator(path_.parent_path())) {
    if (e.path().filename().native().starts_with("computer.v1.json.unreadable-")) {
      ++kept;
      auto fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
      auto text = ReadAll(fd, 1 << 16);
      ::close(fd);
      EXPECT_EQ(text.value_or(""), truncated);
    }
  }
  EXPECT_EQ(kept, 1);
}

TEST_F(AccountTest, LoadDropsRemovalsForOtherServicesAndMalformedOnes) {
  enroll::LocalState s;
  s.enrollment = RecordFor("cmp-1");
  s.pending = {Removal("other.example", "n1"), Removal(service_.Origin(), "n2"),
               Removal(service_.Origin(), "n3")};
  s.pending[2].signature = "not base64!";
  s.linked_owner_checked = true;
  WriteFile(s);
  host_.SetState(std::nullopt);
  Make();
  const auto file = FileState();
  ASSERT_EQ(file.pending.size(), 1u);
  EXPECT_EQ(file.pending[0].nonce, "n2");
  EXPECT_EQ(file.enrollment, s.enrollment);
  bool logged = false;
  for (const auto& l : logs_.Lines())
    logged |= l.find("[ENROLL] removal queue: 2 entries") != std::string::npos;
  EXPECT_TRUE(logged);
  // Offline, the record still names the owner.
  EXPECT_EQ(account_->View().line, "Owner: Ann Owner");
}

TEST_F(AccountTest, UnlinkQueuesTheRemovalReplacesTheKeyAndFlushes) {
  const struct {
    const char* name;
    bool with_file;
    int service_status;
    std::optional<Error> replace_error;
    const char* note;
    bool ok, key_replaced, record_kept;
    std::size_t left_in_queue;
  } kCases[] = {
      {"delivered", true, 200, std::nullopt, "This computer is unlinked from Ann Owner.", true,
       true, false, 0},
      {"service refuses for good", true, 404, std::nullopt,
       "This computer is unlinked from Ann Owner.", true, true, false, 0},
      {"service down", true, 500, std::nullopt,
       "This computer is unlinked. The server will learn about it at the next connection.", true,
       true, false, 1},
      {"no file and the service down", false, 500, std::nullopt,
       "Could not unlink: the unlink could not be saved or sent. Try again or remove the "
       "computer from your computer list on the website.",
       false, false, true, 0},
      {"the key cannot be replaced", true, 200, Error::New("hostkey: keystore broken"),
       "The computer could not be unlinked. Try again.", false, true, true, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(path_.parent_path(), ec);
    service_.SetUnenrollStatus(c.service_status);
    enroller_ = std::make_shared<FakeEnroller>();
    enroller_->replace_error = c.replace_error;
    if (c.with_file) {
      enroll::LocalState s;
      s.enrollment = RecordFor("cmp-1");
      s.linked_owner = enroll::LinkedOwner{service_.Origin(), "cmp-1", "own-1"};
      s.linked_owner_checked = true;
      WriteFile(s);
    }
    host_.SetState(Enrolled());
    host_.reconnects = 0;
    Make(c.with_file);
    auto effects = std::make_shared<fakes::FakeEffects>();
    host_.effects = effects;
    const auto done = account_->Unenroll();
    host_.JoinAll();  // the flush
    EXPECT_EQ(done.has_value(), c.ok);
    EXPECT_EQ(account_->View().note, c.note);
    ASSERT_EQ(effects->confirms.size(), 1u);
    EXPECT_EQ(effects->confirms[0].text,
              "Unlink this computer from Ann Owner? It will no longer be linked to that account.");
    EXPECT_EQ(enroller_->replaced.load() > 0, c.key_replaced);
    EXPECT_EQ(host_.reconnects.load(), c.ok ? 1 : 0);
    EXPECT_EQ(enroller_->unenroll.computer_id, "cmp-1");
    if (c.with_file) {
      const auto file = FileState();
      EXPECT_EQ(file.enrollment.has_value(), c.record_kept);
      EXPECT_EQ(file.linked_owner.has_value(), c.record_kept);
      EXPECT_EQ(file.pending.size(), c.left_in_queue);
    }
    host_.effects.reset();
    account_->Shutdown();
    account_.reset();
  }
}

TEST_F(AccountTest, UnlinkAnsweredNoChangesNothing) {
  enroll::LocalState s;
  s.enrollment = RecordFor("cmp-1");
  s.linked_owner_checked = true;
  WriteFile(s);
  host_.SetState(Enrolled());
  Make();
  auto effects = std::make_shared<fakes::FakeEffects>();
  effects->answer = false;
  host_.effects = effects;
  EXPECT_TRUE(account_->Unenroll());
  EXPECT_EQ(enroller_->replaced.load(), 0);
  EXPECT_EQ(FileState().enrollment, s.enrollment);
  EXPECT_EQ(service_.Count("/api/host/unenroll"), 0);
  host_.busy = true;
  EXPECT_FALSE(account_->Unenroll());  // the action is disabled during a session
}

TEST_F(AccountTest, QueuedRemovalIsSentAfterTheNextComputerState) {
  service_.SetUnenrollStatus(500);
  enroll::LocalState s;
  s.enrollment = RecordFor("cmp-1");
  s.linked_owner_checked = true;
  WriteFile(s);
  host_.SetState(Enrolled());
  Make();
  {
    std::lock_guard lock(mu_);
    login_.on = true;
  }
  ASSERT_TRUE(account_->Unenroll());
  host_.JoinAll();
  ASSERT_EQ(FileState().pending.size(), 1u);
  // The service is back; the new key's registration reports not enrolled.
  service_.SetUnenrollStatus(200);
  host_.SetState(signaling::ComputerStatePayload{});
  account_->OnComputerState(&host_, signaling::ComputerStatePayload{});
  host_.JoinAll();
  EXPECT_TRUE(FileState().pending.empty());
  EXPECT_EQ(service_.Count("/api/host/unenroll"), 2);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(login_changes_, std::vector<bool>{false});  // the login start went with the link
  }
  bool logged = false;
  for (const auto& l : logs_.Lines()) {
    logged |=
        l.find("[AUTOSTART] removed: the computer was unlinked (unlinked on this computer)") !=
        std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(AccountTest, RekeyReplacesTheKeyAndReconnects) {
  signaling::ComputerStatePayload conflict;
  conflict.reason = "key_conflict";
  host_.SetState(conflict);
  Make();
  ASSERT_TRUE(account_->Action());
  EXPECT_EQ(enroller_->replaced.load(), 1);
  EXPECT_EQ(host_.reconnects.load(), 1);
  enroller_->replace_error = Error::New("hostkey: keystore broken");
  EXPECT_FALSE(account_->Rekey());
  EXPECT_EQ(account_->View().note, "The computer could not be linked. Try again.");
  EXPECT_EQ(host_.reconnects.load(), 1);
}

TEST_F(AccountTest, ComputerStateKeepsTheRecordAndTheRemovalNote) {
  host_.SetState(Enrolled());
  Make();
  account_->OnComputerState(&host_, Enrolled());
  ASSERT_TRUE(FileState().enrollment.has_value());
  // A message of a client that is not the current one changes nothing.
  signaling::ComputerStatePayload removed;
  removed.reason = "removed";
  removed.removed_by = "admin";
  account_->OnComputerState(&removed, removed);
  EXPECT_TRUE(FileState().enrollment.has_value());
  host_.SetState(removed);
  account_->OnComputerState(&host_, removed);
  EXPECT_EQ(account_->View().note, "This computer was unlinked by an administrator.");
  EXPECT_FALSE(FileState().enrollment.has_value());
  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(login_changes_.empty());  // the login start was off: nothing to remove
  }
}

TEST_F(AccountTest, TheCopiedLinkIsConcealedAndLeavesTheClipboardWithTheLinking) {
  follow_ = false;
  const struct {
    const char* name;
    bool user_copies_after;  // the user copies something else before the end
  } kCases[] = {{"untouched", false}, {"copied over", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    host_.SetState(signaling::ComputerStatePayload{});
    Make();
    platform::FakePasteboard board;
    LinkClipboard clip(*account_, board);
    clip.Attach();
    // Pressed before the link exists: copied as soon as it arrives.
    ASSERT_TRUE(account_->EnrollCopyLink());
    ASSERT_TRUE(WaitFor([](const AccountView& v) { return v.link_copied; }));
    ASSERT_TRUE(board.text().has_value());
    EXPECT_EQ(*board.text(), *account_->EnrollLink());
    EXPECT_TRUE(board.types().contains(std::string(platform::kConcealedType)));
    EXPECT_EQ(account_->View().copy_link_note,
              "Link copied. Open it in another browser on this computer.");
    if (c.user_copies_after) board.Copy("mine");
    ASSERT_TRUE(account_->CancelEnroll());
    ASSERT_TRUE(WaitFor([](const AccountView& v) { return !v.waiting; }));
    host_.JoinAll();
    if (c.user_copies_after) {
      EXPECT_EQ(board.text(), std::optional<std::string>("mine"));
    } else {
      EXPECT_EQ(board.text(), std::nullopt);
    }
    account_->Shutdown();
    account_.reset();
  }
}

TEST_F(AccountTest, LoginStartRowIsOfferedOnlyToALinkedComputer) {
  auto offered = Enrolled();
  offered.autostart_offer = true;
  const struct {
    const char* name;
    signaling::ComputerStatePayload state;
    bool busy, on;
    std::optional<Error> error;
    AutostartView want;
    bool turn_on_ok, turn_off_ok;
  } kCases[] = {
      {"not offered", Enrolled(), false, false, std::nullopt, {}, false, false},
      {"not linked",
       signaling::ComputerStatePayload{},
       false,
       false,
       std::nullopt,
       {},
       false,
       false},
      {"offered, off",
       offered,
       false,
       false,
       std::nullopt,
       {true, "Start when I sign in to this computer", false, true, ""},
       true,
       true},
      {"off during a session",
       offered,
       true,
       false,
       std::nullopt,
       {true, "Start when I sign in to this computer", false, false, ""},
       false,
       true},
      {"on during a session",
       offered,
       true,
       true,
       std::nullopt,
       {true, "Start when I sign in to this computer", true, true, ""},
       false,
       true},
      {"unreadable",
       offered,
       false,
       false,
       Error::New("no autostart folder"),
       {true, "Start when I sign in to this computer", false, false,
        "Could not change the start at sign-in."},
       false,
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    host_.busy = c.busy;
    host_.SetState(c.state);
    {
      std::lock_guard lock(mu_);
      login_ = LoginStart::State{};
      login_.on = c.on;
      login_.user_disabled = std::string(c.name) == "turned off in the desktop's list";
      login_error_ = c.error;
    }
    Make();
    EXPECT_EQ(account_->Autostart(), c.want);
    const bool on_ok = account_->SetAutostartOn(true).has_value();
    EXPECT_EQ(on_ok, c.turn_on_ok);
    const auto off = account_->SetAutostartOn(false);
    EXPECT_EQ(off.has_value(), c.turn_off_ok);
    if (!c.want.visible) {
      EXPECT_TRUE(Is(off.error(), ErrAutostartNotOffered()));
    }
  }
  // A failed change shows until the next one succeeds.
  host_.busy = false;
  {
    std::lock_guard lock(mu_);
    login_error_.reset();
  }
  host_.SetState(offered);
  Make();
  {
    std::lock_guard lock(mu_);
    login_error_ = Error::New("disk full");
  }
  EXPECT_FALSE(account_->SetAutostartOn(true));
  {
    std::lock_guard lock(mu_);
    login_error_.reset();
  }
  EXPECT_EQ(account_->Autostart().note, "Could not change the start at sign-in.");
  EXPECT_TRUE(account_->SetAutostartOn(true));
  EXPECT_EQ(account_->Autostart().note, "");
  EXPECT_TRUE(account_->Autostart().checked);
}

TEST(FirmChangeTest, ClassifiesCustodyChanges) {
  enroll::Record person{.origin = "o",
                        .kfp = "",
                        .computer_id = "c1",
                        .owner_label = "Ann",
                        .owner_kind = "user",
                        .owner_id = "u1",
                        .firm_label = "",
                        .owner_epoch = 5};
  enroll::Record firm = person;
  firm.owner_kind = "firm";
  firm.owner_id = "e1";
  const auto state = [](std::string kind, std::string owner, std::int64_t epoch) {
    signaling::ComputerStatePayload s;
    s.enrolled = true;
    s.computer_id = "c1";
    s.owner_kind = std::move(kind);
    s.owner_id = std::move(owner);
    s.owner_epoch = epoch;
    return s;
  };
  signaling::ComputerStatePayload closed;
  closed.reason = "removed";
  closed.removed_by = "firm_closed";
  auto other_computer = state("firm", "e2", 6);
  other_computer.computer_id = "c2";
  const struct {
    const char* name;
    std::optional<enroll::Record> previous;
    signaling::ComputerStatePayload state;
    FirmChange want;
  } kCases[] = {
      {"person stays", person, state("user", "u2", 6), FirmChange::kNone},
      {"added", person, state("firm", "e1", 6), FirmChange::kAdded},
      {"transferred", firm, state("firm", "e2", 6), FirmChange::kTransferred},
      {"returned", firm, state("user", "u1", 6), FirmChange::kReturned},
      {"same epoch, other owner id", firm, state("firm", "e2", 5), FirmChange::kNone},
      {"epoch 0 compares kind and id", std::optional<enroll::Record>(firm), state("firm", "e2", 0),
       FirmChange::kTransferred},
      {"no previous record", std::nullopt, state("firm", "e1", 6), FirmChange::kNone},
      {"another computer", firm, other_computer, FirmChange::kNone},
      {"closed after a person record", person, closed, FirmChange::kClosed},
      {"closed without a record", std::nullopt, closed, FirmChange::kNone},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassifyFirmChange(c.previous, c.state), c.want);
  }
}

TEST_F(AccountTest, TransferNotifiesAndKeepsAnOwnerChangeLineUntilDismissed) {
  auto before = Enrolled();
  before.owner_kind = "firm";
  before.firm_label = "Acme";
  before.owner_label = "Bob";
  before.owner_epoch = 5;
  host_.SetState(before);
  Make();
  std::vector<std::string> notices;
  account_->SetFirmNotifier([&](const std::string& title, const std::string& text) {
    notices.push_back(title + " | " + text);
  });
  account_->OnComputerState(&host_, before);
  auto after = before;
  after.owner_label = "Carol";
  after.owner_epoch = 6;
  after.assigned_at = "2026-01-02T03:04:05Z";
  after.assigned_by_label = "Dana\u200B";
  host_.SetState(after);
  account_->OnComputerState(&host_, after);
  EXPECT_EQ(notices,
            std::vector<std::string>{"Company “Acme” | This computer was transferred: Carol"});
  auto row = account_->View();
  EXPECT_EQ(row.line, "Company “Acme” · Carol");
  EXPECT_TRUE(row.owner_change.starts_with("Owner changed ")) << row.owner_change;
  EXPECT_EQ(row.owner_change_dismiss, "Dismiss");
  ASSERT_TRUE(FileState().owner_change.has_value());
  EXPECT_EQ(FileState().owner_change->at, "2026-01-02T03:04:05Z");
  account_->DismissOwnerChange();
  EXPECT_TRUE(account_->View().owner_change.empty());
  EXPECT_FALSE(FileState().owner_change.has_value());
}

TEST(ConsentBadgeTest, CompanyBadgeAndRecentTransferOnly) {
  const auto now = std::chrono::sys_days{std::chrono::January / 10 / 2026} + 12h;
  signaling::ConsentRequest firm;
  firm.firm_computer = true;
  firm.firm_label = "Acme";
  firm.assigned_by_label = "Dana";
  signaling::ConsentRequest owner;
  owner.operator_is_owner = true;
  const struct {
    const char* name;
    std::optional<signaling::ConsentRequest> request;
    std::optional<std::chrono::system_clock::time_point> assigned;
    std::string badge;
    bool transfer;
  } kCases[] = {
      {"none", std::nullopt, std::nullopt, "", false},
      {"company, assigned yesterday", firm, now - 24h, "Assigned by the company: Company “Acme”",
       true},
      {"company, assigned 8 days back", firm, now - 8 * 24h,
       "Assigned by the company: Company “Acme”", false},
      {"company, assignment in the future", firm, now + 2h,
       "Assigned by the company: Company “Acme”", false},
      {"the owner", owner, std::nullopt, "Owner of this computer", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto request = c.request;
    if (request) request->assigned_at = c.assigned;
    const auto got = ConsentBadgeLines("en", request, now, hostlabels::Zone::UTC());
    EXPECT_EQ(got.badge, c.badge);
    EXPECT_EQ(!got.transfer.empty(), c.transfer) << got.transfer;
    if (c.transfer) {
      EXPECT_NE(got.transfer.find("by administrator Dana"), std::string::npos) << got.transfer;
    }
  }
}

TEST(DisplayOwnerTest, DropsInvisibleCharactersAndShortensLongNames) {
  const std::string s64(64, 'a');
  const std::string s65 = std::string(20, 'b') + std::string(2, 'x') + std::string(43, 'e');
  const struct {
    const char* name;
    std::string in, want;
  } kCases[] = {
      {"plain", "Ann Owner", "Ann Owner"},
      {"64 characters whole", s64, s64},
      {"65 characters shortened", s65, std::string(20, 'b') + "…" + std::string(43, 'e')},
      {"zero-width and controls", "A\u200Bn\u202En\x07\u00AD", "Ann"},
      {"only invisible", "\u200B\u2060\x01", ""},
      {"invalid UTF-8", "A\xffZ", "A\uFFFDZ"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DisplayOwner(c.in), c.want);
  }
}

}  // namespace
}  // namespace qv::hostui
