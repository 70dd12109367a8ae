#include "identity/enroll/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "core/fake_clock.h"
#include "identity/enroll/curl_driver_test_util.h"

namespace qv::enroll {
namespace {

using namespace std::chrono_literals;
using testing::RunCurl;

constexpr std::string_view kState = "c3RhdGUtc3RhdGUtc3RhdGUtc3RhdGUh";  // 32 characters
constexpr std::string_view kLoopCode = "Y29kZS1jb2RlLWNvZGUtY29kZS1jb2RlLWNvZGUtY28";  // 43
constexpr std::string_view kLoopFP = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr std::string_view kLoopNonce = "AAECAwQFBgcICQoLDA0ODw";
constexpr int kPort = 50123;

std::string LoopPageText(PageResult r) {
  return "<p>page " + std::to_string(static_cast<int>(r)) + "</p>";
}

std::string Header(const HttpReply& reply, std::string_view name) {
  for (const auto& [n, v] : reply.headers) {
    if (n == name) return v;
  }
  return "<none>";
}

class CallbackHandlerTest : public ::testing::Test {
 protected:
  HttpRequest Get(std::string target) const {
    return HttpRequest{.method = "GET", .target = std::move(target), .host = host_};
  }
  std::optional<Callback> Taken() { return slot_->Wait(clock_, {}, 0ns); }

