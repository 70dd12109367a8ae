#include "services/commandexec/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/format.h"

extern char** environ;

namespace qv::commandexec {
namespace {

// posix_spawn's file actions and attributes, destroyed on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

class ShellProcess final : public Process {
 public:
  ShellProcess(pid_t pid, UniqueFd out, UniqueFd err)
      : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
  ~ShellProcess() override {
    // A process dropped without Wait (a start that was disposed of) is
    // killed and reaped here, so no zombie and no group outlives it.
    std::lock_guard lock(mu_);
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
  }

  Result<void> Activate() override { return {}; }

  Result<void> Kill() override {
    std::lock_guard lock(mu_);
    if (reaped_) return Fail(ErrProcessFinished());
    // The shell leads the group and is not reaped yet, so the group id is
    // still ours even when the shell itself has already exited.
    if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) {
      return Fail(ErrnoError("commandexec: kill", errno));
    }
    return {};
  }

  UniqueFd TakeStdout() override {
    std::lock_guard lock(mu_);
    return std::move(out_);
  }
  UniqueFd TakeStderr() override {
    std::lock_guard lock(mu_);
    return std::move(err_);
  }

  void AwaitExit() override {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
  }

  Result<int> Wait() override {
    std::lock_guard lock(mu_);
    if (reaped_) return Fail(ErrProcessFinished());
    int status = 0;
    pid_t got = -1;
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return Fail(ErrnoError("commandexec: wait", errno));
    reaped_ = true;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
  }

 private:
  const pid_t pid_;
  std::mutex mu_;
  UniqueFd out_;
  UniqueFd err_;
  bool reaped_ = false;
};

}  // namespace

const Error& ErrProcessFinished() {
  static const Error err = Error::New("process already finished");
  return err;
}

Result<std::unique_ptr<Process>> ShellRunner::Start(const std::string& command) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(ErrnoError("commandexec: stdout pipe", errno));
  UniqueFd out_read(out[0]), out_write(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return Fail(ErrnoError("commandexec: stderr pipe", errno));
  UniqueFd err_read(err[0]), err_write(err[1]);

  SpawnSetup setup;
  int rc = 0;
  auto add = [&](int result) {
    if (rc == 0) rc = result;
  };
  add(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  add(posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDOUT_FILENO));
  add(posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), STDERR_FILENO));
  add(posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1));
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  add(posix_spawnattr_setsigdefault(&setup.attr, &all));
  add(posix_spawnattr_setsigmask(&setup.attr, &none));
  add(posix_spawnattr_setpgroup(&setup.attr, 0));
  add(posix_spawnattr_setflags(
      &setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP));
  if (rc != 0) return Fail(ErrnoError("commandexec: spawn setup", rc));

  std::string arg0 = "sh", arg1 = "-c", arg2 = command;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, shell_.c_str(), &setup.actions, &setup.attr, argv, environ);
  if (rc != 0) return Fail(ErrnoError("commandexec: start " + shell_, rc));
  return std::unique_ptr<Process>(
      std::make_unique<ShellProcess>(pid, std::move(out_read), std::move(err_read)));
}

}  // namespace qv::commandexec
