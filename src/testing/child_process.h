// Child programs for tests and tools: started with posix_spawn from an
// absolute path and an argument list (never through a shell), every other
// descriptor closed, output captured up to a cap, stopped with SIGTERM and
// then SIGKILL after a grace period, and always reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qv::test {

// The absolute path of `name` on $PATH (or /usr/bin:/bin without one), or
// nullopt. A name holding '/' is returned as it is when executable.
std::optional<std::string> FindProgram(std::string_view name);

// Where one of the child's standard streams goes.
enum class Stream {
  kNull,     // /dev/null
  kCapture,  // a pipe read by the ChildProcess (stdin: written by it)
  kInherit,  // the test's own
};

struct ChildOptions {
  std::string program;            // absolute path
  std::vector<std::string> args;  // after argv[0] (argv[0] is the program's file name)
  // nullopt: the test's environment; otherwise exactly these "NAME=value" entries.
  std::optional<std::vector<std::string>> env;
  Stream in = Stream::kNull;
  Stream out = Stream::kCapture;
  Stream err = Stream::kCapture;
  bool err_to_out = false;  // standard error into the standard output capture
  // Descriptors of ours the child gets as the given numbers (from 3 up).
  std::vector<std::pair<int, int>> pass_fds;  // {our fd, child's fd}
  bool own_process_group = false;  // the child leads a new group; signals go to the group
  std::size_t output_cap = std::size_t{64} << 20;  // per stream; the rest is read and dropped
};

// How a child ended.
struct ExitStatus {
  int code = -1;   // exit code, or -1 when killed by a signal
  int signal = 0;  // the signal that ended it, or 0
  bool Ok() const { return code == 0; }
  std::string Describe() const;
};

// One running child. Not thread-safe except where noted; the destructor
// stops and reaps the child if the test did not.
class ChildProcess {
 public:
  static Result<std::unique_ptr<ChildProcess>> Start(ChildOptions options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes to the child's standard input (Stream::kCapture); false when it
  // is closed or the child stopped reading.
  bool Write(std::string_view data);
  void CloseInput();

  // What the child wrote so far (thread-safe).
  std::string Output() const;
  std::string Errors() const;

  // Waits at most `bound` until the standard output (with standard error
  // when merged) holds `text`. False on timeout or when the child closed its
  // output without writing it.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds bound);

  // Waits at most `bound` until the child's captured output is closed (it
  // and everything it started have exited or closed it).
  bool WaitOutputClosed(std::chrono::milliseconds bound);

  // Waits at most `bound` for the child to exit on its own; nullopt when it
  // is still running.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds bound);

  // SIGTERM, then SIGKILL after `grace`; reaps and answers how it ended.
  // Calling it again answers the same status.
  ExitStatus Stop(std::chrono::milliseconds grace = std::chrono::seconds(2));

  // Sends a signal to the child (its group when it leads one).
  void Signal(int signo);

 private:
  ChildProcess() = default;
  void ReadLoop();
  bool Reap(int wait_ms);

  ChildOptions options_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::optional<ExitStatus> status_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool out_closed_ = false;
  std::thread reader_;
};

struct RunOptions {
  ChildOptions child;                // `in` is kCapture when `input` is set
  std::optional<std::string> input;  // written to the standard input, then closed
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

struct RunResult {
  ExitStatus status;
  bool timed_out = false;  // stopped by the timeout
  std::string out;
  std::string err;
};

// Runs a program to its end (or to the timeout, when it is stopped). An
// error only when it cannot be started.
Result<RunResult> RunProgram(RunOptions options);

// The common case: the program found on PATH with these arguments, the
// output captured. An error names a missing program, so a test fails clearly.
Result<RunResult> RunTool(std::string_view program, std::vector<std::string> args,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Runs argv (argv[0] an absolute path) with both outputs captured. A
// program that cannot be started answers exit code -1, the reason in `err`.
RunResult RunArgv(std::vector<std::string> argv,
                  std::chrono::milliseconds timeout = std::chrono::seconds(120));

}  // namespace qv::test
