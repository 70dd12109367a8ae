#include "identity/enroll/enroll.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/codec.h"
#include "core/fake_clock.h"
#include "core/format.h"
#include "core/json.h"
#include "identity/enroll/curl_driver_test_util.h"
#include "identity/enroll/pkce.h"
#include "identity/hostkey/key.h"
#include "identity/hostkey/origin.h"
#include "identity/hostkey/store.h"
#include "platform/keystore/fake_keystore.h"
#include "testing/http_test_server.h"

namespace qv::enroll {
namespace {

using namespace std::chrono_literals;
using testing::RunCurl;
using TestHttpServer = qv::test::HttpTestServer;

constexpr std::string_view kKFP = "KFPKFPKFPKFPKFPKFPKFPKFPKF";
constexpr std::string_view kEnrollCode = "Y29kZS1jb2RlLWNvZGUtY29kZS1jb2RlLWNvZGUtY28";
constexpr std::string_view kEnrollFP = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr std::string_view kEnrollNonce = "AAECAwQFBgcICQoLDA0ODw";
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));

// Signs nothing: answers fixed keys and signatures and records the inputs.
class FakeEnroller final : public hostkey::Enroller {
 public:
  std::string kfp{kKFP};
  std::string finish_kfp{kKFP};
  std::string complete_kfp{kKFP};
  std::string complete_nonce;
  std::optional<Error> start_err, finish_err, decline_err, complete_err;

  std::vector<std::string> calls;
  hostkey::EnrollStart start;
  hostkey::EnrollFinish finish;
  hostkey::EnrollDecline decline;
  hostkey::EnrollComplete complete;

  hostkey::Signed Answer(std::string with_kfp, char sig) const {
    hostkey::Signed s;
    s.alg = "Ed25519";
    s.public_key = std::string(32, '\x11');
    s.signature = std::string(64, sig);
    s.kfp = std::move(with_kfp);
    return s;
  }

  Result<hostkey::Signed> SignEnrollComplete(const Context&,
                                             const hostkey::EnrollComplete& in) override {
    calls.push_back("complete");
    complete = in;
    if (complete_err) return Fail(*complete_err);
    auto s = Answer(complete_kfp, '\x04');
    s.nonce = complete_nonce;
    return s;
  }
  Result<hostkey::Signed> SignEnrollDecline(const Context&,
                                            const hostkey::EnrollDecline& in) override {
    calls.push_back("decline");
    decline = in;
    if (decline_err) return Fail(*decline_err);
    return Answer(kfp, '\x03');
  }
  Result<hostkey::Signed> SignEnrollFinish(const Context&,
                                           const hostkey::EnrollFinish& in) override {
    calls.push_back("finish");
    finish = in;
    if (finish_err) return Fail(*finish_err);
    return Answer(finish_kfp, '\x02');
  }
  hostkey::CompletedSign<hostkey::EnrollStart> SignEnrollStart(const Context&,
                                                               hostkey::EnrollStart in) override {
    calls.push_back("start");
    in.key_scope = "user";
    in.device_id = "0123456789abcdef0123456789abcdef";
    start = in;
    if (start_err) return {.completed = in, .result = std::unexpected(*start_err)};
    return {.completed = in, .result = Answer(kfp, '\x01')};
  }
  Result<void> Unenroll(const Context&) override { return {}; }
};

// The service: hands out the enrollment, sends the browser back to the
// loopback address, checks the PKCE verifier against the signed challenge.
class FakeService {
 public:
  FakeService() : server_([this](const TestHttpServer::Request& r) { return Handle(r); }) {}

