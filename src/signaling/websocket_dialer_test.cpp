#include "signaling/websocket_dialer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/files.h"
#include "core/scoped_temp_dir.h"
#include "signaling/net_context.h"
#include "signaling/testing/test_pki.h"
#include "signaling/testing/tls_ws_server.h"
#include "testing/wait_until.h"

namespace qv::signaling {
namespace {

using namespace std::chrono_literals;
using test::TestCA;
using test::TestCert;
using test::TlsWsServer;
using Clock = std::chrono::steady_clock;

// Generous bounds: these tests run on real timers on a shared machine, so
// they check that a deadline fires and roughly when, never tight timing.
constexpr auto kPrompt = 10s;

// Runs `fn` on its own thread and waits at most `bound` for it; when it is
// still running then, `rescue` must unblock it (so a broken deadline fails
// the test instead of hanging it). Answers whether fn finished in time.
bool RunBounded(const std::function<void()>& fn, std::chrono::milliseconds bound,
                const std::function<void()>& rescue) {
  std::atomic<bool> done{false};
  std::jthread worker([&] {
    fn();
    done = true;
  });
  const bool in_time = qv::test::WaitUntil([&] { return done.load(); }, bound);
  if (!in_time) rescue();
  return in_time;
}

class WebSocketDialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = TestCA::Create("qv test root");
    ASSERT_TRUE(ca.has_value());
    ca_.emplace(std::move(*ca));
    auto dir = ScopedTempDir::Create(std::filesystem::temp_directory_path());
    ASSERT_TRUE(dir.has_value());
    dir_.emplace(std::move(*dir));
    anchors_ = dir_->path() / "anchors.pem";
    ASSERT_TRUE(CreateNew(anchors_, ca_->cert_pem(), 0600).has_value());
    net_.Start();
  }

  TestCert LoopbackCert() {
    auto cert = ca_->Issue({"localhost"}, {"127.0.0.1"});
    EXPECT_TRUE(cert.has_value());
    return cert.value_or(TestCert{});
  }

  std::unique_ptr<TlsWsServer> Serve(TlsWsServer::Handler handler, int receive_buffer = 0) {
    return Serve(LoopbackCert(), std::move(handler), receive_buffer);
  }
  std::unique_ptr<TlsWsServer> Serve(TestCert cert, TlsWsServer::Handler handler,
                                     int receive_buffer = 0) {
    auto server = TlsWsServer::Start({std::move(cert), std::move(handler), receive_buffer});
    EXPECT_TRUE(server.has_value());
    return server ? std::move(*server) : nullptr;
  }

  std::unique_ptr<Dialer> DialerFor(std::string url,
                                    std::chrono::nanoseconds handshake_timeout = 45s) {
    return NewWebSocketDialer(net_, {std::move(url), anchors_, handshake_timeout});
  }

  std::unique_ptr<Connection> MustDial(const std::string& url) {
    auto conn = DialerFor(url)->Dial({});
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().Text());
    return conn ? std::move(*conn) : nullptr;
  }

  // Declared first: destroyed after every connection a test made.
  NetContext net_;
  std::optional<TestCA> ca_;
  std::optional<ScopedTempDir> dir_;
  std::filesystem::path anchors_;
};

void Echo(TlsWsServer::Session& s) {
  while (auto frame = s.Read()) {
    if (!s.Write(*frame)) return;
  }
}

TEST_F(WebSocketDialerTest, GoodConnectionEchoesTextAndBinaryFrames) {
  auto server = Serve(Echo);
  ASSERT_NE(server, nullptr);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto conn = MustDial(server->Url(host));
    ASSERT_NE(conn, nullptr);
    const Frame kFrames[] = {{FrameKind::kText, R"({"type":"agent_heartbeat"})"},
                             {FrameKind::kBinary, std::string("\x00\x01\xff\x80", 4)}};
    for (const Frame& sent : kFrames) {
      ASSERT_TRUE(conn->Write(sent, 5s).has_value());
      auto got = conn->Read(kPrompt);
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->kind, sent.kind);
      EXPECT_EQ(got->data, sent.data);
    }
    conn->Close();
    conn->Close();  // any number of times
    EXPECT_TRUE(Is(conn->Read(kPrompt).error(), ErrConnectionClosed()));
  }
}

