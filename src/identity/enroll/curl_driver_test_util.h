// Runs the curl command-line tool the way a browser would visit a URL, for
// the tests of the loopback callback and of the whole enrollment.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace qv::enroll::testing {

inline constexpr const char* kCurl = "/usr/bin/curl";

struct CurlRun {
  int exit_code = -1;  // -1: could not run
  std::string out;     // what curl wrote to standard output
};

// True when the curl tool is there; otherwise records a failure that names
// it, so a missing tool never lets a test pass.
inline bool CurlAvailable() {
  if (::access(kCurl, X_OK) == 0) return true;
  ADD_FAILURE() << "the curl command-line tool is required at " << kCurl
                << " (Debian package curl)";
  return false;
}

// curl with `args`; gives up (and kills it) after `bound`.
inline CurlRun RunCurl(std::vector<std::string> args,
                       std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  CurlRun run;
  if (!CurlAvailable()) return run;
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  std::string arg0 = "curl";
  argv.push_back(arg0.data());
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, kCurl, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ADD_FAILURE() << "cannot start curl: " << rc;
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  char buf[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "curl did not finish in time";
      break;
    }
    pollfd p{out_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(out_pipe[0], buf, sizeof(buf));
    if (n <= 0) break;
    run.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace qv::enroll::testing