  std::string SignalingURL() const { return server_.SignalingURL(); }
  std::string Origin() const { return server_.Origin(); }
  std::vector<TestHttpServer::Request> Requests() const { return server_.Requests(); }
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests())
      out.push_back(r.method + " " + r.target.substr(0, r.target.find('?')));
    return out;
  }
  std::optional<json::Value> BodyOf(std::string_view path) const {
    for (const auto& r : server_.Requests()) {
      if (r.target == path) {
        auto v = json::Parse(r.body);
        if (v) return *v;
      }
    }
    return std::nullopt;
  }

  // Settings, read by the server thread: set before the flow runs.
  std::string expires_in = "120";
  std::optional<std::string> browser_url;  // default: <origin>/enroll/E1
  std::string callback_extra;              // appended to the loopback query
  bool browser_cancels = false;
  std::map<std::string, TestHttpServer::Reply> replies;  // canned answers by path
  std::string finish_answer =
      R"({"owner_id":"own-1","owner_label":"Ann Owner","owner_since":"2025-12-01T10:00:00Z",)"
      R"("scam_warning":true})";
  std::string complete_answer =
      R"({"computer_id":"cmp-1","owner_label":"Ann Owner","owner_kind":"user",)"
      R"("owner_id":"ignored","link_issued_at":"2026-01-01T00:00:00Z","link_signature":"bGluaw"})";
  // Verifies each signed statement, when set.
  std::function<bool(std::string_view path, const json::Value& body)> verify;

  int loopback_port() const {
    std::lock_guard lock(mu_);
    return loopback_port_;
  }
  std::string verifier() const {
    std::lock_guard lock(mu_);
    return verifier_;
  }
  int verified() const {
    std::lock_guard lock(mu_);
    return verified_;
  }

 private:
  TestHttpServer::Reply Json(int status, std::string body) {
    return TestHttpServer::Reply{TestHttpServer::JsonResponse(status, body)};
  }

  TestHttpServer::Reply Handle(const TestHttpServer::Request& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (auto it = replies.find(path); it != replies.end()) return it->second;
    if (r.method == "GET" && path == "/enroll/E1") return Browser(r);
    if (r.method != "POST") return Json(405, "{}");
    auto body = json::Parse(r.body);
    if (!body || !body->is_object()) return Json(400, R"({"code":"bad_json"})");
    if (verify) {
      if (!verify(path, *body)) return Json(401, R"({"code":"enroll.badSignature"})");
      std::lock_guard lock(mu_);
      ++verified_;
    }
    if (path == "/api/host/enroll/start") {
      std::lock_guard lock(mu_);
      challenge_ = (*body)["pkce_challenge"].get<std::string>();
      loopback_port_ = (*body)["loopback_port"].get<int>();
      const std::string url = browser_url.value_or(Origin() + "/enroll/E1");
      return Json(200, R"({"enroll_id":"E1","browser_url":")" + url + R"(","expires_in":)" +
                           expires_in + "}");
    }
    if (path == "/api/host/enroll/finish") {
      std::lock_guard lock(mu_);
      verifier_ = (*body)["verifier"].get<std::string>();
      if ((*body)["code"] != kEnrollCode) return Json(400, R"({"code":"enroll.badCode"})");
      if (PKCEChallenge(verifier_) != challenge_) return Json(400, R"({"code":"enroll.pkce"})");
      return Json(200, finish_answer);
    }
    if (path == "/api/host/enroll/decline") return Json(200, "");
    if (path == "/api/host/enroll/complete") return Json(200, complete_answer);
    return Json(404, R"({"code":"not_found"})");
  }

  // The sign-in page: after the user signs in, the browser is redirected
  // to the host's loopback listener.
  TestHttpServer::Reply Browser(const TestHttpServer::Request& r) {
    const std::string query = r.target.substr(r.target.find('?') + 1);
    std::string location = "http://127.0.0.1:" + std::to_string(loopback_port()) + "/enrolled?" +
                           query;  // carries "s" back
    location += browser_cancels ? "&error=cancelled" : "&code=" + std::string(kEnrollCode);
    location += callback_extra;
    return TestHttpServer::Reply{
        TestHttpServer::JsonResponse(302, "", "Location: " + location + "\r\n")};
  }

  mutable std::mutex mu_;
  std::string challenge_;
  std::string verifier_;
  int loopback_port_ = 0;
  int verified_ = 0;
  TestHttpServer server_;  // last: its thread uses the fields above
};

// A browser: curl visiting the URL, following the service's redirect to the
// loopback listener.
struct CurlBrowser {
  std::vector<std::string> opened;
  std::string last_page;
  int last_status = 0;

