#include "platform/privacy/linux_privacy.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/files.h"
#include "core/log.h"

extern char** environ;

namespace qv::platform {

namespace {

// The outer shell puts the waiting child in the background and ends, so the
// new copy is started by a process that is no one's to reap but init's.
constexpr std::string_view kRelaunchScript =
    R"(pid=$1; shift; ( i=0; while kill -0 "$pid" 2>/dev/null && [ "$i" -lt 50 ]; do sleep 0.1; i=$((i+1)); done; exec "$@" ) &)";

// Spawns `argv` (argv[0] an absolute path) with stdin, stdout and stderr on
// /dev/null, every other descriptor closed, optionally in a new session.
Result<pid_t> SpawnQuiet(const std::vector<std::string>& argv, bool new_session) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (new_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(ErrnoError("spawn " + argv[0], rc));
  return pid;
}

// The child's exit status within `wait`; nullopt when it still runs (it is
// then reaped by a background waiter).
std::optional<int> WaitBounded(pid_t pid, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    if (r < 0 && errno != EINTR) return 128;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::nullopt;
}

Result<std::string> ReadProcFile(const char* path) {
  auto fd = OpenNoFollow(path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  return ReadAll(fd->get(), 1 << 20);
}

class LinuxPrivacy final : public PrivacyShell {
 public:
  explicit LinuxPrivacy(std::shared_ptr<platform::Permissions> permissions)
      : permissions_(std::move(permissions)) {}

  // PrivacyShell:
  PermissionState Permissions() override {
    if (permissions_ == nullptr) return {};
    return permissions_->Read();
  }
  bool Translocated() override { return false; }
  Result<void> OpenSettings(const std::string& kind) override {
    return Fail(SettingsPaneError(kind));
  }
  Result<void> RequestPermission(const std::string& kind) override {
    if (!KnownPermissionKind(kind)) return Fail(UnknownPrivacyPermission(kind));
    return {};
  }
  Result<void> OpenURL(const std::string& link) override { return OpenURLWith(kGioProgram, link); }
  Result<void> Relaunch() override {
    auto plan = CurrentRelaunchPlan();
    if (!plan) {
      log::Printf("macos relaunch: current executable: %v", plan.error());
      return Fail(plan.error());
    }
    if (auto started = StartRelaunch(*plan); !started) {
      log::Printf("macos relaunch: starting the helper failed: %v", started.error());
      return started;
    }
    return {};
  }

 private:
  const std::shared_ptr<platform::Permissions> permissions_;
};

}  // namespace

std::unique_ptr<PrivacyShell> NewLinuxPrivacy(std::shared_ptr<Permissions> permissions) {
  return std::make_unique<LinuxPrivacy>(std::move(permissions));
}

Result<void> OpenURLWith(std::string_view opener, const std::string& link,
                         std::chrono::milliseconds wait) {
  if (const int code = CheckOpenableURL(link); code != kOpenURLOk) return Fail(OpenURLError(code));
  auto pid = SpawnQuiet({std::string(opener), "open", link}, false);
  if (!pid) return Fail(OpenURLError(kOpenURLRefused));
  const auto status = WaitBounded(*pid, wait);
  if (status && *status != 0) return Fail(OpenURLError(kOpenURLRefused));
  return {};
}

RelaunchPlan RelaunchPlanFor(std::string executable, std::string_view cmdline, pid_t pid) {
  RelaunchPlan plan;
  plan.executable = std::move(executable);
  plan.wait_for = pid;
  std::size_t start = 0;
  bool first = true;
  while (start < cmdline.size()) {
    std::size_t end = cmdline.find('\0', start);
    if (end == std::string_view::npos) end = cmdline.size();
    const std::string_view arg = cmdline.substr(start, end - start);
    if (!first && arg != "--autostart") plan.args.emplace_back(arg);
    first = false;
    start = end + 1;
  }
  return plan;
}

Result<RelaunchPlan> CurrentRelaunchPlan() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(ErrnoError("relaunch: read /proc/self/exe", ec.value()));
  auto cmdline = ReadProcFile("/proc/self/cmdline");
  if (!cmdline) return Fail(cmdline.error());
  return RelaunchPlanFor(exe.string(), *cmdline, getpid());
}

Result<void> StartRelaunch(const RelaunchPlan& plan) {
  std::vector<std::string> argv = {"/bin/sh",
                                   "-c",
                                   std::string(kRelaunchScript),
                                   "quorvane-relaunch",
                                   std::to_string(plan.wait_for),
                                   plan.executable};
  argv.insert(argv.end(), plan.args.begin(), plan.args.end());
  auto pid = SpawnQuiet(argv, true);
  if (!pid) return Fail(pid.error());
  // The shell only forks the waiter and ends; reap it so nothing lingers.
  WaitBounded(*pid, std::chrono::seconds(5));
  return {};
}

}  // namespace qv::platform