  FakeClock clock_;
  std::string host_ = "127.0.0.1:" + std::to_string(kPort);
  std::shared_ptr<CallbackSlot> slot_ = std::make_shared<CallbackSlot>();
  CallbackHandler handler_{kPort, std::string(kState), &LoopPageText, slot_};
};

TEST_F(CallbackHandlerTest, AnswersEachRequestAsTheRulesSay) {
  const std::string s = "s=" + std::string(kState);
  const std::string code = "code=" + std::string(kLoopCode);
  const std::string pin = "jf=" + std::string(kLoopFP) + "&js=12&jh=" + std::string(kLoopFP) +
                          "&jn=" + std::string(kLoopNonce);
  const struct {
    const char* name;
    HttpRequest request;
    int status;
    std::optional<PageResult> page;  // nullopt: the plain 404 text
    bool hands_over;
    bool cancelled;
  } kCases[] = {
      {"done", Get("/enrolled?" + s + "&" + code), 200, PageResult::kDone, true, false},
      {"done with pin", Get("/enrolled?" + code + "&" + pin + "&" + s), 200, PageResult::kDone,
       true, false},
      {"cancelled", Get("/enrolled?" + s + "&error=cancelled"), 200, PageResult::kCancelled, true,
       true},
      {"POST",
       {.method = "POST", .target = "/enrolled?" + s + "&" + code, .host = host_},
       404,
       std::nullopt,
       false,
       false},
      {"HEAD",
       {.method = "HEAD", .target = "/enrolled?" + s + "&" + code, .host = host_},
       404,
       std::nullopt,
       false,
       false},
      {"localhost",
       {.method = "GET",
        .target = "/enrolled?" + s + "&" + code,
        .host = "localhost:" + std::to_string(kPort)},
       404,
       std::nullopt,
       false,
       false},
      {"other port",
       {.method = "GET", .target = "/enrolled?" + s + "&" + code, .host = "127.0.0.1:1"},
       404,
       std::nullopt,
       false,
       false},
      {"no host",
       {.method = "GET", .target = "/enrolled?" + s + "&" + code, .host = ""},
       404,
       std::nullopt,
       false,
       false},
      {"other path", Get("/enrolled/?" + s + "&" + code), 404, std::nullopt, false, false},
      {"root", Get("/"), 404, std::nullopt, false, false},
      {"no state", Get("/enrolled?" + code), 400, PageResult::kRefused, false, false},
      {"no state, cancelled", Get("/enrolled?error=cancelled"), 400, PageResult::kRefused, false,
       false},
      {"wrong state", Get("/enrolled?s=" + std::string(kState.substr(1)) + "X&" + code), 400,
       PageResult::kRefused, false, false},
      {"short state", Get("/enrolled?s=" + std::string(kState.substr(1)) + "&" + code), 400,
       PageResult::kRefused, false, false},
      {"second s ignored", Get("/enrolled?s=wrong&" + s + "&" + code), 400, PageResult::kRefused,
       false, false},
      {"code of 42", Get("/enrolled?" + s + "&code=" + std::string(kLoopCode.substr(1))), 400,
       PageResult::kRefused, false, false},
      {"code with plus", Get("/enrolled?" + s + "&code=%2B" + std::string(kLoopCode.substr(1))),
       400, PageResult::kRefused, false, false},
      {"code with slash", Get("/enrolled?" + s + "&code=%2F" + std::string(kLoopCode.substr(1))),
       400, PageResult::kRefused, false, false},
      {"no code", Get("/enrolled?" + s), 400, PageResult::kRefused, false, false},
      {"other error", Get("/enrolled?" + s + "&error=denied"), 400, PageResult::kRefused, false,
       false},
      {"partial pin", Get("/enrolled?" + s + "&" + code + "&jf=" + std::string(kLoopFP)), 400,
       PageResult::kRefused, false, false},
      {"reflected markup", Get("/enrolled?" + s + "&code=%3Cscript%3Ealert(1)%3C/script%3E"), 400,
       PageResult::kRefused, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto slot = std::make_shared<CallbackSlot>();
    CallbackHandler handler(kPort, std::string(kState), &LoopPageText, slot);
    const HttpReply reply = handler.Handle(c.request);
    EXPECT_EQ(reply.status, c.status);
    if (c.page) {
      EXPECT_EQ(reply.body, LoopPageText(*c.page));
      EXPECT_EQ(Header(reply, "Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(Header(reply, "Cache-Control"), "no-store");
      EXPECT_EQ(Header(reply, "Referrer-Policy"), "no-referrer");
      EXPECT_EQ(Header(reply, "Content-Security-Policy"),
                "default-src 'none'; style-src 'unsafe-inline'; img-src data:; "
                "form-action 'none'; base-uri 'none'");
    } else {
      EXPECT_EQ(reply.body, "404 page not found\n");
      EXPECT_EQ(Header(reply, "Content-Type"), "text/plain; charset=utf-8");
    }
    auto got = slot->Wait(clock_, {}, 0ns);
    ASSERT_EQ(got.has_value(), c.hands_over);
    if (got) {
      EXPECT_EQ(got->cancelled, c.cancelled);
      EXPECT_EQ(got->code, c.cancelled ? "" : std::string(kLoopCode));
    }
  }
}

TEST_F(CallbackHandlerTest, PinTravelsWithTheCode) {
  const HttpReply reply = handler_.Handle(
      Get("/enrolled?s=" + std::string(kState) + "&code=" + std::string(kLoopCode) +
          "&jf=" + std::string(kLoopFP) + "&js=9007199254740991&jh=" + std::string(kLoopFP) +
          "&jn=" + std::string(kLoopNonce)));
  EXPECT_EQ(reply.status, 200);
  auto got = Taken();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->pin.has_value());
  EXPECT_EQ(got->pin->seq, 9007199254740991u);
  EXPECT_EQ(got->pin->firm, kLoopFP);
  EXPECT_EQ(got->pin->nonce, kLoopNonce);
}

TEST_F(CallbackHandlerTest, OnlyTheFirstCallbackCounts) {
  const std::string first =
      "/enrolled?s=" + std::string(kState) + "&code=" + std::string(kLoopCode);
  const std::string other_code(43, 'Z');
  EXPECT_EQ(handler_.Handle(Get(first)).status, 200);
  // A later valid callback, or a cancel, still gets its page and changes
  // nothing.
  const HttpReply again =
      handler_.Handle(Get("/enrolled?s=" + std::string(kState) + "&code=" + other_code));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, LoopPageText(PageResult::kDone));
  EXPECT_EQ(handler_.Handle(Get("/enrolled?s=" + std::string(kState) + "&error=cancelled")).status,
            200);
  auto got = Taken();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->cancelled);
  EXPECT_EQ(got->code, kLoopCode);
  EXPECT_FALSE(Taken().has_value());
}

TEST_F(CallbackHandlerTest, WithoutAPageFunctionBodiesAreEmpty) {
  CallbackHandler handler(kPort, std::string(kState), {}, slot_);
  const HttpReply reply = handler.Handle(Get("/enrolled?s=nope"));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(Header(reply, "Cache-Control"), "no-store");
}

TEST(CallbackSlotTest, WaitEndsOnTheClockOrTheStop) {
  FakeClock clock;
  CallbackSlot slot;
  std::optional<Callback> got = Callback{.code = "x", .cancelled = false, .pin = {}};
  std::thread waiter([&] { got = slot.Wait(clock, {}, 30s); });
  ASSERT_TRUE(clock.AwaitPendingTimers(1));
  clock.Advance(29s);
  EXPECT_TRUE(got.has_value());  // still waiting
  clock.Advance(1s);
  waiter.join();
  EXPECT_FALSE(got.has_value());

  std::stop_source stop;
  std::thread stopped([&] { got = slot.Wait(clock, stop.get_token(), 600s); });
  ASSERT_TRUE(clock.AwaitPendingTimers(1));
  stop.request_stop();
  stopped.join();
  EXPECT_FALSE(got.has_value());
}

TEST(FirstQueryValueTest, ReadsLikeAFormDecoder) {
  const struct {
    std::string_view query;
    std::string_view key;
    std::string_view want;
  } kCases[] = {
      {"a=1&b=2", "b", "2"},
      {"a=1&a=2", "a", "1"},
      {"a=x+y%21", "a", "x y!"},
      {"a", "a", ""},
      {"a=%zz&a=ok", "a", "ok"},        // a bad escape drops its pair
      {"a=1;b=2&a=3", "a", "3"},        // a pair with ";" is dropped
      {"%61=decoded", "a", "decoded"},  // keys are decoded too
      {"&&a=1&", "a", "1"},
      {"b=1", "a", ""},
      {"a=%2", "a", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(FirstQueryValue(c.query, c.key), c.want);
  }
}

// ---- The socket server, driven by curl as a browser would ----

struct CurlAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

CurlAnswer ParseCurlInclude(const std::string& out) {
  CurlAnswer a;
  const std::size_t head_end = out.find("\r\n\r\n");
  if (head_end == std::string::npos) return a;
  a.body = out.substr(head_end + 4);
  std::size_t pos = out.find(' ');
  if (pos != std::string::npos) a.status = std::atoi(out.c_str() + pos + 1);
  pos = out.find("\r\n") + 2;
  while (pos < head_end) {
    const std::size_t end = out.find("\r\n", pos);
    const std::string line = out.substr(pos, end - pos);
    pos = end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return a;
}

class LoopbackServerTest : public ::testing::Test {
 protected:
  void StartServer(LoopbackServer::Limits limits = {}) {
    auto listener = LoopbackListener::Listen();
    ASSERT_TRUE(listener.has_value()) << listener.error().Text();
    port_ = listener->port();
    handler_ = std::make_shared<CallbackHandler>(port_, std::string(kState), &LoopPageText, slot_);
    auto server = LoopbackServer::Start(
        std::move(*listener), [h = handler_](const HttpRequest& r) { return h->Handle(r); },
        limits);
    ASSERT_TRUE(server.has_value());
    server_ = std::move(*server);
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  CurlAnswer Curl(std::vector<std::string> args) {
    std::vector<std::string> all = {"-sS", "-i", "--max-time", "10", "--noproxy", "*"};
    all.insert(all.end(), args.begin(), args.end());
    auto run = RunCurl(all);
    EXPECT_EQ(run.exit_code, 0) << run.out;
    return ParseCurlInclude(run.out);
  }

  // A raw TCP connection to the server.
  int Connect() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Reads until the server closes the connection or `bound` passes; true
  // when it closed.
  static bool ClosedWithin(int fd, std::chrono::milliseconds bound, std::string* got = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    char buf[4096];
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return true;
      if (got != nullptr) got->append(buf, static_cast<std::size_t>(n));
    }
  }

  int port_ = 0;
  FakeClock clock_;
  std::shared_ptr<CallbackSlot> slot_ = std::make_shared<CallbackSlot>();
  std::shared_ptr<CallbackHandler> handler_;
  std::unique_ptr<LoopbackServer> server_;
};

TEST_F(LoopbackServerTest, BrowserCallbackThroughTheSocket) {
  if (!testing::CurlAvailable()) return;
  StartServer();
  const std::string good =
      Base() + "/enrolled?s=" + std::string(kState) + "&code=" + std::string(kLoopCode);

  // Another Host, a POST and a wrong state are refused and hand nothing over.
  CurlAnswer other_host = Curl({"-H", "Host: localhost:" + std::to_string(port_), good});
  EXPECT_EQ(other_host.status, 404);
  EXPECT_EQ(other_host.body, "404 page not found\n");
  EXPECT_EQ(Curl({"-X", "POST", "--data", "x=1", good}).status, 404);
  CurlAnswer wrong_state = Curl({Base() + "/enrolled?s=nope&code=" + std::string(kLoopCode)});
  EXPECT_EQ(wrong_state.status, 400);
  EXPECT_EQ(wrong_state.body, LoopPageText(PageResult::kRefused));
  EXPECT_FALSE(slot_->Wait(clock_, {}, 0ns).has_value());

  CurlAnswer done = Curl({good});
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, LoopPageText(PageResult::kDone));
  EXPECT_EQ(done.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(done.headers["cache-control"], "no-store");
  EXPECT_EQ(done.headers["referrer-policy"], "no-referrer");
  EXPECT_EQ(done.headers["content-security-policy"], std::string(kPageCSP));

  // One use only: a second callback gets its page and changes nothing.
  CurlAnswer second = Curl({Base() + "/enrolled?s=" + std::string(kState) + "&error=cancelled"});
  EXPECT_EQ(second.status, 200);
  auto got = slot_->Wait(clock_, {}, 0ns);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->cancelled);
  EXPECT_EQ(got->code, kLoopCode);
  EXPECT_FALSE(slot_->Wait(clock_, {}, 0ns).has_value());
}

TEST_F(LoopbackServerTest, MalformedAndOversizedHeadsAreRefused) {
  StartServer({.read_timeout = 5000ms,
               .write_timeout = 5000ms,
               .max_header_bytes = 1024,
               .max_connections = 8});
  const struct {
    const char* name;
    std::string bytes;
    std::string status_line;
  } kCases[] = {
      {"no Host in HTTP/1.1", "GET /enrolled HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"two Hosts", "GET /enrolled HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 "},
      {"bad version", "GET /enrolled HTTP/9\r\nHost: a\r\n\r\n", "HTTP/1.1 400 "},
      {"folded header", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", "HTTP/1.1 400 "},
      {"too large", "GET /enrolled HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"HTTP/1.0 without Host", "GET /enrolled HTTP/1.0\r\n\r\n", "HTTP/1.1 404 "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    std::string got;
    EXPECT_TRUE(ClosedWithin(fd, 5000ms, &got));
    EXPECT_TRUE(got.starts_with(c.status_line)) << got;
    ::close(fd);
  }
  EXPECT_FALSE(slot_->Wait(clock_, {}, 0ns).has_value());
}

TEST_F(LoopbackServerTest, SilentClientsAreCutOffAndCannotCrowdOutOthers) {
  StartServer({.read_timeout = 200ms,
               .write_timeout = 200ms,
               .max_header_bytes = 1024,
               .max_connections = 2});
  const int a = Connect();
  const int b = Connect();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // A half-sent head does not hold the connection past its deadline.
  ASSERT_GT(::send(a, "GET /enrolled HTTP/1.1\r\nHo", 26, MSG_NOSIGNAL), 0);
  // Beyond the cap a connection is closed at once.
  const int c = Connect();
  ASSERT_GE(c, 0);
  EXPECT_TRUE(ClosedWithin(c, 150ms));
  EXPECT_TRUE(ClosedWithin(a, 5000ms));
  EXPECT_TRUE(ClosedWithin(b, 5000ms));
  for (int fd : {a, b, c}) ::close(fd);

  // Room again: a real request is answered.
  const int d = Connect();
  ASSERT_GE(d, 0);
  const std::string req = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_GT(::send(d, req.data(), req.size(), MSG_NOSIGNAL), 0);
  std::string got;
  EXPECT_TRUE(ClosedWithin(d, 5000ms, &got));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 404 ")) << got;
  ::close(d);
}

TEST_F(LoopbackServerTest, ShutdownClosesTheListener) {
  StartServer();
  server_->Shutdown(0ms);
  EXPECT_EQ(Connect(), -1);
  server_->Shutdown(0ms);  // idempotent
}

}  // namespace
}  // namespace qv::enroll
