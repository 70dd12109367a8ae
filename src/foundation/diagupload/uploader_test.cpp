#include "foundation/diagupload/uploader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/fake_clock.h"
#include "core/log.h"
#include "core/scoped_temp_dir.h"
#include "foundation/buildinfo/buildinfo.h"
#include "foundation/diaglog/logger.h"
#include "testing/http_test_server.h"
#include "testing/log_capture.h"

namespace qv::diagupload {
namespace {

using namespace std::chrono_literals;
using LoopbackService = qv::test::HttpTestServer;
using Reply = LoopbackService::Reply;

// Never allowed into a log line.
constexpr char kUploaderToken[] = "tok-Zq81-never-logged";

constexpr char kSession[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr char kReportA[] = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr char kReportB[] = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr char kReportC[] = "cccccccc-0000-4000-8000-000000000003";

std::string HostPath(std::string_view report) {
  return "/api/diagnostics/reports/" + std::string(report) + "/host";
}

using LogLines = test::LogCapture;

// The snapshot source: records its calls, answers "snapshot-N" or fails, and
// can hold callers until released, to keep an upload in flight.
class FakeSnapshot {
 public:
  struct Call {
    WallTime since;
    std::int64_t budget;
  };

  SnapshotFunc Func() {
    return [this](WallTime since, std::int64_t budget) -> Result<std::string> {
      std::unique_lock lock(mu_);
      calls_.push_back({since, budget});
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
      if (fail_) return Fail(Error::New("snapshot: no logger"));
      return "snapshot-" + std::to_string(calls_.size());
    };
  }

  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  void FailAll() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }
  bool AwaitCalls(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return calls_.size() >= n; });
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  bool held_ = false;
  bool fail_ = false;
};

class UploaderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& line : log_.Lines()) {
      EXPECT_EQ(line.find(kUploaderToken), std::string::npos) << "token logged: " << line;
    }
  }

  Request Make(std::string_view trigger, std::string_view report) const {
    return Request{.session_id = kSession,
                   .report_id = std::string(report),
                   .upload_token = kUploaderToken,
                   .expires_at = clock_.Now() + 10min,
                   .max_bytes = 1 << 20,
                   .since_seconds = 3600,
                   .trigger = std::string(trigger)};
  }

  Options Opts() {
    Options opts;
    opts.clock = &clock_;
    return opts;
  }

  // Upload tasks wait here until RunTasks, on the test's thread.
  Options OptsHoldingTasks() {
    Options opts = Opts();
    opts.start = [this](std::function<void()> task) { tasks_.push_back(std::move(task)); };
    return opts;
  }
  // Upload tasks run at once, inside HandleRequest.
  Options OptsRunningInline() {
    Options opts = Opts();
    opts.start = [](std::function<void()> task) { task(); };
    return opts;
  }
  void RunTasks() {
    while (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      task();
    }
  }

  std::unique_ptr<Uploader> New(const std::string& signaling_url, Options opts) {
    auto u = Uploader::New(signaling_url, snapshot_.Func(), std::move(opts));
    EXPECT_TRUE(u.has_value()) << u.error().Text();
    return u ? std::move(*u) : nullptr;
  }

  LogLines log_;
  FakeClock clock_;
  FakeSnapshot snapshot_;
  std::deque<std::function<void()>> tasks_;
};

