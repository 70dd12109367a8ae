#include "video/gpupipe/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "core/format.h"

extern char** environ;

namespace qv::gpupipe {
namespace {

// Moves fd to a number above the standard streams, so that the child's
// dup2 onto 0, 1 and 2 can never overwrite another of its pipe ends (this
// process may have been started with a standard stream closed).
Result<UniqueFd> AboveStandardStreams(int fd) {
  UniqueFd owned(fd);
  if (fd > STDERR_FILENO) return owned;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return Fail(ErrnoError("pipe", errno));
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  auto r = AboveStandardStreams(fds[0]);
  auto w = AboveStandardStreams(fds[1]);
  if (!r) return Fail(r.error());
  if (!w) return Fail(w.error());
  return Pipe{std::move(*r), std::move(*w)};
}

// posix_spawn's file actions and attributes, destroyed on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const Options& opts) {
  auto in = MakePipe();
  if (!in) return Fail(in.error());
  auto out = MakePipe();
  if (!out) return Fail(out.error());
  auto err = MakePipe();
  if (!err) return Fail(err.error());

  SpawnSetup setup;
  int rc = posix_spawn_file_actions_adddup2(setup.actions(), in->read.get(), STDIN_FILENO);
  if (rc == 0)
    rc = posix_spawn_file_actions_adddup2(setup.actions(), out->write.get(), STDOUT_FILENO);
  if (rc == 0)
    rc = posix_spawn_file_actions_adddup2(setup.actions(), err->write.get(), STDERR_FILENO);
  // Descriptors this process opened without close-on-exec stay out of the
  // child too; its pipe ends above 2 go with them.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1);
  // The child starts with default signal handling and nothing blocked,
  // whatever the spawning thread holds back (a writer blocks SIGPIPE).
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(setup.attr(), &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(setup.attr(), &none);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  if (rc != 0) return Fail(Errorf("gpupipe: start child: %w", ErrnoError("posix_spawn setup", rc)));

  std::vector<std::string> argv_text;
  argv_text.reserve(opts.args.size() + 1);
  argv_text.push_back(opts.program);
  argv_text.insert(argv_text.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text = opts.env;
  std::vector<char*> envp;
  char** env = environ;
  if (!env_text.empty()) {
    envp.reserve(env_text.size() + 1);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, opts.program.c_str(), setup.actions(), setup.attr(), argv.data(), env);
  if (rc != 0) {
    return Fail(Errorf("gpupipe: start child: %w",
                       ErrnoError(Sprintf("posix_spawn %s", opts.program), rc)));
  }
  // The child's ends close here; the child holds its own copies.
  return std::unique_ptr<ChildProcess>(
      new ChildProcess(pid, std::move(in->write), std::move(out->read), std::move(err->read)));
}

ChildProcess::~ChildProcess() {
  if (!Reaped()) {
    Kill();
    WaitAndReap();
  }
}

void ChildProcess::Kill() {
  std::lock_guard lock(reap_mu_);
  if (!reaped_) ::kill(pid_, SIGKILL);
}

int ChildProcess::WaitAndReap() {
  siginfo_t info{};
  // Wait without reaping: the process id stays ours until the reap below,
  // which Kill cannot overtake.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) break;  // ECHILD: already reaped (SIGCHLD ignored)
  }
  std::lock_guard lock(reap_mu_);
  if (!reaped_) {
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    status_ = got == pid_ ? status : 0;
    reaped_ = true;
  }
  return status_;
}

bool ChildProcess::Reaped() const {
  std::lock_guard lock(reap_mu_);
  return reaped_;
}

}  // namespace qv::gpupipe
