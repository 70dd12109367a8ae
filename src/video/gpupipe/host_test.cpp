#include "video/gpupipe/host.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/fake_clock.h"
#include "core/format.h"
#include "core/log.h"

#ifndef GPUPIPE_TEST_CHILD
#error "GPUPIPE_TEST_CHILD must name the test child program"
#endif

namespace qv::gpupipe {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kBound{20};

class LogRecorder {
 public:
  LogFunc Func() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(std::string_view line) {
    auto l = Lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  bool HasPart(std::string_view part) {
    for (const auto& l : Lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// True when this process has no child at all, running or unreaped.
bool NoChildProcesses() {
  int status = 0;
  errno = 0;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

bool ProcessGone(pid_t pid) { return pid > 0 && ::kill(pid, 0) == -1 && errno == ESRCH; }

// Polls pred until it holds or the bound passes; for states the host only
// exposes as a query.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds bound = kBound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

StartRequest ValidStart() {
  return {.monitor = "", .width = 0, .height = 0, .fps = 30, .bitrate_kbps = 4000, .flags = 7};
}

class GPUPipeHostTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(NoChildProcesses()) << "a child was left behind"; }

  HostOptions Options(const std::string& mode, std::vector<std::string> extra = {}) {
    HostOptions o;
    o.program = GPUPIPE_TEST_CHILD;
    o.args = {std::string(kChildArg), mode};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.start = ValidStart();
    o.logf = log_.Func();
    o.clock = &clock_;
    return o;
  }

  std::unique_ptr<Host> MustStart(HostOptions o) {
    auto h = StartHost(std::move(o));
    EXPECT_TRUE(h.has_value()) << h.error().Text();
    return h ? std::move(*h) : nullptr;
  }

  // Waits for a call running on another thread; should it hang, time is
  // moved on so that the test ends with a failure instead of a hang.
  template <class T>
  T Get(std::future<T>& f) {
    if (f.wait_for(kBound) != std::future_status::ready) {
      ADD_FAILURE() << "call did not return";
      for (int i = 0; i < 10 && f.wait_for(1s) != std::future_status::ready; ++i) {
        clock_.Advance(1h);
      }
    }
    return f.get();
  }

  // The child's record of the Stop it received, with its number.
  bool ChildSawStop(std::uint32_t seq) {
    return log_.Has(Sprintf("gpupipe-test-child: stop seq=%d", seq));
  }

  FakeClock clock_;
  LogRecorder log_;
};

TEST_F(GPUPipeHostTest, DefaultsFillEveryOption) {
  HostOptions o;
  o.program = GPUPIPE_TEST_CHILD;
  o.start = ValidStart();
  const HostOptions d = WithDefaults(o);
  EXPECT_EQ(d.args, std::vector<std::string>{"--quorvane-gpu-pipeline-child"});
  EXPECT_EQ(d.startup_timeout, 10s);
  EXPECT_EQ(d.step_timeout, 2500ms);
  EXPECT_EQ(d.close_timeout, 3s);
  EXPECT_TRUE(static_cast<bool>(d.logf));
  EXPECT_EQ(d.clock, &RealClock());
  EXPECT_TRUE(d.env.empty());

  // The default log is the process log; the child gets exactly the one
  // argument.
  std::vector<std::string> printed;
  std::mutex printed_mu;
  auto previous = log::SetOutput([&](std::string_view line) {
    std::lock_guard lock(printed_mu);
    printed.emplace_back(line);
  });
  auto host = StartHost(o);
  log::SetOutput(previous);
  ASSERT_TRUE(host) << host.error().Text();
  EXPECT_EQ((*host)->Ready().props, "--quorvane-gpu-pipeline-child");
  EXPECT_EQ((*host)->Options().args, d.args);
  EXPECT_EQ((*host)->Options().close_timeout, 3s);
  {
    std::lock_guard lock(printed_mu);
    const std::string want =
        Sprintf("[GPUPIPE] child pid=%d ready 1920x1080 -> 640x480", (*host)->PID());
    EXPECT_TRUE(std::any_of(printed.begin(), printed.end(), [&](const std::string& l) {
      return l.find(want) != std::string::npos;
    }));
  }
  EXPECT_TRUE((*host)->Close());
}

TEST_F(GPUPipeHostTest, EnvironmentIsOursUnlessGiven) {
  ASSERT_EQ(::setenv("GPUPIPE_TEST_MARK", "inherited", 1), 0);
  const struct {
    const char* name;
    std::vector<std::string> env;
    const char* want_mark;
  } kCases[] = {
      {"inherited", {}, "inherited"},
      {"replaced", {"GPUPIPE_TEST_MARK=marked"}, "marked"},
      {"replaced without the mark", {"OTHER=1"}, "test-mft"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HostOptions o = Options("well");
    o.env = c.env;
    auto host = MustStart(o);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->Ready().mft, c.want_mark);
    EXPECT_TRUE(host->Close());
  }
  ::unsetenv("GPUPIPE_TEST_MARK");
}

TEST_F(GPUPipeHostTest, ServesFramesControlsAndStops) {
  HostOptions o = Options("well");
  o.start.width = 1280;
  o.start.height = 720;
  auto host = MustStart(o);
  ASSERT_NE(host, nullptr);
  const pid_t pid = host->PID();
  EXPECT_GT(pid, 0);
  EXPECT_EQ(host->Ready(), (Ready{1920, 1080, 1280, 720, 0x10DE, 0x55, "Test Adapter", "test-mft",
                                  "--quorvane-gpu-pipeline-child well"}));
  EXPECT_TRUE(
      log_.Has(Sprintf("[GPUPIPE] child pid=%d ready 1920x1080 -> 1280x720 adapter=\"Test "
                       "Adapter\" mft=\"test-mft\"",
                       pid)));

  // The child fills each frame's data with the request number it answered,
  // so the data shows that control messages used numbers too.
  auto first = host->Next({.wait_ms = 33, .skip_unchanged = false});
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->type, kMsgFrame);
  EXPECT_TRUE(first->Key());
  EXPECT_EQ(first->revision, 1u);
  EXPECT_EQ(first->timings.acquire_us, 33u);
  EXPECT_EQ(std::vector<std::uint8_t>(first->Data().begin(), first->Data().end()),
            std::vector<std::uint8_t>(101, 1));

  ASSERT_TRUE(host->SetBitrate(5000));
  auto second = host->Next({.wait_ms = 0, .skip_unchanged = false});
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE(second->Key());
  EXPECT_EQ(second->timings.encoder_us, 5000u);
  EXPECT_EQ(second->Data().size(), 103u);
  EXPECT_EQ(second->Data()[0], 3);

  ASSERT_TRUE(host->RequestKeyframe());
  auto third = host->Next({.wait_ms = 16, .skip_unchanged = false});
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_TRUE(third->Key());
  EXPECT_EQ(third->Data()[0], 5);

  auto same = host->Next({.wait_ms = 20, .skip_unchanged = true});
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ(same->type, kMsgUnchanged);
  EXPECT_EQ(same->revision, 3u);
  EXPECT_EQ(same->timings.acquire_us, 20u);
  EXPECT_TRUE(same->Data().empty());

  auto closed = host->Close();
  EXPECT_TRUE(closed) << closed.error().Text();
  EXPECT_TRUE(ChildSawStop(7));
  EXPECT_TRUE(host->Exited());
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_FALSE(log_.HasPart("ended:"));

  // Close runs once; every request after it is refused.
  EXPECT_TRUE(host->Close());
  auto after = host->Next({.wait_ms = 0, .skip_unchanged = false});
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().SameAs(ErrGPUPipeEnded()));
  EXPECT_TRUE(host->SetBitrate(1000).error().SameAs(ErrGPUPipeEnded()));
}

TEST_F(GPUPipeHostTest, RequestsFromManyThreadsArePairedWithTheirAnswers) {
  auto host = MustStart(Options("well"));
  ASSERT_NE(host, nullptr);
  std::mutex mu;
  std::vector<int> seqs;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto r = host->Next({.wait_ms = 1, .skip_unchanged = false});
        std::lock_guard lock(mu);
        seqs.push_back(r ? r->Data()[0] : -1);
      }
    });
  }
  threads.clear();
  std::sort(seqs.begin(), seqs.end());
  std::vector<int> want(100);
  for (int i = 0; i < 100; ++i) want[i] = i + 1;
  EXPECT_EQ(seqs, want);
  EXPECT_TRUE(host->Close());
}

