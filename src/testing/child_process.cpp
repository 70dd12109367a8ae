#include "testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/files.h"
#include "core/format.h"

extern char** environ;

namespace qv::test {
namespace {

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int ToPollMs(std::chrono::milliseconds bound) {
  if (bound.count() < 0) return -1;
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(bound.count(), 1 << 30));
}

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

}  // namespace

std::optional<std::string> FindProgram(std::string_view name) {
  auto runnable = [](const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    const std::filesystem::path p(name);
    if (p.is_absolute() && runnable(p)) return std::string(name);
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  const std::string dirs = env != nullptr && *env != '\0' ? env : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::filesystem::path dir(dirs.substr(start, end - start));
    // Relative entries of PATH would make the answer depend on the working folder.
    if (dir.is_absolute() && runnable(dir / name)) return (dir / name).string();
    start = end + 1;
  }
  return std::nullopt;
}

std::string ExitStatus::Describe() const {
  if (signal != 0) return Sprintf("killed by signal %d", signal);
  return Sprintf("exit code %d", code);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(ChildOptions options) {
  if (!std::filesystem::path(options.program).is_absolute()) {
    return Fail(Errorf("testing: program %q is not an absolute path", options.program));
  }
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  // The child's ends of the pipes, closed here once it has them.
  int child_in = -1, child_out = -1, child_err = -1;
  auto close_child_ends = [&] {
    CloseFd(child_in);
    CloseFd(child_out);
    CloseFd(child_err);
  };
  if (options.in == Stream::kCapture) {
    // A socket rather than a pipe, so that writing to a child that stopped
    // reading fails with EPIPE instead of raising SIGPIPE in the test.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return Fail(
          Errorf("testing: stdin for %s: %w", options.program, ErrnoError("socketpair", errno)));
    }
    child->in_fd_ = sv[0];
    child_in = sv[1];
    ::shutdown(child->in_fd_, SHUT_RD);
  }
  auto make_pipe = [&](int& ours, int& theirs) -> Result<void> {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return Fail(Errorf("testing: output of %s: %w", options.program, ErrnoError("pipe", errno)));
    }
    ours = fds[0];
    theirs = fds[1];
    return {};
  };
  if (options.out == Stream::kCapture) {
    if (auto ok = make_pipe(child->out_fd_, child_out); !ok) {
      close_child_ends();
      return Fail(ok.error());
    }
  }
  if (options.err == Stream::kCapture && !options.err_to_out) {
    if (auto ok = make_pipe(child->err_fd_, child_err); !ok) {
      close_child_ends();
      return Fail(ok.error());
    }
  }
  if (::pipe2(child->wake_, O_CLOEXEC) != 0) {
    close_child_ends();
    return Fail(Errorf("testing: start %s: %w", options.program, ErrnoError("pipe", errno)));
  }

  SpawnSetup setup;
  int rc = 0;
  auto add = [&](int result) {
    if (rc == 0) rc = result;
  };
  auto route = [&](Stream how, int theirs, int target, int open_flags) {
    switch (how) {
      case Stream::kNull:
        add(posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", open_flags, 0));
        break;
      case Stream::kCapture:
        add(posix_spawn_file_actions_adddup2(&setup.actions, theirs, target));
        break;
      case Stream::kInherit:
        break;
    }
  };
  route(options.in, child_in, STDIN_FILENO, O_RDONLY);
  route(options.out, child_out, STDOUT_FILENO, O_WRONLY);
  if (options.err_to_out) {
    add(posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO));
  } else {
    route(options.err, child_err, STDERR_FILENO, O_WRONLY);
  }
  int first_closed = STDERR_FILENO + 1;
  for (const auto& [ours, theirs] : options.pass_fds) {
    add(posix_spawn_file_actions_adddup2(&setup.actions, ours, theirs));
    first_closed = std::max(first_closed, theirs + 1);
  }
  add(posix_spawn_file_actions_addclosefrom_np(&setup.actions, first_closed));
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  add(posix_spawnattr_setsigdefault(&setup.attr, &all));
  add(posix_spawnattr_setsigmask(&setup.attr, &none));
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    add(posix_spawnattr_setpgroup(&setup.attr, 0));
  }
  add(posix_spawnattr_setflags(&setup.attr, flags));
  if (rc != 0) {
    close_child_ends();
    return Fail(
        Errorf("testing: start %s: %w", options.program, ErrnoError("posix_spawn setup", rc)));
  }

  std::vector<std::string> argv_text;
  argv_text.push_back(std::filesystem::path(options.program).filename().string());
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    for (std::string& e : *options.env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  rc = ::posix_spawn(&child->pid_, options.program.c_str(), &setup.actions, &setup.attr,
                     argv.data(), options.env ? envp.data() : environ);
  close_child_ends();
  if (rc != 0) {
    child->pid_ = -1;
    return Fail(Errorf("testing: start %s: %w", options.program, ErrnoError("posix_spawn", rc)));
  }
  // Bounded waits for the exit poll this descriptor; without it (a kernel
  // before 5.3) no wait could be bounded, so the child is not kept.
  child->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, child->pid_, 0));
  if (child->pidfd_ < 0) {
    const int err = errno;
    ::kill(child->pid_, SIGKILL);
    ::waitpid(child->pid_, nullptr, 0);
    child->pid_ = -1;
    return Fail(Errorf("testing: start %s: %w", options.program, ErrnoError("pidfd_open", err)));
  }
  child->options_ = std::move(options);
  if (child->out_fd_ < 0 && child->err_fd_ < 0) {
    child->out_closed_ = true;
  } else {
    child->reader_ = std::thread([c = child.get()] { c->ReadLoop(); });
  }
  return child;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) Stop();
  if (reader_.joinable()) {
    const char byte = 1;
    (void)!::write(wake_[1], &byte, 1);
    reader_.join();
  }
  for (int* fd : {&pidfd_, &in_fd_, &out_fd_, &err_fd_, &wake_[0], &wake_[1]}) CloseFd(*fd);
}