TEST(UploaderNewTest, NeedsASnapshotAndABareOrigin) {
  auto snapshot = [](WallTime, std::int64_t) -> Result<std::string> { return ""; };
  const struct {
    const char* name;
    std::string url;
    bool with_snapshot;
    std::string want_error;  // empty: succeeds with want_base
    std::string want_base;
  } kCases[] = {
      {"secure", "wss://relay.example:8443/ws", true, "", "https://relay.example:8443"},
      {"plain", "ws://127.0.0.1:9/ws", true, "", "http://127.0.0.1:9"},
      {"no snapshot", "wss://relay.example/ws", false, "diagupload: snapshot function is required",
       ""},
      {"not a socket scheme", "https://relay.example/ws", true, "unsupported backend scheme", ""},
      {"wrong path", "wss://relay.example/socket", true, "unexpected backend path", ""},
      {"no host", "wss:///ws", true, "invalid backend endpoint", ""},
      {"zone that does not survive as an origin", "ws://[fe80::1%25en0]/ws", true,
       "diagupload: invalid API origin", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto u = Uploader::New(c.url, c.with_snapshot ? SnapshotFunc(snapshot) : SnapshotFunc());
    if (c.want_error.empty()) {
      ASSERT_TRUE(u.has_value()) << u.error().Text();
      EXPECT_EQ((*u)->api_base(), c.want_base);
    } else {
      ASSERT_FALSE(u.has_value());
      EXPECT_EQ(u.error().Text(), c.want_error);
    }
  }
  // The origin's own errors come back as they are, by identity.
  auto u = Uploader::New("http://relay.example/ws", snapshot);
  ASSERT_FALSE(u.has_value());
  EXPECT_TRUE(u.error().SameAs(buildinfo::ErrUnsupportedBackendScheme()));
}

TEST_F(UploaderTest, BadRequestsAreIgnoredWithOneLineEach) {
  auto u = New("ws://127.0.0.1:9/ws", OptsHoldingTasks());
  const struct {
    const char* name;
    std::function<void(Request&)> change;
  } kCases[] = {
      {"malformed session id", [](Request& r) { r.session_id = "session-1"; }},
      {"malformed report id", [](Request& r) { r.report_id = "../../etc/passwd"; }},
      {"blank token", [](Request& r) { r.upload_token = "  "; }},
      {"expired", [this](Request& r) { r.expires_at = clock_.Now() - 1s; }},
      {"no expiry", [](Request& r) { r.expires_at = WallTime{}; }},
      {"oversized", [](Request& r) { r.max_bytes = 67108865; }},
      {"negative size", [](Request& r) { r.max_bytes = -5; }},
      {"reaching back too far", [](Request& r) { r.since_seconds = 86401; }},
      {"unknown trigger", [](Request& r) { r.trigger = "scheduled"; }},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const char* trigger : {"manual", "auto"}) {
      Request r = Make(trigger, kReportA);
      c.change(r);
      u->HandleRequest(r);
      ++n;
      EXPECT_EQ(log_.Count("[DIAG] ignoring host report request: invalid request"), n);
    }
  }
  EXPECT_TRUE(tasks_.empty());
  EXPECT_TRUE(snapshot_.Calls().empty());
  EXPECT_EQ(log_.Lines().size(), static_cast<std::size_t>(n)) << "one line per request";
  // Refusals leave no trace: a good request is admitted at once.
  u->HandleRequest(Make("auto", kReportA));
  EXPECT_EQ(tasks_.size(), 1u);
  snapshot_.FailAll();  // nothing to send it to
  RunTasks();
}

TEST_F(UploaderTest, AutomaticUploadsAtLeastAMinuteApart) {
  snapshot_.FailAll();  // admission only: no HTTP needed
  auto u = New("ws://127.0.0.1:9/ws", OptsRunningInline());
  u->HandleRequest(Make("auto", kReportA));
  ASSERT_EQ(snapshot_.Calls().size(), 1u);
  clock_.Advance(59s);
  u->HandleRequest(Make("auto", kReportB));
  EXPECT_EQ(log_.Count("[DIAG] ignoring host report request: rate limited"), 1);
  EXPECT_EQ(snapshot_.Calls().size(), 1u);
  clock_.Advance(1s);
  u->HandleRequest(Make("auto", kReportC));
  EXPECT_EQ(snapshot_.Calls().size(), 2u);
  EXPECT_EQ(log_.Count("rate limited"), 1);
}