  BrowserOpener Opener() {
    return [this](const std::string& url) -> Result<void> {
      opened.push_back(url);
      auto run =
          RunCurl({"-sS", "-L", "--max-time", "10", "--noproxy", "*", "-w", "\n%{http_code}", url});
      const std::size_t nl = run.out.rfind('\n');
      last_page = run.out.substr(0, nl);
      last_status = std::atoi(run.out.c_str() + nl + 1);
      if (run.exit_code != 0) return Fail(Error::New("curl failed"));
      return {};
    };
  }
};

std::string PageText(PageResult r) {
  return "<p>page " + std::to_string(static_cast<int>(r)) + "</p>";
}

class EnrollTest : public ::testing::Test {
 protected:
  Options BaseOptions() {
    Options o;
    o.server_url = service_.SignalingURL();
    o.enroller = enroller_;
    o.hostname = "test-host";
    o.os = "Debian GNU/Linux 12";
    o.open_browser = browser_.Opener();
    o.confirm_owner = [this](const Context&, const Owner& owner) -> Result<bool> {
      shown_.push_back(owner);
      if (confirm_err_) return Fail(*confirm_err_);
      return accept_;
    };
    o.now = [] { return kNow; };
    o.page = &PageText;
    o.client = NewHttpClient(3000ms);
    o.log = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      logs_.emplace_back(line);
    };
    return o;
  }

  std::vector<std::string> Logs() {
    std::lock_guard lock(log_mu_);
    return logs_;
  }

  bool Logged(std::string_view needle) {
    for (const auto& l : Logs()) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  // No log line carries a secret of the flow.
  void ExpectNoSecretLogged() {
    std::vector<std::string> secrets = {std::string(kEnrollCode)};
    if (!service_.verifier().empty()) secrets.push_back(service_.verifier());
    for (const auto& url : browser_.opened) {
      const std::size_t at = url.find("?s=");
      if (at != std::string::npos) secrets.push_back(url.substr(at + 3));
    }
    for (const auto& line : Logs()) {
      for (const auto& secret : secrets) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  }

  // True when the loopback port the flow used no longer accepts.
  bool LoopbackClosed() const {
    const int port = service_.loopback_port();
    if (port == 0) return true;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0;
    ::close(fd);
    return refused;
  }

  FakeService service_;
  std::shared_ptr<FakeEnroller> enroller_ = std::make_shared<FakeEnroller>();
  CurlBrowser browser_;
  std::vector<Owner> shown_;
  bool accept_ = true;
  std::optional<Error> confirm_err_;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

TEST_F(EnrollTest, EndToEndWithABrowserAndTheService) {
  if (!testing::CurlAvailable()) return;
  service_.callback_extra = "&jf=" + std::string(kEnrollFP) +
                            "&js=42&jh=" + std::string(kEnrollFP) +
                            "&jn=" + std::string(kEnrollNonce);
  auto result = enroll::Run(Context::Background(), BaseOptions());
  ASSERT_TRUE(result.has_value()) << result.error().Text();

  const FirmPin pin{.firm = std::string(kEnrollFP),
                    .seq = 42,
                    .head = std::string(kEnrollFP),
                    .nonce = std::string(kEnrollNonce)};
  EXPECT_EQ(*result, (EnrollResult{.computer_id = "cmp-1",
                                   .owner_label = "Ann Owner",
                                   .owner_kind = "user",
                                   .owner_id = "own-1",  // the accepted owner, not the answer's
                                   .link_issued_at = "2026-01-01T00:00:00Z",
                                   .link_signature = "bGluaw",
                                   .link_nonce = "",
                                   .firm_pin = pin}));

  // The user was asked about the owner the service named, with the pin.
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].id, "own-1");
  EXPECT_EQ(shown_[0].label, "Ann Owner");
  EXPECT_TRUE(shown_[0].scam_warning);
  ASSERT_TRUE(shown_[0].since.has_value());
  EXPECT_EQ(FormatRFC3339(*shown_[0].since), "2025-12-01T10:00:00Z");
  EXPECT_EQ(shown_[0].firm_pin, pin);

  // The browser saw the done page; it was opened once, with the state as the
  // only query parameter.
  EXPECT_EQ(browser_.last_status, 200);
  EXPECT_EQ(browser_.last_page, PageText(PageResult::kDone));
  ASSERT_EQ(browser_.opened.size(), 1u);
  const std::string prefix = service_.Origin() + "/enroll/E1?s=";
  ASSERT_TRUE(browser_.opened[0].starts_with(prefix)) << browser_.opened[0];
  EXPECT_EQ(browser_.opened[0].size(), prefix.size() + 32);

  EXPECT_EQ(
      service_.Paths(),
      (std::vector<std::string>{"POST /api/host/enroll/start", "GET /enroll/E1",
                                "POST /api/host/enroll/finish", "POST /api/host/enroll/complete"}));
  const std::string origin = *hostkey::Origin(service_.SignalingURL());
  auto start = service_.BodyOf("/api/host/enroll/start");
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(json::Write(*start),
            R"({"alg":"Ed25519","public_key":"ERERERERERERERERERERERERERERERERERERERERERE=",)"
            R"("hostname":"test-host","os":"Debian GNU/Linux 12",)"
            R"("device_id":"0123456789abcdef0123456789abcdef","key_scope":"user",)"
            R"("pkce_challenge":")" +
                enroller_->start.pkce_challenge + R"(","loopback_port":)" +
                std::to_string(service_.loopback_port()) + R"(,"ts":1767225600,"sig":")" +
                Base64StdEncode(std::string(64, '\x01')) + R"("})");
  EXPECT_EQ(enroller_->start.origin, origin);
  EXPECT_EQ(enroller_->start.pkce_challenge.size(), 43u);
  EXPECT_EQ(enroller_->start.hostname, "test-host");
  EXPECT_EQ(enroller_->finish.code, kEnrollCode);
  EXPECT_EQ(enroller_->finish.enroll_id, "E1");
  EXPECT_EQ(enroller_->complete.owner_id, "own-1");
  EXPECT_EQ(enroller_->complete.nonce, "");
  auto finish = service_.BodyOf("/api/host/enroll/finish");
  ASSERT_TRUE(finish.has_value());
  EXPECT_EQ((*finish)["verifier"].get<std::string>().size(), 43u);
  EXPECT_EQ(PKCEChallenge((*finish)["verifier"].get<std::string>()),
            enroller_->start.pkce_challenge);
  auto complete = service_.BodyOf("/api/host/enroll/complete");
  ASSERT_TRUE(complete.has_value());
  EXPECT_EQ(json::Write(*complete), R"({"enroll_id":"E1","owner_id":"own-1","sig":")" +
                                        Base64StdEncode(std::string(64, '\x04')) + R"("})");

  EXPECT_TRUE(Logged("[ENROLL] started enroll=E1 kfp=" + std::string(kKFP) +
                     " port=" + std::to_string(service_.loopback_port())));
  EXPECT_TRUE(Logged("[ENROLL] owner confirmation shown enroll=E1 owner=Ann Owner"));
  EXPECT_TRUE(Logged("[ENROLL] completed enroll=E1 computer=cmp-1"));
  ExpectNoSecretLogged();
  EXPECT_TRUE(LoopbackClosed());
}