TEST_F(WebSocketDialerTest, RefusesAServerItCannotVerify) {
  auto other_ca = TestCA::Create("someone else's root");
  ASSERT_TRUE(other_ca.has_value());
  const struct {
    const char* name;
    Result<TestCert> cert;
    const char* host;
    bool trust_test_ca;
    const char* reason;  // OpenSSL's verification result
  } kCases[] = {
      {"unknown CA", other_ca->Issue({"localhost"}, {"127.0.0.1"}), "127.0.0.1", true,
       "unable to get local issuer certificate"},
      {"system anchors only", ca_->Issue({"localhost"}, {"127.0.0.1"}), "127.0.0.1", false,
       "unable to get local issuer certificate"},
      {"another host name", ca_->Issue({"other.example"}, {}), "localhost", true,
       "hostname mismatch"},
      {"IP address not in the certificate", ca_->Issue({"localhost"}, {}), "127.0.0.1", true,
       "IP address mismatch"},
      {"name but not the address", ca_->Issue({}, {"127.0.0.1"}), "localhost", true,
       "hostname mismatch"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.cert.has_value());
    auto server = Serve(*c.cert, Echo);
    ASSERT_NE(server, nullptr);
    auto dialer = NewWebSocketDialer(
        net_, {server->Url(c.host), c.trust_test_ca ? anchors_ : std::filesystem::path(), 45s});
    auto conn = dialer->Dial({});
    ASSERT_FALSE(conn.has_value());
    EXPECT_NE(conn.error().Text().find("certificate verify failed"), std::string::npos)
        << conn.error().Text();
    EXPECT_NE(conn.error().Text().find(c.reason), std::string::npos) << conn.error().Text();
  }
}

TEST_F(WebSocketDialerTest, RefusesBadSettingsWithoutDialling) {
  auto server = TlsWsServer::StartSilent();
  ASSERT_TRUE(server.has_value());
  const std::string port = std::to_string((*server)->port());
  const struct {
    const char* name;
    WebSocketDialerOptions options;
    const char* want;
  } kCases[] = {
      {"plain ws", {"ws://127.0.0.1:" + port + "/ws", anchors_, 2s}, "not a wss URL"},
      {"another path", {"wss://127.0.0.1:" + port + "/api", anchors_, 2s}, "path is not /ws"},
      {"missing anchor file",
       {"wss://127.0.0.1:" + port + "/ws", dir_->path() / "none.pem", 2s},
       "trust anchors"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto conn = NewWebSocketDialer(net_, c.options)->Dial({});
    ASSERT_FALSE(conn.has_value());
    EXPECT_NE(conn.error().Text().find(c.want), std::string::npos) << conn.error().Text();
  }
  EXPECT_EQ((*server)->accepted(), 0);
}

TEST_F(WebSocketDialerTest, FrameOfTheReadLimitPassesOneByteMoreEndsTheConnection) {
  std::atomic<bool> server_saw_end{false};
  auto server = Serve([&](TlsWsServer::Session& s) {
    if (!s.Write({FrameKind::kBinary, std::string(kReadLimitBytes, 'a')})) return;
    // The client may hang up before this frame is through.
    (void)s.Write({FrameKind::kText, std::string(kReadLimitBytes + 1, 'b')});
    while (s.Read()) {
    }
    server_saw_end = true;
  });
  ASSERT_NE(server, nullptr);
  auto conn = MustDial(server->Url());
  ASSERT_NE(conn, nullptr);

  auto at_limit = conn->Read(kPrompt);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().Text();
  EXPECT_EQ(at_limit->kind, FrameKind::kBinary);
  EXPECT_EQ(at_limit->data.size(), kReadLimitBytes);

  auto over = conn->Read(kPrompt);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(Is(over.error(), ErrReadLimit())) << over.error().Text();
  EXPECT_FALSE(conn->Write({FrameKind::kText, "{}"}, 1s).has_value());
  EXPECT_TRUE(qv::test::WaitUntil([&] { return server_saw_end.load(); }, kPrompt));
}

TEST_F(WebSocketDialerTest, ReadFailsAfterTheIdleTimeoutOfASilentServer) {
  auto server = Serve([](TlsWsServer::Session&) {});
  ASSERT_NE(server, nullptr);
  auto conn = MustDial(server->Url());
  ASSERT_NE(conn, nullptr);

  const auto start = Clock::now();
  std::optional<Result<Frame>> got;
  const bool in_time =
      RunBounded([&] { got = conn->Read(300ms); }, kPrompt, [&] { conn->Close(); });
  ASSERT_TRUE(in_time) << "Read outlived its idle timeout";
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(Is(got->error(), ErrIdleTimeout())) << got->error().Text();
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_TRUE(Is(conn->Read(kPrompt).error(), ErrConnectionClosed()));
}

TEST_F(WebSocketDialerTest, PingsAloneKeepAReadAlive) {
  // Pings every 40 ms for three times the idle timeout, then one data frame.
  auto server = Serve([](TlsWsServer::Session& s) {
    for (auto sent = Clock::now(); Clock::now() - sent < 1200ms;) {
      if (!s.Ping()) return;
      std::this_thread::sleep_for(40ms);  // the pace of the server's pings
    }
    (void)s.Write({FrameKind::kText, "done"});
  });
  ASSERT_NE(server, nullptr);
  auto conn = MustDial(server->Url());
  ASSERT_NE(conn, nullptr);

  auto got = conn->Read(400ms);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->data, "done");
}