TEST_F(GPUPipeHostTest, RefusedRequestsSendNothing) {
  auto host = MustStart(Options("well"));
  ASSERT_NE(host, nullptr);

  auto wait = host->Next({.wait_ms = 1001, .skip_unchanged = false});
  ASSERT_FALSE(wait);
  EXPECT_EQ(wait.error().Text(), "gpupipe: invalid request: wait 1001 ms");
  EXPECT_TRUE(Is(wait.error(), ErrGPUPipeInvalidRequest()));

  for (std::uint32_t kbps : {99u, 200001u}) {
    SCOPED_TRACE(kbps);
    auto r = host->SetBitrate(kbps);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), Sprintf("gpupipe: invalid request: gpupipe: protocol error: "
                                        "bitrate %d kbps",
                                        kbps));
    EXPECT_TRUE(Is(r.error(), ErrGPUPipeInvalidRequest()));
  }
  ASSERT_TRUE(host->SetBitrate(100));
  ASSERT_TRUE(host->SetBitrate(200000));

  // The refused requests used no number and left the host usable.
  auto frame = host->Next({.wait_ms = 1000, .skip_unchanged = false});
  ASSERT_TRUE(frame) << frame.error().Text();
  EXPECT_EQ(frame->Data()[0], 3);
  EXPECT_EQ(frame->timings.encoder_us, 200000u);
  EXPECT_TRUE(host->Close());
  EXPECT_TRUE(ChildSawStop(4));
}

