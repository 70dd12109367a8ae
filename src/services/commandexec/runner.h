// How the console starts a job's process: the Runner and Process contracts,
// and the shell runner that runs "/bin/sh -c <command>" in a process group of
// its own.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/files.h"

namespace qv::commandexec {

// One started job process. Methods may be called from different threads (the
// job task waits while a cancel kills); implementations are thread-safe.
class Process {
 public:
  virtual ~Process() = default;
  // Lets a prepared process run. The shell runner's does nothing.
  virtual Result<void> Activate() = 0;
  // Kills the process and everything in its group. After the process was
  // reaped it fails with ErrProcessFinished() and signals nothing, so a kill
  // never reaches a group id that was handed out again.
  virtual Result<void> Kill() = 0;
  // The read ends of the output pipes; the caller owns them afterwards (each
  // can be taken once).
  virtual UniqueFd TakeStdout() = 0;
  virtual UniqueFd TakeStderr() = 0;
  // Blocks until the process has ended, without reaping it, so that its group
  // can still be killed safely afterwards.
  virtual void AwaitExit() = 0;
  // Reaps the process: its exit status (0 to 255), or -1 when a signal ended
  // it; an error when waiting failed.
  virtual Result<int> Wait() = 0;
  // Elevated processes only: blocks until the administrator confirmation was
  // granted (true) or the process ended first (false). nullopt: the process
  // offers no such signal and runs at once.
  virtual std::optional<bool> AwaitReady() { return std::nullopt; }
};

// Starts plain jobs. Thread-safe.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Result<std::unique_ptr<Process>> Start(const std::string& command) = 0;
};

// "process already finished".
const Error& ErrProcessFinished();

// Runs "/bin/sh" (the absolute path, never a search of PATH) with "-c" and
// the command, in a new process group, standard input from /dev/null, standard
// output and error into two pipes, every other descriptor closed, signal
// dispositions and mask reset to their defaults. Environment and working
// folder are the agent's.
class ShellRunner final : public Runner {
 public:
  explicit ShellRunner(std::string shell = "/bin/sh") : shell_(std::move(shell)) {}
  Result<std::unique_ptr<Process>> Start(const std::string& command) override;

 private:
  std::string shell_;
};

}  // namespace qv::commandexec
