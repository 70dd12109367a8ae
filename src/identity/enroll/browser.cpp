#include "identity/enroll/browser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/format.h"
#include "foundation/buildinfo/url.h"

extern char** environ;

namespace qv::enroll {
namespace {

bool Openable(const std::string& url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  auto u = buildinfo::ParseURL(url);
  return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty() &&
         url.compare(u->scheme.size(), 3, "://") == 0;
}

}  // namespace

Result<void> OpenURLWith(std::string_view program, const std::string& url,
                         std::chrono::milliseconds wait, const std::vector<std::string>& leading) {
  if (!Openable(url)) return Fail(Error::New("enroll: only http and https links are opened"));
  const std::string path(program);
  if (path.empty() || path[0] != '/') {
    return Fail(Errorf("enroll: browser opener %q is not an absolute path", path));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling whatever this process
  // blocks or ignores.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string arg0 = path.substr(path.rfind('/') + 1);
  std::vector<std::string> args = leading;
  args.push_back(url);
  std::vector<char*> argv = {arg0.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(Errorf("enroll: start %s: %w", path, ErrnoError("posix_spawn", rc)));

  // The reaper owns the child from here; the caller waits for it only so long.
  auto status = std::make_shared<std::promise<int>>();
  std::future<int> exited = status->get_future();
  std::thread([pid, status] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    status->set_value(st);
  }).detach();
  if (exited.wait_for(wait) != std::future_status::ready) return {};
  const int st = exited.get();
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
  if (WIFEXITED(st)) return Fail(Errorf("enroll: %s exited with status %d", path, WEXITSTATUS(st)));
  return Fail(Errorf("enroll: %s ended by signal %d", path, WTERMSIG(st)));
}

BrowserOpener XdgOpenBrowser() {
  return [](const std::string& url) { return OpenURLWith(kXdgOpen, url); };
}

BrowserOpener GioOpenBrowser() {
  return [](const std::string& url) {
    return OpenURLWith(kGio, url, std::chrono::seconds(5), {"open"});
  };
}

}  // namespace qv::enroll
