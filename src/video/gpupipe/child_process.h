// A child program started with posix_spawn and pipes on its three standard
// streams. Only the child's ends of those pipes reach it (as descriptors 0,
// 1 and 2); every other descriptor is closed in the child, and our ends are
// close-on-exec so that no other child inherits them.
//
// Reaping is race-free against the kill: the child is waited for without
// being reaped, and is reaped under the same lock Kill takes, so Kill never
// signals a process id that has been reaped (and possibly reused).
//
// Thread-safe: Kill, Reaped and WaitAndReap may be called from any thread;
// WaitAndReap from one thread at a time.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/files.h"

namespace qv::gpupipe {

class ChildProcess {
 public:
  struct Options {
    std::string program;            // an absolute path
    std::vector<std::string> args;  // after argv[0], which is the program
    std::vector<std::string> env;   // NAME=value entries; empty: ours
  };

  // A pipe that cannot be made is returned as is; a spawn that fails as
  // "gpupipe: start child: <cause>".
  static Result<std::unique_ptr<ChildProcess>> Start(const Options& opts);

  // Kills and reaps a child that nobody reaped, so that none is left behind.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Our ends of the child's standard streams.
  int stdin_fd() const { return stdin_.get(); }
  int stdout_fd() const { return stdout_.get(); }
  int stderr_fd() const { return stderr_.get(); }

  // Closes our end of the child's standard input: the child reads its end.
  // Not thread-safe against writers of stdin_fd(); callers serialise.
  void CloseStdin() { stdin_.reset(); }

  // SIGKILL, unless the child has been reaped.
  void Kill();

  // Blocks until the child has exited, then reaps it; returns its wait
  // status (0 when someone else reaped it).
  int WaitAndReap();

  bool Reaped() const;

 private:
  ChildProcess(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
      : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

  const pid_t pid_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  mutable std::mutex reap_mu_;
  bool reaped_ = false;  // guarded by reap_mu_
  int status_ = 0;       // guarded by reap_mu_
};

}  // namespace qv::gpupipe