TEST_F(EnrollTest, CompletionNonceTravelsWhenTheSignerGivesOne) {
  if (!testing::CurlAvailable()) return;
  enroller_->complete_nonce = "bm9uY2Vub25jZW5vbmNlbm9uY2U";
  auto result = enroll::Run(Context::Background(), BaseOptions());
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(result->link_nonce, "bm9uY2Vub25jZW5vbmNlbm9uY2U");
  EXPECT_FALSE(result->firm_pin.has_value());
  auto complete = service_.BodyOf("/api/host/enroll/complete");
  ASSERT_TRUE(complete.has_value());
  EXPECT_EQ((*complete)["nonce"], "bm9uY2Vub25jZW5vbmNlbm9uY2U");
}

TEST_F(EnrollTest, StrayCallbacksBeforeTheRealOneChangeNothing) {
  if (!testing::CurlAvailable()) return;
  Options o = BaseOptions();
  auto real_open = o.open_browser;
  std::vector<int> stray_status;
  o.open_browser = [&](const std::string& url) -> Result<void> {
    const std::string base = "http://127.0.0.1:" + std::to_string(service_.loopback_port());
    const std::string state = url.substr(url.find("?s=") + 3);
    const std::string good = base + "/enrolled?s=" + state + "&code=" + std::string(kEnrollCode);
    auto status = [&](std::vector<std::string> extra, const std::string& target) {
      std::vector<std::string> args = {"-sS",       "-o", "/dev/null",  "-w", "%{http_code}",
                                       "--noproxy", "*",  "--max-time", "10"};
      args.insert(args.end(), extra.begin(), extra.end());
      args.push_back(target);
      stray_status.push_back(std::atoi(RunCurl(args).out.c_str()));
    };
    status({"-H", "Host: localhost:" + std::to_string(service_.loopback_port())}, good);
    status({"-X", "POST", "--data", "a=b"}, good);
    status({}, base + "/enrolled?code=" + std::string(kEnrollCode));
    status({}, base + "/enrolled?s=" + std::string(32, 'A') + "&error=cancelled");
    status({}, base + "/enrolled?s=" + state + "&code=short");
    return real_open(url);
  };
  auto result = enroll::Run(Context::Background(), o);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(stray_status, (std::vector<int>{404, 404, 400, 400, 400}));
  EXPECT_EQ(enroller_->finish.code, kEnrollCode);
}

