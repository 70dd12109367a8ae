#include "video/factory/encoder_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/scoped_temp_dir.h"
#include "testing/child_process.h"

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
  test::RunOptions options;
  options.child.program = QV_HOST_BINARY;
  options.child.args = args;
  options.child.env = std::vector<std::string>{
      "HOME=" + cache_dir.string(), "XDG_CACHE_HOME=" + cache_dir.string(), "PATH=/usr/bin:/bin"};
  options.child.err_to_out = true;
  options.timeout = limit;
  auto done = test::RunProgram(std::move(options));
  if (!done) return run;
  run.timed_out = done->timed_out;
  run.output = done->out;
  if (done->status.signal == 0) run.exit_code = done->status.code;
  return run;
}

TEST(EncoderChildTest, BuiltHostEndsAtOnceOnEachChildFlag) {
  const struct {
    const char* name;
    Args args;
    int want_exit;
    bool want_silent;
    bool want_running;  // still running at the time limit
  } kCases[] = {
      {"hardware child", {"--quorvane-h264-encoder-child"}, 1, true, false},
      {"software child", {"--quorvane-h264-software-child"}, 1, true, false},
      // The contrast: the same flag among other arguments is an ordinary
      // start, which logs its build and, with no display given here, says
      // so and ends with status 1.
      {"flag with a further argument", {"--quorvane-h264-encoder-child", "x"}, 1, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto dir = ScopedTempDir::Create(std::filesystem::temp_directory_path());
    ASSERT_TRUE(dir.has_value());
    const HostRun run = RunHost(c.args, dir->path(), std::chrono::seconds(c.want_running ? 3 : 30));
    EXPECT_EQ(run.timed_out, c.want_running);
    EXPECT_EQ(run.exit_code, c.want_exit);
    if (c.want_silent) {
      EXPECT_EQ(run.output, "");
    } else {
      EXPECT_NE(run.output.find("[BUILD] version="), std::string::npos) << run.output;
      EXPECT_NE(run.output.find("no display"), std::string::npos) << run.output;
    }
  }
}

#endif  // QV_HOST_BINARY

}  // namespace
}  // namespace qv::video