void ChildProcess::ReadLoop() {
  int fds[2] = {out_fd_, err_fd_};
  std::string* into[2] = {&out_, &err_};
  auto read_once = [&](int i) {
    char buf[65536];
    const ssize_t n = ::read(fds[i], buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) {
      fds[i] = -1;
      return false;
    }
    std::lock_guard lock(mu_);
    std::string& s = *into[i];
    const std::size_t room =
        options_.output_cap > s.size() ? options_.output_cap - s.size() : std::size_t{0};
    s.append(buf, std::min(room, static_cast<std::size_t>(n)));
    return true;
  };
  bool draining = false;
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Once woken (the child is reaped but someone it started still holds
    // the pipes), only what is already there is read.
    const int n = ::poll(p, draining ? 2 : 3, draining ? 0 : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!draining && p[2].revents != 0) draining = true;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0 && p[i].revents != 0) read_once(i);
    }
    changed_.notify_all();
  }
  {
    std::lock_guard lock(mu_);
    out_closed_ = true;
  }
  changed_.notify_all();
}

bool ChildProcess::Write(std::string_view data) {
  if (in_fd_ < 0) return false;
  while (!data.empty()) {
    const ssize_t n = ::send(in_fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ChildProcess::CloseInput() { CloseFd(in_fd_); }

std::string ChildProcess::Output() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ChildProcess::Errors() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool ChildProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, bound,
                    [&] { return out_.find(text) != std::string::npos || out_closed_; });
  return out_.find(text) != std::string::npos;
}

bool ChildProcess::WaitOutputClosed(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, bound, [&] { return out_closed_; });
}

bool ChildProcess::Reap(int wait_ms) {
  if (status_) return true;
  pollfd p{pidfd_, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, wait_ms);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return false;
  siginfo_t info{};
  // Look before reaping: while the child is a zombie its pid (and group id)
  // cannot be reused, so the rest of its group can still be ended safely.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
    // Reaped behind our back (a test's own waitpid): ended, status unknown.
    if (errno == ECHILD) {
      status_ = ExitStatus{};
      return true;
    }
    return false;
  }
  if (info.si_pid == 0) return false;
  if (options_.own_process_group) ::kill(-pid_, SIGKILL);
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  ExitStatus s;
  if (got == pid_ && WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (got == pid_ && WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  status_ = s;
  return true;
}

std::optional<ExitStatus> ChildProcess::Wait(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return status_;
  if (!Reap(ToPollMs(bound))) return std::nullopt;
  return status_;
}

void ChildProcess::Signal(int signo) {
  if (pid_ <= 0 || status_) return;
  ::kill(options_.own_process_group ? -pid_ : pid_, signo);
}

ExitStatus ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return ExitStatus{};
  if (!status_) {
    Signal(SIGTERM);
    if (!Reap(ToPollMs(grace))) {
      Signal(SIGKILL);
      if (!Reap(-1)) status_ = ExitStatus{};  // cannot learn how it ended
    }
  }
  return *status_;
}

Result<RunResult> RunProgram(RunOptions options) {
  if (options.input) options.child.in = Stream::kCapture;
  auto started = ChildProcess::Start(std::move(options.child));
  if (!started) return Fail(started.error());
  ChildProcess& child = **started;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  if (options.input) {
    // A child that exits without reading all of it is not an error here:
    // its exit status says what happened.
    (void)child.Write(*options.input);
    child.CloseInput();
  }
  RunResult result;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (auto status = child.Wait(std::max(left, std::chrono::milliseconds(0)))) {
    result.status = *status;
  } else {
    result.timed_out = true;
    result.status = child.Stop();
  }
  // The output ends when the last writer closes it; a program that left a
  // descendant holding it gets a short bound, then what arrived counts.
  child.WaitOutputClosed(std::chrono::seconds(2));
  result.out = child.Output();
  result.err = child.Errors();
  return result;
}

Result<RunResult> RunTool(std::string_view program, std::vector<std::string> args,
                          std::chrono::milliseconds timeout) {
  const auto path = FindProgram(program);
  if (!path) return Fail(Errorf("testing: program %q not found on PATH", std::string(program)));
  RunOptions options;
  options.child.program = *path;
  options.child.args = std::move(args);
  options.timeout = timeout;
  return RunProgram(std::move(options));
}

RunResult RunArgv(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  RunOptions options;
  if (!argv.empty()) {
    options.child.program = argv.front();
    options.child.args.assign(argv.begin() + 1, argv.end());
  }
  options.timeout = timeout;
  auto run = RunProgram(std::move(options));
  if (run) return std::move(*run);
  RunResult failed;
  failed.err = run.error().Text();
  return failed;
}

}  // namespace qv::test
