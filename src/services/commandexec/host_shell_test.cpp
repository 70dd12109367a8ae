// Job lifecycles against the real /bin/sh, each followed by a look at the
// process table: nothing a job started may outlive it.
#include <gtest/gtest.h>

#include <chrono>

#include "core/fake_clock.h"
#include "services/commandexec/console_test_util.h"
#include "services/commandexec/host.h"
#include "testing/wait_until.h"

namespace qv::commandexec {
namespace {

using namespace std::chrono_literals;
using testing::CountProcesses;
using testing::Final;
using testing::LiveOutput;
using testing::Recorder;
using testing::RequestText;
using testing::SubmitText;

struct ShellConsole {
  explicit ShellConsole(Config cfg = {}) {
    cfg.session_id = "sess-1";
    host = Host::New(std::move(cfg)).value();
    host->SetGeneration(1);
    EXPECT_TRUE(host->SetSenderForGeneration("s", 1, rec.Sender()));
  }
  std::vector<json::Value> Run(const std::string& job, const std::string& command) {
    host->HandleMessageFor("s", 1, SubmitText(job, command));
    return rec.WaitEnd(job);
  }
  Recorder rec;
  std::unique_ptr<Host> host;
};

TEST(ConsoleShellTest, JobsEndWithTheShellsOutcome) {
  const struct {
    const char* name;
    const char* command;
    const char* state;
    int exit_code;
    const char* out;
    const char* err;
  } kCases[] = {
      {"echo", "echo hello", "completed", 0, "hello\n", ""},
      {"exit code", "echo partial; exit 3", "failed", 3, "partial\n", ""},
      {"stderr", "echo oops >&2", "completed", 0, "", "oops\n"},
      {"killed by a signal", "kill -9 $$", "failed", -1, "", ""},
      {"binary output", "printf '\\377\\376ok'", "completed", 0, "\xEF\xBF\xBD\xEF\xBF\xBDok", ""},
      {"incomplete character at the end", "printf 'a\\342\\202'", "completed", 0, "a\xEF\xBF\xBD",
       ""},
      {"character split across reads", "printf '\\342\\202'; sleep 0.2; printf '\\254\\n'",
       "completed", 0, "\xE2\x82\xAC\n", ""},
      {"standard input is empty", "cat; echo done", "completed", 0, "done\n", ""},
  };
  ShellConsole c;
  int n = 0;
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    const std::string job = "job-case-" + std::to_string(n++);
    auto events = c.Run(job, tc.command);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().value("state", ""), "running");
    const json::Value last = Final(events);
    EXPECT_EQ(last.value("state", ""), tc.state);
    ASSERT_TRUE(last.contains("exit_code"));
    EXPECT_EQ(last["exit_code"].get<int>(), tc.exit_code);
    EXPECT_FALSE(last.contains("error"));
    EXPECT_EQ(LiveOutput(events, "stdout"), tc.out);
    EXPECT_EQ(LiveOutput(events, "stderr"), tc.err);
    EXPECT_FALSE(c.host->GetStatus().active);
  }
}

TEST(ConsoleShellTest, BackgroundChildrenDoNotHoldTheConsole) {
  // The shell exits at once; what it left behind still holds the pipes. The
  // job ends after the drain grace with the shell's status, and its group is
  // killed.
  ShellConsole c;
  const auto t0 = std::chrono::steady_clock::now();
  auto events = c.Run("job-background", "sleep 4321.101 & echo started");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  const json::Value last = Final(events);
  EXPECT_EQ(last.value("state", ""), "completed");
  EXPECT_EQ(last.value("exit_code", -9), 0);
  EXPECT_EQ(LiveOutput(events, "stdout"), "started\n");
  EXPECT_TRUE(qv::test::WaitUntil([] { return CountProcesses("4321.101") == 0; }, 5s));

  // A child that left the group (setsid) keeps the pipes open: they are
  // closed under it, so its next write ends it.
  events =
      c.Run("job-setsid",
            "setsid sh -c 'while :; do echo tick 4321.102; sleep 0.05; done' & echo ok; exit 4");
  const json::Value sl = Final(events);
  EXPECT_EQ(sl.value("state", ""), "failed");
  EXPECT_EQ(sl.value("exit_code", -9), 4);
  EXPECT_FALSE(c.host->GetStatus().active);
  EXPECT_TRUE(qv::test::WaitUntil([] { return CountProcesses("4321.102") == 0; }, 5s));

  // The console takes the next job.
  EXPECT_EQ(Final(c.Run("job-after", "echo next")).value("state", ""), "completed");
}