TEST_F(UploaderTest, AutomaticRequestIsDroppedWhileAnUploadRuns) {
  auto u = New("ws://127.0.0.1:9/ws", OptsHoldingTasks());
  u->HandleRequest(Make("auto", kReportA));
  ASSERT_EQ(tasks_.size(), 1u);
  clock_.Advance(2h);  // far past every gap
  u->HandleRequest(Make("auto", kReportB));
  u->HandleRequest(Make("auto", kReportC));
  EXPECT_EQ(log_.Count("[DIAG] ignoring host report request: upload already in flight"), 2);
  EXPECT_EQ(tasks_.size(), 1u);
  snapshot_.FailAll();
  RunTasks();
}

TEST_F(UploaderTest, RefusedManualRequestDoesNotRestartItsGap) {
  snapshot_.FailAll();
  auto u = New("ws://127.0.0.1:9/ws", OptsRunningInline());
  u->HandleRequest(Make("manual", kReportA));
  ASSERT_EQ(snapshot_.Calls().size(), 1u);
  clock_.Advance(9s);
  u->HandleRequest(Make("manual", kReportB));
  EXPECT_EQ(log_.Count(std::string("[DIAG] ignoring host report request: manual rate limited "
                                   "report=") +
                       kReportB),
            1);
  clock_.Advance(1s);  // 10 s after the accepted one, 1 s after the refused one
  u->HandleRequest(Make("manual", kReportC));
  EXPECT_EQ(snapshot_.Calls().size(), 2u);
}

TEST_F(UploaderTest, ManualAndAutomaticGapsAreIndependent) {
  snapshot_.FailAll();
  auto u = New("ws://127.0.0.1:9/ws", OptsRunningInline());
  u->HandleRequest(Make("manual", kReportA));  // t = 0
  clock_.Advance(5s);
  u->HandleRequest(Make("auto", kReportB));  // t = 5: a manual upload does not hold it back
  clock_.Advance(5s);
  u->HandleRequest(Make("manual", kReportC));  // t = 10: the automatic one did not move the gap
  clock_.Advance(55s);
  u->HandleRequest(Make("auto", kReportA));  // t = 65: 60 s after the last automatic
  EXPECT_EQ(snapshot_.Calls().size(), 4u);
  EXPECT_EQ(log_.Count("ignoring"), 0);
}

TEST_F(UploaderTest, NewestManualRequestWaitsBehindTheRunningUpload) {
  LoopbackService server([](const auto&, int) { return Reply{LoopbackService::Response(200)}; });
  auto u = New(server.SignalingURL(), OptsHoldingTasks());
  u->HandleRequest(Make("manual", kReportA));
  ASSERT_EQ(tasks_.size(), 1u);
  clock_.Advance(10s);
  u->HandleRequest(Make("manual", kReportB));
  EXPECT_EQ(log_.Count(std::string("[DIAG] host report request queued behind upload in flight "
                                   "report=") +
                       kReportB),
            1);
  clock_.Advance(10s);
  u->HandleRequest(Make("manual", kReportC));
  EXPECT_EQ(log_.Count(std::string("[DIAG] host report request superseded report=") + kReportB), 1);
  EXPECT_EQ(log_.Count(std::string("queued behind upload in flight report=") + kReportC), 1);
  EXPECT_EQ(tasks_.size(), 1u) << "queued requests start no task of their own";

  RunTasks();
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, HostPath(kReportA));
  EXPECT_EQ(requests[1].target, HostPath(kReportC));
  EXPECT_EQ(log_.Count(std::string("report=") + kReportB), 2) << "B was only queued and superseded";
  EXPECT_EQ(log_.Count(std::string("[DIAG] host report upload report=") + kReportC), 1);

  // Idle again.
  u->HandleRequest(Make("auto", kReportB));
  EXPECT_EQ(tasks_.size(), 1u);
  RunTasks();
  EXPECT_EQ(server.Requests().size(), 3u);
}