TEST_F(EnrollTest, CancelledInTheBrowser) {
  if (!testing::CurlAvailable()) return;
  service_.browser_cancels = true;
  auto result = enroll::Run(Context::Background(), BaseOptions());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), ErrCancelledInBrowser()));
  EXPECT_EQ(browser_.last_page, PageText(PageResult::kCancelled));
  EXPECT_TRUE(Logged("[ENROLL] cancelled in the browser enroll=E1"));
  EXPECT_EQ(enroller_->calls, (std::vector<std::string>{"start"}));
  EXPECT_EQ(service_.Paths().back(), "GET /enroll/E1");
}

TEST_F(EnrollTest, RefusedOwnerIsDeclined) {
  if (!testing::CurlAvailable()) return;
  const struct {
    const char* name;
    bool accept;
    std::optional<Error> err;
    std::string log;
  } kCases[] = {
      {"no", false, std::nullopt,
       "[ENROLL] owner not accepted on this computer enroll=E1 owner=Ann Owner (<nil>)"},
      {"error", true, Error::New("session began"),
       "[ENROLL] owner not accepted on this computer enroll=E1 owner=Ann Owner (session began)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    enroller_ = std::make_shared<FakeEnroller>();
    accept_ = c.accept;
    confirm_err_ = c.err;
    Options o = BaseOptions();
    o.server_url = service.SignalingURL();
    logs_.clear();
    auto result = enroll::Run(Context::Background(), o);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(Is(result.error(), ErrNotAccepted()));
    EXPECT_EQ(result.error().Text(), "enroll: the account was not accepted on this computer");
    EXPECT_TRUE(Logged(c.log));
    EXPECT_EQ(enroller_->calls, (std::vector<std::string>{"start", "finish", "decline"}));
    EXPECT_EQ(enroller_->decline.enroll_id, "E1");
    auto decline = service.BodyOf("/api/host/enroll/decline");
    ASSERT_TRUE(decline.has_value());
    EXPECT_EQ(json::Write(*decline),
              R"({"enroll_id":"E1","sig":")" + Base64StdEncode(std::string(64, '\x03')) + R"("})");
    EXPECT_EQ(service.Paths().back(), "POST /api/host/enroll/decline");
  }
}

TEST_F(EnrollTest, DeclineThatFailsIsLoggedAndTheRefusalStands) {
  if (!testing::CurlAvailable()) return;
  accept_ = false;
  service_.replies["/api/host/enroll/decline"] =
      TestHttpServer::Reply{TestHttpServer::JsonResponse(503, R"({"code":"busy"})")};
  auto result = enroll::Run(Context::Background(), BaseOptions());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), ErrNotAccepted()));
  EXPECT_TRUE(Logged("[ENROLL] decline not delivered: enroll: server refused (503 busy)"));

  // A decline that cannot be signed is not sent at all.
  FakeService quiet;
  enroller_ = std::make_shared<FakeEnroller>();
  enroller_->decline_err = Error::New("no key");
  Options o = BaseOptions();
  o.server_url = quiet.SignalingURL();
  auto again = enroll::Run(Context::Background(), o);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrNotAccepted()));
  EXPECT_EQ(quiet.Paths().back(), "POST /api/host/enroll/finish");
}