TEST(ConsoleShellTest, CancelKillsTheWholeGroup) {
  const struct {
    const char* name;
    const char* command;
    const char* marker;
  } kCases[] = {
      {"sleep", "sleep 4321.201", "4321.201"},
      {"ignores SIGTERM", "trap '' TERM; sleep 4321.202; sleep 4321.202", "4321.202"},
      {"many children", "for i in 1 2 3 4 5 6 7 8 9 10 11 12; do sleep 4321.203 & done; wait",
       "4321.203"},
      {"grandchildren", "sh -c 'sh -c \"sleep 4321.204\"'", "4321.204"},
  };
  ShellConsole c;
  int n = 0;
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    const std::string job = "job-cancel-" + std::to_string(n++);
    c.host->HandleMessageFor("s", 1, SubmitText(job, tc.command));
    const std::string marker = tc.marker;
    ASSERT_TRUE(qv::test::WaitUntil([&] { return CountProcesses(marker) > 0; }, 10s));
    c.host->HandleMessageFor("s", 1, RequestText("command_cancel", job));
    const json::Value last = Final(c.rec.WaitEnd(job));
    EXPECT_EQ(last.value("state", ""), "cancelled");
    EXPECT_EQ(last.value("error", ""), "cancelled");
    EXPECT_EQ(last.value("exit_code", -9), -1);
    EXPECT_TRUE(qv::test::WaitUntil([&] { return CountProcesses(marker) == 0; }, 5s));
    // Cancelling a finished job answers its snapshot again.
    const std::size_t before = c.rec.For(job).size();
    c.host->HandleMessageFor("s", 1, RequestText("command_cancel", job));
    ASSERT_TRUE(c.host->Flush(5s));
    auto again = c.rec.For(job);
    ASSERT_GT(again.size(), before);
    EXPECT_TRUE(again[before].value("snapshot_begin", false));
  }
}

TEST(ConsoleShellTest, RunTimeLimitEndsTheJob) {
  FakeClock clock;
  Config cfg;
  cfg.clock = &clock;
  ShellConsole c(std::move(cfg));
  c.host->HandleMessageFor("s", 1, SubmitText("job-timeout", "sleep 4321.301"));
  ASSERT_TRUE(qv::test::WaitUntil([] { return CountProcesses("4321.301") > 0; }, 10s));
  ASSERT_TRUE(clock.AwaitPendingTimers(1));
  clock.Advance(119s);
  ASSERT_TRUE(c.host->Flush(5s));
  EXPECT_TRUE(c.host->GetStatus().active);
  clock.Advance(1s);
  const json::Value last = Final(c.rec.WaitEnd("job-timeout"));
  EXPECT_EQ(last.value("state", ""), "timed_out");
  EXPECT_EQ(last.value("error", ""), "timeout");
  EXPECT_EQ(last.value("exit_code", -9), -1);
  EXPECT_TRUE(qv::test::WaitUntil([] { return CountProcesses("4321.301") == 0; }, 5s));
}

TEST(ConsoleShellTest, OutputIsCappedAtACharacterBoundary) {
  ShellConsole c;
  // 100000 three-byte characters: the 262144-byte cap falls inside one.
  auto events = c.Run("job-euro",
                      "i=0; s=''; while [ $i -lt 100 ]; do s=\"$s€\"; i=$((i+1)); done; "
                      "j=0; while [ $j -lt 1000 ]; do printf '%s' \"$s\"; j=$((j+1)); done");
  const std::string out = LiveOutput(events, "stdout");
  EXPECT_EQ(out.size(), 262143u);
  EXPECT_EQ(out.substr(out.size() - 3), "\xE2\x82\xAC");
  const json::Value last = Final(events);
  EXPECT_EQ(last.value("state", ""), "completed");
  EXPECT_TRUE(last.value("truncated", false));
  // Chunks are numbered from 1 without gaps, each at most 4096 bytes.
  std::uint64_t want = 1;
  for (const auto& e : events) {
    if (!e.contains("seq")) continue;
    EXPECT_EQ(e["seq"].get<std::uint64_t>(), want++);
    EXPECT_LE(e.value("data", "").size(), 4096u);
  }
  // The snapshot repeats the retained output.
  c.host->HandleMessageFor("s", 1, RequestText("command_query", "job-euro"));
  ASSERT_TRUE(c.host->Flush(5s));
  auto all = c.rec.For("job-euro");
  std::string snap;
  for (std::size_t i = events.size(); i < all.size(); ++i) {
    EXPECT_TRUE(all[i].value("truncated", false));
    if (all[i].value("stream", "") == "stdout") snap += all[i].value("data", "");
  }
  EXPECT_EQ(snap, out);
}