TEST_F(UploaderTest, QueuedRequestThatExpiredIsDropped) {
  LoopbackService server([](const auto&, int) { return Reply{LoopbackService::Response(200)}; });
  auto u = New(server.SignalingURL(), OptsHoldingTasks());
  u->HandleRequest(Make("manual", kReportA));
  clock_.Advance(10s);
  Request b = Make("manual", kReportB);
  b.expires_at = clock_.Now() + 30s;
  u->HandleRequest(b);
  clock_.Advance(30s);  // B's expiry passes while A is still running
  RunTasks();
  EXPECT_EQ(log_.Count(std::string("[DIAG] dropping queued host report request: expired report=") +
                       kReportB),
            1);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].target, HostPath(kReportA));
  // Idle: an automatic request is admitted.
  u->HandleRequest(Make("auto", kReportC));
  EXPECT_EQ(tasks_.size(), 1u);
  RunTasks();
}

TEST_F(UploaderTest, UploadsTheSnapshotWithTokenAndLogsTheOutcome) {
  LoopbackService server([](const auto&, int) { return Reply{LoopbackService::Response(200)}; });
  auto u = New(server.SignalingURL(), Opts());
  Request r = Make("manual", kReportA);
  r.max_bytes = 67108864;
  r.since_seconds = 86400;
  u->HandleRequest(r);
  ASSERT_TRUE(log_.Await("[DIAG] host report upload"));
  EXPECT_EQ(log_.Count(std::string("[DIAG] host report upload report=") + kReportA +
                       " bytes=10 status=200\n"),
            1);

  const auto calls = snapshot_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].since, clock_.Now() - 24h);
  EXPECT_EQ(calls[0].budget, 67108864);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, HostPath(kReportA));
  EXPECT_EQ(requests[0].body, "snapshot-1");
  EXPECT_EQ(requests[0].headers.at("x-quorvane-upload-token"), kUploaderToken);
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/gzip");
}

TEST_F(UploaderTest, BracedReportIdIsEscapedInThePath) {
  LoopbackService server([](const auto&, int) { return Reply{LoopbackService::Response(200)}; });
  auto u = New(server.SignalingURL(), Opts());
  const std::string braced = std::string("{") + kReportA + "}";
  u->HandleRequest(Make("auto", braced));
  ASSERT_TRUE(log_.Await("status=200"));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].target, HostPath(std::string("%7B") + kReportA + "%7D"));
}