TEST_F(GPUPipeHostTest, GeometryEndsThePipelineButCloseStillStops) {
  auto host = MustStart(Options("geometry"));
  ASSERT_NE(host, nullptr);
  auto r = host->Next({.wait_ms = 33, .skip_unchanged = false});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->type, kMsgGeometry);
  EXPECT_EQ(r->new_w, 2560u);
  EXPECT_EQ(r->new_h, 1440u);

  EXPECT_TRUE(host->SetBitrate(1000).error().SameAs(ErrGPUPipeEnded()));
  EXPECT_TRUE(host->RequestKeyframe().error().SameAs(ErrGPUPipeEnded()));
  EXPECT_TRUE(host->Next({}).error().SameAs(ErrGPUPipeEnded()));
  EXPECT_FALSE(host->Exited()) << "the child stays up until Close";

  EXPECT_TRUE(host->Close());
  EXPECT_TRUE(ChildSawStop(2)) << "Stop follows the Next directly: nothing else was written";
  EXPECT_FALSE(log_.HasPart("ended:"));
  EXPECT_TRUE(host->Exited());
}

TEST_F(GPUPipeHostTest, StartFailures) {
  const struct {
    const char* mode;
    std::vector<std::string> extra;
    const char* want;
    const Error* sentinel;
  } kCases[] = {
      {"exit-early", {}, "gpupipe: startup: gpupipe: child exited: EOF", &ErrGPUPipeChildExited()},
      {"error-start",
       {},
       "gpupipe: startup: gpupipe child: duplicate output hr=0x887A0004: adapter lost",
       nullptr},
      {"garbage",
       {},
       "gpupipe: startup: gpupipe: protocol error: bad magic",
       &ErrGPUPipeProtocol()},
      {"oversized",
       {},
       "gpupipe: startup: gpupipe: protocol error: type 16 payload 5000 exceeds 4096",
       &ErrGPUPipeProtocol()},
      {"wrong-startup",
       {},
       "gpupipe: startup: gpupipe: protocol error: startup message type 17",
       &ErrGPUPipeProtocol()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    auto h = StartHost(Options(c.mode, c.extra));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Text(), c.want);
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(Is(h.error(), *c.sentinel));
    } else {
      const ChildError* ce = As<ChildError>(h.error());
      ASSERT_NE(ce, nullptr);
      EXPECT_EQ(ce->hr, 0x887A0004u);
    }
    EXPECT_TRUE(NoChildProcesses());
  }
}