TEST_F(WebSocketDialerTest, WriteToAServerThatStopsReadingFailsAtItsDeadlineAndCloses) {
  auto server = Serve([](TlsWsServer::Session& s) { s.AwaitShutdown(); }, /*receive_buffer=*/4096);
  ASSERT_NE(server, nullptr);
  auto conn = MustDial(server->Url());
  ASSERT_NE(conn, nullptr);

  const Frame big{FrameKind::kBinary, std::string(20 << 20, 'z')};
  const auto start = Clock::now();
  std::optional<Result<void>> wrote;
  const bool in_time =
      RunBounded([&] { wrote = conn->Write(big, 300ms); }, kPrompt, [&] { conn->Close(); });
  ASSERT_TRUE(in_time) << "Write outlived its deadline";
  ASSERT_FALSE(wrote->has_value());
  EXPECT_TRUE(Is(wrote->error(), ErrWriteTimeout())) << wrote->error().Text();
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_TRUE(Is(conn->Read(kPrompt).error(), ErrConnectionClosed()));
}

TEST_F(WebSocketDialerTest, StopRequestEndsADialStuckInTheTlsHandshake) {
  auto server = TlsWsServer::StartSilent();
  ASSERT_TRUE(server.has_value());
  auto dialer = DialerFor((*server)->Url());
  std::stop_source stop;
  std::atomic<bool> done{false};
  std::optional<Result<std::unique_ptr<Connection>>> got;
  std::jthread dial([&] {
    got = dialer->Dial(stop.get_token());
    done = true;
  });
  ASSERT_TRUE(qv::test::WaitUntil([&] { return (*server)->accepted() == 1; }, kPrompt));
  stop.request_stop();
  const bool in_time = qv::test::WaitUntil([&] { return done.load(); }, kPrompt);
  if (!in_time) server->reset();  // ends the handshake so the thread can end
  dial.join();
  ASSERT_TRUE(in_time) << "the stop request did not end the dial";
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(Is(got->error(), ErrDialStopped())) << got->error().Text();

  // Already stopped: nothing is dialled.
  EXPECT_TRUE(Is(dialer->Dial(stop.get_token()).error(), ErrDialStopped()));
  if (*server) {
    EXPECT_EQ((*server)->accepted(), 1);
  }
}

TEST_F(WebSocketDialerTest, HandshakeTimeoutEndsADialToASilentServer) {
  auto server = TlsWsServer::StartSilent();
  ASSERT_TRUE(server.has_value());
  auto dialer = DialerFor((*server)->Url(), 300ms);
  const auto start = Clock::now();
  std::optional<Result<std::unique_ptr<Connection>>> got;
  const bool in_time =
      RunBounded([&] { got = dialer->Dial({}); }, kPrompt, [&] { server->reset(); });
  ASSERT_TRUE(in_time) << "the dial outlived its handshake timeout";
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(Is(got->error(), ErrHandshakeTimeout())) << got->error().Text();
  EXPECT_GE(Clock::now() - start, 300ms);
}

TEST_F(WebSocketDialerTest, CloseFromAnotherThreadWakesABlockedRead) {
  auto server = Serve([](TlsWsServer::Session& s) { s.AwaitShutdown(); });
  ASSERT_NE(server, nullptr);
  auto conn = MustDial(server->Url());
  ASSERT_NE(conn, nullptr);

  std::atomic<bool> reading{false};
  std::atomic<bool> done{false};
  std::optional<Result<Frame>> got;
  std::jthread reader([&] {
    reading = true;
    got = conn->Read(60s);
    done = true;
  });
  ASSERT_TRUE(qv::test::WaitUntil([&] { return reading.load(); }, kPrompt));
  conn->Close();
  const bool in_time = qv::test::WaitUntil([&] { return done.load(); }, kPrompt);
  if (!in_time) server.reset();  // the server's end of the socket ends the read
  reader.join();
  ASSERT_TRUE(in_time) << "Close did not wake the blocked Read";
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(Is(got->error(), ErrConnectionClosed())) << got->error().Text();
}

// The owner closes its connection and shuts the context down at once, as a
// program does at exit: the service must still get the close handshake.
TEST_F(WebSocketDialerTest, ShutdownLetsAClosedConnectionSayGoodbye) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> ended;
  auto server = Serve([&](TlsWsServer::Session& s) {
    auto frame = s.Read();
    std::lock_guard lock(mu);
    ended = frame ? "a frame" : frame.error().Text();
    cv.notify_all();
  });
  ASSERT_NE(server, nullptr);
  auto conn = MustDial(server->Url());
  ASSERT_NE(conn, nullptr);
  conn->Close();
  net_.Shutdown(kPrompt);
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, kPrompt, [&] { return ended.has_value(); }));
  EXPECT_NE(ended->find("gracefully closed"), std::string::npos) << *ended;
}

TEST_F(WebSocketDialerTest, DialFailsAtOnceWhileTheNetContextIsStopped) {
  auto server = Serve(Echo);
  ASSERT_NE(server, nullptr);
  net_.Stop();
  auto dialer = DialerFor(server->Url());
  EXPECT_TRUE(Is(dialer->Dial({}).error(), ErrNetNotRunning()));
  net_.Start();
  EXPECT_TRUE(dialer->Dial({}).has_value());
}

}  // namespace
}  // namespace qv::signaling