TEST_F(EnrollTest, FinishAndCompletionFailures) {
  if (!testing::CurlAvailable()) return;
  const struct {
    const char* name;
    std::function<void(FakeService&, FakeEnroller&)> setup;
    std::string text;  // prefix of the error's text
    const Error* is;
  } kCases[] = {
      {"no account named",
       [](FakeService& s, FakeEnroller&) { s.finish_answer = R"({"owner_id":"own-1"})"; },
       "enroll: the server named no account", &ErrNoAccount()},
      {"finish signed by another key",
       [](FakeService&, FakeEnroller& e) { e.finish_kfp = "OTHERKFPOTHERKFPOTHERKFPOT"; },
       "enroll: the host key changed during enrollment", &ErrHostKeyChanged()},
      {"completion signed by another key",
       [](FakeService&, FakeEnroller& e) { e.complete_kfp = "OTHERKFPOTHERKFPOTHERKFPOT"; },
       "enroll: the host key changed during enrollment", &ErrHostKeyChanged()},
      {"finish not signed",
       [](FakeService&, FakeEnroller& e) { e.finish_err = Error::New("hostkey: key unavailable"); },
       "enroll: sign finish: hostkey: key unavailable", nullptr},
      {"completion not signed",
       [](FakeService&, FakeEnroller& e) {
         e.complete_err = Error::New("hostkey: key unavailable");
       },
       "enroll: sign complete: hostkey: key unavailable", nullptr},
      {"finish refused",
       [](FakeService& s, FakeEnroller&) {
         s.replies["/api/host/enroll/finish"] = TestHttpServer::Reply{
             TestHttpServer::JsonResponse(409, R"({"code":"enroll.alreadyEnrolled"})")};
       },
       "enroll: server refused (409 enroll.alreadyEnrolled)", nullptr},
      {"completion answer of the wrong type",
       [](FakeService& s, FakeEnroller&) { s.complete_answer = R"({"computer_id":7})"; },
       "enroll: bad answer: ", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    enroller_ = std::make_shared<FakeEnroller>();
    c.setup(service, *enroller_);
    Options o = BaseOptions();
    o.server_url = service.SignalingURL();
    auto result = enroll::Run(Context::Background(), o);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Text().starts_with(c.text)) << result.error().Text();
    if (c.is != nullptr) {
      EXPECT_TRUE(Is(result.error(), *c.is));
    }
  }
  ExpectNoSecretLogged();
}