TEST_F(GPUPipeHostTest, InvalidOptionsStartNothing) {
  const struct {
    const char* name;
    std::string program;
    StartRequest start;
    const char* want;
  } kCases[] = {
      {"empty program", "", ValidStart(), "gpupipe: invalid request: empty program"},
      {"relative program", "gpupipe_test_child", ValidStart(),
       "gpupipe: invalid request: program \"gpupipe_test_child\" is not an absolute path"},
      {"invalid start",
       GPUPIPE_TEST_CHILD,
       {"", 0, 0, 0, 4000, 0},
       "gpupipe: invalid request: gpupipe: protocol error: fps 0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HostOptions o = Options("well");
    o.program = c.program;
    o.start = c.start;
    auto h = StartHost(o);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Text(), c.want);
    EXPECT_TRUE(Is(h.error(), ErrGPUPipeInvalidRequest()));
  }

  HostOptions o = Options("well");
  o.program = "/nonexistent/gpupipe-child";
  auto h = StartHost(o);
  ASSERT_FALSE(h);
  EXPECT_EQ(
      h.error().Text(),
      "gpupipe: start child: posix_spawn /nonexistent/gpupipe-child: No such file or directory");
}

TEST_F(GPUPipeHostTest, SilentChildMissesTheStartupDeadline) {
  auto started = std::async(std::launch::async, [&] { return StartHost(Options("silent")); });
  ASSERT_TRUE(clock_.AwaitPendingTimers(1));
  clock_.Advance(10s - 1ms);
  EXPECT_EQ(started.wait_for(50ms), std::future_status::timeout);
  clock_.Advance(1ms);
  auto h = Get(started);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(),
            "gpupipe: startup: gpupipe: child not ready before the startup deadline");
  EXPECT_TRUE(Is(h.error(), ErrGPUPipeChildNotReady()));
}

TEST_F(GPUPipeHostTest, SilentChildTimesOutANextAndIsKilled) {
  auto host = MustStart(Options("silent-next"));
  ASSERT_NE(host, nullptr);
  const pid_t pid = host->PID();
  auto next = std::async(std::launch::async,
                         [&] { return host->Next({.wait_ms = 1000, .skip_unchanged = true}); });
  ASSERT_TRUE(clock_.AwaitPendingTimers(1));
  clock_.Advance(3500ms - 1ms);
  EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout);
  clock_.Advance(1ms);
  auto r = Get(next);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrGPUPipeChildTimeout()));
  EXPECT_TRUE(log_.Has(
      Sprintf("[GPUPIPE] child pid=%d ended: gpupipe: child did not answer in time", pid)));
  EXPECT_TRUE(host->Exited());
  EXPECT_TRUE(ProcessGone(pid));

  EXPECT_TRUE(host->Next({}).error().SameAs(ErrGPUPipeChildTimeout()));
  EXPECT_TRUE(host->Close());
}

TEST_F(GPUPipeHostTest, BadAnswersFailTheHostAndKillTheChild) {
  const struct {
    const char* mode;
    std::vector<std::string> extra;
    const char* want;
  } kCases[] = {
      {"error-next", {}, "gpupipe child: encode hr=0x80004005: encoder failed"},
      {"stale-seq", {}, "gpupipe: protocol error: reply type 17 seq 0 for request 1"},
      {"big-frame",
       {"1048621"},
       "gpupipe: protocol error: type 17 payload 1048621 exceeds 1048620"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    HostOptions o = Options(c.mode, c.extra);
    o.start.width = 640;
    o.start.height = 480;
    auto host = MustStart(o);
    ASSERT_NE(host, nullptr);
    const pid_t pid = host->PID();
    auto r = host->Next({.wait_ms = 10, .skip_unchanged = false});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_TRUE(log_.Has(Sprintf("[GPUPIPE] child pid=%d ended: %s", pid, c.want)));
    EXPECT_TRUE(host->Exited());
    EXPECT_TRUE(ProcessGone(pid));
    // Every later request returns the first failure.
    EXPECT_TRUE(host->Next({}).error().SameAs(r.error()));
    EXPECT_TRUE(host->SetBitrate(1000).error().SameAs(r.error()));
    EXPECT_TRUE(host->Close());
  }
}

TEST_F(GPUPipeHostTest, FrameAtTheLimitIsAccepted) {
  HostOptions o = Options("big-frame", {"1048620"});
  o.start.width = 640;
  o.start.height = 480;
  auto host = MustStart(o);
  ASSERT_NE(host, nullptr);
  auto r = host->Next({.wait_ms = 10, .skip_unchanged = false});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Data().size(), 1048576u);
  EXPECT_TRUE(std::all_of(r->Data().begin(), r->Data().end(), [](auto b) { return b == 0xAB; }));
  EXPECT_TRUE(host->Close());
}