TEST(ConsoleShellTest, LargeOutputArrivesWholeAndInOrder) {
  // More than the queue's high water (1 MiB) in chunk events, so the pumps
  // wait for the sender thread and it hands events out in batches; the
  // retained copy spans many blocks.
  Config cfg;
  cfg.max_output_bytes = 4 << 20;
  cfg.max_retained_output_bytes = 4 << 20;
  ShellConsole c(cfg);
  const std::string line = "h\xC3\xA9llo w\xC3\xB6rld 4321.402\n";
  auto events = c.Run("job-large", "yes 'h\xC3\xA9llo w\xC3\xB6rld 4321.402' | head -n 150000");
  std::string want;
  want.reserve(line.size() * 150000);
  for (int i = 0; i < 150000; ++i) want += line;
  const json::Value last = Final(events);
  EXPECT_EQ(last.value("state", ""), "completed");
  EXPECT_FALSE(last.value("truncated", false));
  std::uint64_t seq = 1;
  std::string live, snap;
  for (const auto& e : events) {
    if (e.contains("seq")) {
      EXPECT_EQ(e["seq"].get<std::uint64_t>(), seq++);
      EXPECT_LE(e.value("data", "").size(), 4096u);
      live += e.value("data", "");
    } else if (e.value("snapshot", false) && e.value("stream", "") == "stdout") {
      EXPECT_LE(e.value("data", "").size(), 4096u);
      snap += e.value("data", "");
    }
  }
  EXPECT_EQ(live.size(), want.size());
  EXPECT_TRUE(live == want);
  EXPECT_TRUE(snap == want);
  EXPECT_TRUE(qv::test::WaitUntil([] { return CountProcesses("4321.402") == 0; }, 5s));
}

TEST(ConsoleShellTest, FloodIsCappedAndCancelled) {
  ShellConsole c;
  c.host->HandleMessageFor("s", 1, SubmitText("job-yes-flood", "yes 4321.401"));
  // The cap is reached when the streamed output adds up to it.
  ASSERT_TRUE(qv::test::WaitUntil(
      [&] { return LiveOutput(c.rec.For("job-yes-flood"), "stdout").size() >= 262144u; }, 20s,
      5ms));
  c.host->HandleMessageFor("s", 1, RequestText("command_cancel", "job-yes-flood"));
  auto events = c.rec.WaitEnd("job-yes-flood");
  EXPECT_EQ(LiveOutput(events, "stdout").size(), 262144u);
  EXPECT_EQ(Final(events).value("state", ""), "cancelled");
  EXPECT_TRUE(Final(events).value("truncated", false));
  EXPECT_TRUE(qv::test::WaitUntil([] { return CountProcesses("4321.401") == 0; }, 5s));
}

TEST(ConsoleShellTest, RevokeKillsTheActiveJobAndRefusesTheRest) {
  ShellConsole c;
  c.host->HandleMessageFor("s", 1, SubmitText("job-revoked", "sleep 4321.501"));
  ASSERT_TRUE(qv::test::WaitUntil([] { return CountProcesses("4321.501") > 0; }, 10s));
  c.host->Revoke();
  const json::Value last = Final(c.rec.WaitEnd("job-revoked"));
  EXPECT_EQ(last.value("state", ""), "cancelled");
  EXPECT_TRUE(qv::test::WaitUntil([] { return CountProcesses("4321.501") == 0; }, 5s));
  const std::size_t before = c.rec.Count();
  c.host->HandleMessageFor("s", 1, SubmitText("job-too-late", "echo no"));
  ASSERT_TRUE(c.host->Flush(5s));
  EXPECT_EQ(c.rec.Count(), before);
  EXPECT_FALSE(c.host->GetStatus().granted);
  EXPECT_FALSE(c.host->Resume(1));
}

TEST(ConsoleShellTest, JobsRacingCancelAndCloseLeaveNothingBehind) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ShellConsole c;
    const std::string job = "job-race-" + std::to_string(round);
    c.host->HandleMessageFor("s", 1, SubmitText(job, "sleep 4321.601"));
    if (round % 2 == 0) c.host->HandleMessageFor("s", 1, RequestText("command_cancel", job));
    c.host.reset();  // closes and waits for the job task
  }
  EXPECT_TRUE(qv::test::WaitUntil([] { return CountProcesses("4321.601") == 0; }, 5s));
}

}  // namespace
}  // namespace qv::commandexec