// The retry: which answers end the loop, and what the log says.
TEST_F(UploaderTest, RetriesOnceAfterTransportOrServerErrors) {
  const struct {
    const char* name;
    std::vector<std::string> answers;  // per attempt; "" closes without an answer
    std::size_t attempts;
    std::string logged;
  } kCases[] = {
      {"client error is final", {LoopbackService::Response(404)}, 1, "status=404"},
      {"server error, then success",
       {LoopbackService::Response(500), LoopbackService::Response(200)},
       2,
       "status=200"},
      {"server error twice",
       {LoopbackService::Response(503), LoopbackService::Response(500)},
       2,
       "status=500"},
      {"no answer twice", {"", ""}, 2, "status=0"},
      {"no answer, then client error", {"", LoopbackService::Response(403)}, 2, "status=403"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LoopbackService server([&c](const auto&, int index) {
      return Reply{c.answers.at(static_cast<std::size_t>(index))};
    });
    auto u = New(server.SignalingURL(), Opts());
    const int before = log_.Count("[DIAG] host report upload");
    u->HandleRequest(Make("manual", kReportA));
    ASSERT_TRUE(server.AwaitRequests(1));
    if (c.attempts == 2) {
      // The second attempt waits 5 s on the clock: not a moment sooner.
      ASSERT_TRUE(clock_.AwaitPendingTimers(1));
      clock_.Advance(4999ms);
      EXPECT_EQ(server.Requests().size(), 1u);
      EXPECT_EQ(clock_.PendingTimers(), 1u);
      clock_.Advance(1ms);
      ASSERT_TRUE(server.AwaitRequests(2));
    }
    ASSERT_TRUE(log_.Await("[DIAG] host report upload", before + 1));
    EXPECT_EQ(log_.Count(std::string("report=") + kReportA + " bytes=10 " + c.logged + "\n"), 1);
    EXPECT_EQ(server.Requests().size(), c.attempts);
    EXPECT_EQ(clock_.PendingTimers(), 0u);
    u.reset();
    clock_.Advance(1min);  // leave the gaps behind for the next case
  }
}

TEST_F(UploaderTest, StalledServiceTimesOutTwice) {
  LoopbackService server([](const auto&, int) { return Reply{"", /*hold_open=*/true}; });
  Options opts = Opts();
  opts.request_timeout = 200ms;
  auto u = New(server.SignalingURL(), opts);
  u->HandleRequest(Make("manual", kReportA));
  ASSERT_TRUE(clock_.AwaitPendingTimers(1)) << "first attempt did not time out";
  clock_.Advance(5s);
  ASSERT_TRUE(log_.Await("[DIAG] host report upload"));
  EXPECT_EQ(log_.Count(" bytes=10 status=0\n"), 1);
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(UploaderTest, RedirectsStayOnTheOrigin) {
  LoopbackService elsewhere([](const auto&, int) { return Reply{LoopbackService::Response(200)}; });
  {
    SCOPED_TRACE("off-origin: refused, retried, refused");
    LoopbackService server([&](const auto&, int) {
      return Reply{LoopbackService::Redirect(307, elsewhere.Origin() + "/collect")};
    });
    auto u = New(server.SignalingURL(), Opts());
    u->HandleRequest(Make("manual", kReportA));
    ASSERT_TRUE(clock_.AwaitPendingTimers(1));
    clock_.Advance(5s);
    ASSERT_TRUE(log_.Await("[DIAG] host report upload"));
    EXPECT_EQ(log_.Count(std::string("report=") + kReportA + " bytes=10 status=0\n"), 1);
    EXPECT_EQ(server.Requests().size(), 2u);
  }
  EXPECT_TRUE(elsewhere.Requests().empty()) << "the token left the origin";
  clock_.Advance(1min);
  {
    SCOPED_TRACE("same origin: followed with body and token");
    LoopbackService server([](const LoopbackService::Request&, int index) {
      return Reply{index == 0 ? LoopbackService::Redirect(308, "/api/diagnostics/v2/upload")
                              : LoopbackService::Response(200)};
    });
    auto u = New(server.SignalingURL(), Opts());
    u->HandleRequest(Make("manual", kReportB));
    ASSERT_TRUE(log_.Await(std::string("report=") + kReportB));
    EXPECT_EQ(log_.Count(std::string("report=") + kReportB + " bytes=10 status=200\n"), 1);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "PUT");
    EXPECT_EQ(requests[1].target, "/api/diagnostics/v2/upload");
    EXPECT_EQ(requests[1].body, requests[0].body);
    EXPECT_EQ(requests[1].headers.at("x-quorvane-upload-token"), kUploaderToken);
  }
}

TEST_F(UploaderTest, FailedSnapshotEndsOnlyThatUpload) {
  LoopbackService server([](const auto&, int) { return Reply{LoopbackService::Response(200)}; });
  auto u = New(server.SignalingURL(), OptsHoldingTasks());
  u->HandleRequest(Make("manual", kReportA));
  clock_.Advance(10s);
  u->HandleRequest(Make("manual", kReportB));
  snapshot_.FailAll();
  RunTasks();
  EXPECT_EQ(log_.Count(std::string("[DIAG] host report snapshot failed report=") + kReportA), 1);
  EXPECT_EQ(log_.Count(std::string("[DIAG] host report snapshot failed report=") + kReportB), 1)
      << "the queued request still ran";
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(UploaderTest, RequestsAreHandledWhileAnUploadRuns) {
  LoopbackService server([](const auto&, int) { return Reply{LoopbackService::Response(200)}; });
  auto u = New(server.SignalingURL(), Opts());
  snapshot_.Hold();
  u->HandleRequest(Make("manual", kReportA));
  ASSERT_TRUE(snapshot_.AwaitCalls(1));  // the upload task is inside the snapshot
  clock_.Advance(10s);
  u->HandleRequest(Make("manual", kReportB));  // must not wait for the upload
  u->HandleRequest(Make("auto", kReportC));
  EXPECT_EQ(log_.Count(std::string("queued behind upload in flight report=") + kReportB), 1);
  EXPECT_EQ(log_.Count("upload already in flight"), 1);
  snapshot_.Release();
  ASSERT_TRUE(log_.Await("[DIAG] host report upload", 2));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, HostPath(kReportB));
}

TEST_F(UploaderTest, DestroyingCancelsTheRetryWait) {
  LoopbackService server([](const auto&, int) { return Reply{LoopbackService::Response(500)}; });
  auto u = New(server.SignalingURL(), Opts());
  u->HandleRequest(Make("manual", kReportA));
  ASSERT_TRUE(clock_.AwaitPendingTimers(1));
  u.reset();  // returns without the clock moving
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(log_.Count("[DIAG] host report upload"), 0);
}

// With the real diagnostic log behind the standard logger: the snapshot that
// is uploaded is the log itself, and neither the ring nor the upload holds
// the token.
TEST_F(UploaderTest, TokenReachesNeitherTheDiagnosticLogNorTheUpload) {
  auto dir = ScopedTempDir::Create(std::filesystem::temp_directory_path());
  ASSERT_TRUE(dir.has_value());
  diaglog::Options dopts;
  dopts.dir = dir->path() / "logs";
  dopts.disable_stdout = true;
  diaglog::InitResult started = diaglog::Init(std::move(dopts), clock_);
  ASSERT_NE(started.logger, nullptr);

  LoopbackService server([](const auto&, int) { return Reply{LoopbackService::Response(200)}; });
  auto made = Uploader::New(server.SignalingURL(), diaglog::SnapshotGzip, Opts());
  ASSERT_TRUE(made.has_value());
  auto& u = *made;
  Request bad = Make("manual", "not-a-uuid");
  u->HandleRequest(bad);
  u->HandleRequest(Make("manual", kReportA));
  ASSERT_TRUE(log_.Await("[DIAG] host report upload"));
  clock_.Advance(10s);
  u->HandleRequest(Make("manual", kReportB));
  ASSERT_TRUE(log_.Await("[DIAG] host report upload", 2));
  u.reset();

  const std::string ring = started.logger->Snapshot(Clock::WallTime{}, 0);
  EXPECT_NE(ring.find("[DIAG] ignoring host report request: invalid request"), std::string::npos);
  EXPECT_NE(ring.find(std::string("[DIAG] host report upload report=") + kReportA),
            std::string::npos);
  EXPECT_EQ(ring.find(kUploaderToken), std::string::npos);

  // The second upload carries the log as it stood, the first upload's line
  // included.
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  z_stream zs{};
  ASSERT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  std::string text(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(requests[1].body.data()));
  zs.avail_in = static_cast<uInt>(requests[1].body.size());
  zs.next_out = reinterpret_cast<Bytef*>(text.data());
  zs.avail_out = static_cast<uInt>(text.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  text.resize(zs.total_out);
  inflateEnd(&zs);
  EXPECT_NE(text.find(std::string("[DIAG] host report upload report=") + kReportA),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(kUploaderToken), std::string::npos);
  ASSERT_TRUE(started.logger->Close().has_value());
}

}  // namespace
}  // namespace qv::diagupload