TEST_F(GPUPipeHostTest, WriteToAnExitedChild) {
  // The child answered Ready and exited; once it is reaped its input is
  // closed for certain, so the write fails (without a SIGPIPE ending this
  // process).
  auto host = MustStart(Options("ready-exit"));
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return host->Exited(); }));
  auto r = host->Next({.wait_ms = 10, .skip_unchanged = false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "gpupipe: child exited: write: pipe: Broken pipe");
  EXPECT_TRUE(Is(r.error(), ErrGPUPipeChildExited()));
  EXPECT_TRUE(host->Close());
}

TEST_F(GPUPipeHostTest, FailedWriteReportsTheChildsError) {
  auto host = MustStart(Options("report-error"));
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return host->Exited(); }));
  auto r = host->SetBitrate(1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "gpupipe child: capture hr=0x80070005: access denied");
  EXPECT_NE(As<ChildError>(r.error()), nullptr);
  EXPECT_TRUE(host->Close());
}

TEST_F(GPUPipeHostTest, ChildStillTalkingWhenKilledIsReaped) {
  // Four answers to one Next: when the second Next fails on a stale answer,
  // the reader holds a further answer nobody will take. The child must be
  // reaped all the same.
  auto host = MustStart(Options("stuffed"));
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(host->Next({.wait_ms = 10, .skip_unchanged = false}));
  auto next = std::async(std::launch::async,
                         [&] { return host->Next({.wait_ms = 10, .skip_unchanged = false}); });
  auto r = Get(next);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "gpupipe: protocol error: reply type 17 seq 1 for request 2");
  EXPECT_TRUE(host->Exited());
  EXPECT_FALSE(log_.HasPart("not reaped"));
  auto closed = std::async(std::launch::async, [&] { return host->Close(); });
  EXPECT_TRUE(Get(closed));
}

TEST_F(GPUPipeHostTest, ChildIgnoringStopIsKilledAfterTheCloseTimeouts) {
  auto host = MustStart(Options("ignore-stop"));
  ASSERT_NE(host, nullptr);
  const pid_t pid = host->PID();
  auto closed = std::async(std::launch::async, [&] { return host->Close(); });
  ASSERT_TRUE(clock_.AwaitPendingTimers(1));  // waiting for the Stop answer
  clock_.Advance(3s);
  ASSERT_TRUE(clock_.AwaitPendingTimers(1));  // waiting for the child to exit
  EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout);
  clock_.Advance(3s);
  auto r = Get(closed);
  EXPECT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(ChildSawStop(1));
  EXPECT_TRUE(host->Exited());
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_FALSE(log_.HasPart("answered stop"));
}

TEST_F(GPUPipeHostTest, UnexpectedStopAnswerIsLogged) {
  auto host = MustStart(Options("stop-wrong-type"));
  ASSERT_NE(host, nullptr);
  EXPECT_TRUE(host->Close());
  EXPECT_TRUE(log_.Has(Sprintf("[GPUPIPE] child pid=%d answered stop with type 18", host->PID())));
}

TEST_F(GPUPipeHostTest, ErrorOutputIsRelayedLineByLine) {
  HostOptions o = Options("stderr-flood");
  o.clock = nullptr;  // real time: a child blocked on its error output would miss the deadline
  auto host = MustStart(o);
  ASSERT_NE(host, nullptr);
  EXPECT_TRUE(host->Close());
  // Close waited for the relay to reach the end of the output.
  EXPECT_TRUE(log_.Has("line one"));
  EXPECT_TRUE(log_.Has("line two"));
  EXPECT_TRUE(log_.Has(std::string(4096, 'x')));
  EXPECT_FALSE(log_.HasPart("yyyy"));
  EXPECT_FALSE(log_.Has("after the long line")) << "relaying stops at an over-long line";
  EXPECT_FALSE(log_.HasPart("zzzz"));
  EXPECT_FALSE(ChildSawStop(1)) << "nothing after the over-long line reaches the log";
}

TEST_F(GPUPipeHostTest, DestroyingWithoutCloseKillsTheChild) {
  auto host = MustStart(Options("ignore-stop"));
  ASSERT_NE(host, nullptr);
  const pid_t pid = host->PID();
  host.reset();
  EXPECT_TRUE(ProcessGone(pid));
}

}  // namespace
}  // namespace qv::gpupipe
