#include "video/factory/encoder_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/scoped_temp_dir.h"

namespace qv::video {
namespace {

using Args = std::vector<std::string>;

TEST(EncoderChildTest, OnlyASingleChildFlagIsAChildRequest) {
  const struct {
    const char* name;
    Args args;
    bool want;
  } kCases[] = {
      {"hardware child flag", {"--quorvane-h264-encoder-child"}, true},
      {"software child flag", {"--quorvane-h264-software-child"}, true},
      {"no arguments", {}, false},
      {"flag with a further argument", {"--quorvane-h264-encoder-child", "x"}, false},
      {"flag as the second argument", {"--verbose", "--quorvane-h264-encoder-child"}, false},
      {"both flags", {"--quorvane-h264-encoder-child", "--quorvane-h264-software-child"}, false},
      {"flag with a value", {"--quorvane-h264-encoder-child=1"}, false},
      {"flag with a trailing blank", {"--quorvane-h264-software-child "}, false},
      {"the GPU pipeline child flag", {"--quorvane-gpu-pipeline-child"}, false},
      {"empty argument", {""}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsEncoderChildRequest(c.args), c.want);
  }
}

// Run in a child process each: a call that returns ends the child with
// kReturned instead, so both outcomes are observed.
TEST(EncoderChildDeathTest, ExitsWithStatusOneOnlyForAChildRequest) {
  constexpr int kReturned = 7;
  const struct {
    const char* name;
    Args args;
    int want_exit;
  } kCases[] = {
      {"hardware child flag", {"--quorvane-h264-encoder-child"}, 1},
      {"software child flag", {"--quorvane-h264-software-child"}, 1},
      {"no arguments", {}, kReturned},
      {"flag with a further argument", {"--quorvane-h264-encoder-child", "x"}, kReturned},
      {"flag as the second argument", {"x", "--quorvane-h264-software-child"}, kReturned},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          RunHardwareEncoderChildIfRequested(c.args);
          std::_Exit(kReturned);
        },
        ::testing::ExitedWithCode(c.want_exit), "");
  }
}

#ifdef QV_HOST_BINARY

struct HostRun {
  int exit_code = -1;  // -1: did not exit normally
  std::string output;  // standard output and standard error together
  bool timed_out = false;
};

// Runs the built host with `args` and a fresh cache folder (where its log
// files go), collecting everything it writes, for at most `limit`.
HostRun RunHost(const Args& args, const std::filesystem::path& cache_dir,
                std::chrono::seconds limit) {
  HostRun run;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  const std::string binary = QV_HOST_BINARY;
  std::vector<std::string> argv_text = {binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string home = "HOME=" + cache_dir.string();
  std::string cache = "XDG_CACHE_HOME=" + cache_dir.string();
  std::string path = "PATH=/usr/bin:/bin";
  char* envp[] = {home.data(), cache.data(), path.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fd{out[0], POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;  // every writer is gone
    run.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

TEST(EncoderChildTest, BuiltHostEndsAtOnceOnEachChildFlag) {
  const struct {
    const char* name;
    Args args;
    int want_exit;
    bool want_silent;
  } kCases[] = {
      {"hardware child", {"--quorvane-h264-encoder-child"}, 1, true},
      {"software child", {"--quorvane-h264-software-child"}, 1, true},
      // The contrast: the same flag among other arguments is an ordinary start.
      {"flag with a further argument", {"--quorvane-h264-encoder-child", "x"}, 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto dir = ScopedTempDir::Create(std::filesystem::temp_directory_path());
    ASSERT_TRUE(dir.has_value());
    const HostRun run = RunHost(c.args, dir->path(), std::chrono::seconds(30));
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, c.want_exit);
    if (c.want_silent) {
      EXPECT_EQ(run.output, "");
    }
  }
}

#endif  // QV_HOST_BINARY

}  // namespace
}  // namespace qv::video