TEST_F(EnrollTest, BadStartAnswersStopBeforeTheBrowser) {
  const std::string big = R"({"enroll_id":"E1","pad":")" + std::string(70000, 'x') + R"("})";
  const struct {
    const char* name;
    TestHttpServer::Reply reply;
    std::string text;
    std::optional<int> status;  // of a ServerError
  } kCases[] = {
      {"500",
       {TestHttpServer::JsonResponse(500, R"({"code":"internal"})")},
       "enroll: server refused (500 internal)",
       500},
      {"403 with a code",
       {TestHttpServer::JsonResponse(403, R"({"code":"enroll.planLimit","params":{"max":"3"}})")},
       "enroll: server refused (403 enroll.planLimit)",
       403},
      {"oversized", {TestHttpServer::JsonResponse(200, big)}, "enroll: bad answer: ", std::nullopt},
      {"not JSON",
       {TestHttpServer::JsonResponse(200, "<html>")},
       "enroll: bad answer: ",
       std::nullopt},
      {"expires_in as text",
       {TestHttpServer::JsonResponse(
           200, R"({"enroll_id":"E1","browser_url":"http://x/enroll/E1","expires_in":"60"})")},
       "enroll: bad answer: ",
       std::nullopt},
      {"empty", {TestHttpServer::JsonResponse(200, "")}, "enroll: bad answer: ", std::nullopt},
      {"slow", {"", true}, "enroll: Post ", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    service.replies["/api/host/enroll/start"] = c.reply;
    Options o = BaseOptions();
    o.server_url = service.SignalingURL();
    o.client = NewHttpClient(500ms);
    browser_.opened.clear();
    auto result = enroll::Run(Context::Background(), o);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Text().starts_with(c.text)) << result.error().Text();
    const ServerError* refusal = As<ServerError>(result.error());
    ASSERT_EQ(refusal != nullptr, c.status.has_value());
    if (refusal != nullptr) {
      EXPECT_EQ(refusal->status, *c.status);
    }
    EXPECT_TRUE(browser_.opened.empty());
  }
}

TEST_F(EnrollTest, BrowserURLsTheHostWillNotOpen) {
  for (std::string url : {service_.Origin() + "/enroll/E1?next=x", service_.Origin() + "/enroll/E2",
                          std::string("javascript:alert(1)//enroll/E1"),
                          service_.Origin() + "/enroll/E1#f", std::string("not a url")}) {
    SCOPED_TRACE(url);
    FakeService service;
    service.browser_url = url;
    Options o = BaseOptions();
    o.server_url = service.SignalingURL();
    browser_.opened.clear();
    auto result = enroll::Run(Context::Background(), o);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(Is(result.error(), ErrBadBrowserURL())) << result.error().Text();
    EXPECT_TRUE(browser_.opened.empty());
  }
}

TEST_F(EnrollTest, MissingPartsAndBadServerURLs) {
  auto without = [&](std::function<void(Options&)> drop) {
    Options o = BaseOptions();
    drop(o);
    return enroll::Run(Context::Background(), o);
  };
  for (auto drop : std::vector<std::function<void(Options&)>>{
           [](Options& o) { o.enroller.reset(); }, [](Options& o) { o.open_browser = nullptr; },
           [](Options& o) { o.confirm_owner = nullptr; }}) {
    auto got = without(drop);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ErrNotAvailable()));
  }
  auto scheme = without([](Options& o) { o.server_url = "ftp://svc.example/ws"; });
  ASSERT_FALSE(scheme.has_value());
  EXPECT_TRUE(Is(scheme.error(), ErrBadServerURLScheme()));
  auto user = without([](Options& o) { o.server_url = "wss://me@svc.example/ws"; });
  ASSERT_FALSE(user.has_value());
  EXPECT_TRUE(Is(user.error(), ErrBadServerURL()));
  EXPECT_TRUE(enroller_->calls.empty());
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(EnrollTest, SignerAndBrowserFailures) {
  enroller_->start_err = Error::New("hostkey: statement refused: bad os");
  auto start = enroll::Run(Context::Background(), BaseOptions());
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().Text(), "enroll: sign start: hostkey: statement refused: bad os");
  EXPECT_TRUE(service_.Requests().empty());

  enroller_->start_err.reset();
  const Error no_browser = Error::New("no browser");
  Options o = BaseOptions();
  o.open_browser = [&](const std::string&) -> Result<void> { return Fail(no_browser); };
  auto open = enroll::Run(Context::Background(), o);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().Text(), "enroll: open browser: no browser");
  EXPECT_TRUE(Is(open.error(), no_browser));
  EXPECT_TRUE(LoopbackClosed());
}

