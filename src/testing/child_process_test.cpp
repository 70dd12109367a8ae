#include "testing/child_process.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "gtest/gtest.h"
#include "testing/wait_until.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

std::string Need(std::string_view name) {
  auto path = FindProgram(name);
  EXPECT_TRUE(path.has_value()) << name << " is required on PATH";
  return path.value_or("/nonexistent");
}

TEST(FindProgramTest, AnswersAbsolutePathsOnly) {
  const auto cat = FindProgram("cat");
  ASSERT_TRUE(cat.has_value());
  EXPECT_EQ(cat->front(), '/');
  EXPECT_EQ(FindProgram(*cat), cat);
  EXPECT_FALSE(FindProgram("no-such-program-here").has_value());
  EXPECT_FALSE(FindProgram("bin/cat").has_value());
  EXPECT_FALSE(FindProgram("").has_value());
}

TEST(RunProgramTest, CapturesOutputErrorsAndExitCode) {
  const struct {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> input;
    int code;
    std::string out;
    bool err_written;
  } kCases[] = {
      {"arguments are not split or expanded",
       Need("echo"),
       {"a b", "$HOME", "*"},
       {},
       0,
       "a b $HOME *\n",
       false},
      {"input reaches the child",
       Need("cat"),
       {},
       std::string("line one\nline two"),
       0,
       "line one\nline two",
       false},
      {"failure keeps its code and standard error",
       Need("ls"),
       {"/nonexistent/qv"},
       {},
       2,
       "",
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.child.program = c.program;
    options.child.args = c.args;
    options.input = c.input;
    auto run = RunProgram(options);
    ASSERT_TRUE(run.has_value()) << run.error().Text();
    EXPECT_FALSE(run->timed_out);
    EXPECT_EQ(run->status.code, c.code);
    EXPECT_EQ(run->out, c.out);
    EXPECT_EQ(!run->err.empty(), c.err_written) << run->err;
  }
}

TEST(RunProgramTest, RefusesRelativeAndMissingPrograms) {
  RunOptions options;
  options.child.program = "cat";
  auto relative = RunProgram(options);
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().Text(), "testing: program \"cat\" is not an absolute path");

  auto missing = RunTool("no-such-program-here", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "testing: program \"no-such-program-here\" not found on PATH");

  options.child.program = "/nonexistent/qv-tool";
  auto absent = RunProgram(options);
  ASSERT_FALSE(absent.has_value());
  EXPECT_NE(absent.error().Text().find("/nonexistent/qv-tool"), std::string::npos);
}

TEST(RunProgramTest, StopsAProgramThatOutlivesItsTimeout) {
  RunOptions options;
  options.child.program = Need("sleep");
  options.child.args = {"30"};
  options.timeout = 100ms;
  const auto start = std::chrono::steady_clock::now();
  auto run = RunProgram(options);
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->status.signal, SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(RunProgramTest, CapsTheCapturedOutput) {
  RunOptions options;
  options.child.program = Need("head");
  options.child.args = {"-c", "1000000", "/dev/zero"};
  options.child.output_cap = 4096;
  auto run = RunProgram(options);
  ASSERT_TRUE(run.has_value());
  // The rest is read and dropped, so the child is not blocked on a full pipe.
  EXPECT_EQ(run->status.code, 0);
  EXPECT_EQ(run->out.size(), 4096u);
}

TEST(RunProgramTest, PassesOnlyTheGivenEnvironment) {
  RunOptions options;
  options.child.program = Need("env");
  options.child.env = std::vector<std::string>{"QV_ONE=1", "QV_TWO=two words"};
  auto run = RunProgram(options);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out, "QV_ONE=1\nQV_TWO=two words\n");
}

TEST(ChildProcessTest, TalksToALongRunningChildAndStopsIt) {
  ChildOptions options;
  options.program = Need("cat");
  options.in = Stream::kCapture;
  auto child = ChildProcess::Start(options);
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  ASSERT_TRUE((*child)->Write("ping\n"));
  EXPECT_TRUE((*child)->WaitForOutput("ping", 10s));
  EXPECT_FALSE((*child)->Wait(0ms).has_value());  // still running
  const ExitStatus stopped = (*child)->Stop();
  EXPECT_EQ(stopped.signal, SIGTERM);
  EXPECT_EQ((*child)->Stop().signal, SIGTERM);  // the same answer again
  EXPECT_EQ(::kill((*child)->pid(), 0), -1);    // reaped: the pid is gone
}

TEST(ChildProcessTest, KillsAChildThatIgnoresTerm) {
  // A child of the shell that ignores SIGTERM; the shell execs it, so the
  // pid is the one that ignores it.
  ChildOptions options;
  options.program = Need("sh");
  options.args = {"-c", "trap '' TERM; echo ready; exec sleep 30"};
  auto child = ChildProcess::Start(options);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE((*child)->WaitForOutput("ready", 10s));
  const ExitStatus stopped = (*child)->Stop(50ms);
  EXPECT_EQ(stopped.signal, SIGKILL);
}

TEST(ChildProcessTest, EndsTheWholeGroupItLeads) {
  ChildOptions options;
  options.program = Need("sh");
  options.args = {"-c", "sleep 30 & echo $!; wait"};
  options.own_process_group = true;
  auto child = ChildProcess::Start(options);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE((*child)->WaitForOutput("\n", 10s));
  const pid_t grandchild = std::stoi((*child)->Output());
  (*child)->Stop();
  // The grandchild was killed too: gone, or a zombie waiting for whoever
  // inherited it to reap it.
  auto dead = [grandchild] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, name, state;
    if (!(stat >> pid >> name >> state)) return true;
    return state == "Z";
  };
  EXPECT_TRUE(WaitUntil(dead, 10s));
}

TEST(ChildProcessTest, WaitsForAChildThatEndsItself) {
  ChildOptions options;
  options.program = Need("sh");
  options.args = {"-c", "exit 7"};
  auto child = ChildProcess::Start(options);
  ASSERT_TRUE(child.has_value());
  const auto status = (*child)->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 7);
  EXPECT_EQ(status->Describe(), "exit code 7");
}

}  // namespace
}  // namespace qv::test