// The browser never comes back: the wait follows the service's "expires_in",
// bounded to 600 seconds, unless the caller sets its own.
TEST_F(EnrollTest, WaitForTheBrowser) {
  const struct {
    std::string expires_in;
    std::chrono::nanoseconds wait;
    std::chrono::seconds want;
  } kCases[] = {
      {"30", 0ns, 30s},  {"600", 0ns, 600s}, {"0", 0ns, 600s}, {"601", 0ns, 600s},
      {"-5", 0ns, 600s}, {"30", 5s, 5s},     {"30", -1s, 30s},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expires_in + " / " + std::to_string(c.wait.count()));
    FakeService service;
    service.expires_in = c.expires_in;
    FakeClock clock;
    Options o = BaseOptions();
    o.server_url = service.SignalingURL();
    o.clock = &clock;
    o.wait = c.wait;
    o.open_browser = [](const std::string&) -> Result<void> { return {}; };
    auto run =
        std::async(std::launch::async, [&] { return enroll::Run(Context::Background(), o); });
    ASSERT_TRUE(clock.AwaitPendingTimers(1));
    clock.Advance(c.want - 1ms);
    EXPECT_EQ(clock.PendingTimers(), 1u);  // still waiting
    clock.Advance(1ms);
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
    auto result = run.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(Is(result.error(), ErrNoConfirmation()));
    EXPECT_EQ(result.error().Text(), "enroll: no confirmation in time");
  }
}

TEST_F(EnrollTest, CancelWhileWaitingForTheBrowser) {
  Context ctx = WithCancel(Context::Background());
  Options o = BaseOptions();
  o.open_browser = [&](const std::string&) -> Result<void> {
    ctx.Cancel();  // the user gives up right after the browser opened
    return {};
  };
  auto result = enroll::Run(ctx, o);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), ContextCanceled())) << result.error().Text();
  EXPECT_EQ(result.error().Text(), "context canceled");
  EXPECT_TRUE(LoopbackClosed());
}

// ---- With the real host-key signer --------------------------------------

bool VerifyEd25519(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
      public_key.size());
  if (key == nullptr) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md != nullptr && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(
                md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

TEST_F(EnrollTest, StatementsSignedByTheHostKeyVerifyAtTheService) {
  if (!testing::CurlAvailable()) return;
  auto backend = std::make_shared<platform::FakeKeyStore>();
  auto store = std::make_shared<hostkey::KeychainItemStore>(backend, hostkey::HostKeyService());
  auto prover = hostkey::NewLocalProver(
      store, [] { return std::string("00112233445566778899aabbccddeeff"); }, nullptr);

  const std::string origin = *hostkey::Origin(service_.SignalingURL());
  std::string public_key;  // from the start request
  hostkey::EnrollStart start;
  service_.verify = [&](std::string_view path, const json::Value& body) {
    json::Value b = body;
    std::string statement;
    std::string sig = *Base64StdDecode(b["sig"].get<std::string>());
    if (path == "/api/host/enroll/start") {
      public_key = *Base64StdDecode(b["public_key"].get<std::string>());
      start = hostkey::EnrollStart{.origin = origin,
                                   .pkce_challenge = b["pkce_challenge"].get<std::string>(),
                                   .loopback_port = b["loopback_port"].get<int>(),
                                   .key_scope = b["key_scope"].get<std::string>(),
                                   .device_id = b["device_id"].get<std::string>(),
                                   .hostname = b["hostname"].get<std::string>(),
                                   .os = b["os"].get<std::string>(),
                                   .ts = b["ts"].get<std::int64_t>()};
      statement = hostkey::EnrollStartStatement(start, hostkey::Fingerprint(public_key));
    } else if (path == "/api/host/enroll/finish") {
      statement = hostkey::EnrollFinishStatement(
          {.origin = origin, .enroll_id = b["enroll_id"], .code = b["code"]},
          hostkey::Fingerprint(public_key));
    } else if (path == "/api/host/enroll/complete") {
      statement = hostkey::EnrollCompleteStatement(
          {.origin = origin, .enroll_id = b["enroll_id"], .owner_id = b["owner_id"], .nonce = {}},
          hostkey::Fingerprint(public_key));
    } else {
      return false;
    }
    return VerifyEd25519(public_key, statement, sig);
  };

  Options o = BaseOptions();
  o.enroller = prover;
  auto result = enroll::Run(Context::Background(), o);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(service_.verified(), 3);
  EXPECT_EQ(start.device_id, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(start.key_scope, "user");
  EXPECT_EQ(start.loopback_port, service_.loopback_port());
  EXPECT_TRUE(Logged("kfp=" + hostkey::Fingerprint(public_key)));
}

}  // namespace
}  // namespace qv::enroll
