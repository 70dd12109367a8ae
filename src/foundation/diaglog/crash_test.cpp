#include "foundation/diaglog/crash.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/scoped_temp_dir.h"
#include "testing/text_files.h"

namespace qv::diaglog {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Sets up the crash file in a death test's child and says on standard error
// whether its descriptor is closed on exec, which the parent checks.
void SetUpInChild(const fs::path& dir) {
  if (!SetCrashOutput(dir, "child-x-")) {
    std::fprintf(stderr, "setup failed\n");
    std::_Exit(3);
  }
  bool cloexec = false;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == dir / "child-x-crash.log") {
      const int flags = ::fcntl(std::stoi(e.path().filename().string()), F_GETFD);
      cloexec = flags >= 0 && (flags & FD_CLOEXEC) != 0;
    }
  }
  std::fprintf(stderr, "cloexec=%d\n", cloexec ? 1 : 0);
}

// A page that may not be touched: a store to it faults at a known address
// (a null store would be stopped first by the undefined-behaviour checker).
volatile int* ForbiddenPage() {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return page == MAP_FAILED ? nullptr : static_cast<volatile int*>(page);
}

[[noreturn]] void Segfault(volatile int* target) {
  *target = 1;
  std::abort();
}

// Recurses until the stack runs out.
int Recurse(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  if (depth < 0) return 0;
  return Recurse(depth + 1) + pad[0];
}

void UncaughtInThread() {
  std::thread([] { throw std::runtime_error("boom in worker"); }).join();
}

class CrashDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Forked in place, so the child writes into this test's folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    auto dir = ScopedTempDir::Create(fs::temp_directory_path());
    ASSERT_TRUE(dir.has_value());
    tmp_.emplace(std::move(*dir));
  }
  fs::path dir() const { return tmp_->path(); }
  fs::path crash_file() const { return dir() / "child-x-crash.log"; }

  std::optional<ScopedTempDir> tmp_;
};

TEST_F(CrashDeathTest, FaultIsReportedToTheCrashFileAndStandardError) {
  volatile int* target = ForbiddenPage();
  ASSERT_NE(target, nullptr);
  char addr[32];
  std::snprintf(addr, sizeof(addr), "0x%lx", reinterpret_cast<unsigned long>(target));
  EXPECT_EXIT(
      {
        SetUpInChild(dir());
        Segfault(target);
      },
      ::testing::KilledBySignal(SIGSEGV),
      std::string("cloexec=1\n(.|\n)*\\[CRASH\\] fatal signal 11 \\(SIGSEGV\\) addr=") + addr +
          " pid=[0-9]+");

  const std::string report = test::ReadText(crash_file());
  EXPECT_THAT(report,
              HasSubstr(std::string("[CRASH] fatal signal 11 (SIGSEGV) addr=") + addr + " pid="));
  EXPECT_THAT(report, HasSubstr(" time=20"));
  EXPECT_THAT(report, HasSubstr("backtrace:\n"));
  struct stat st {};
  ASSERT_EQ(::stat(crash_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(CrashDeathTest, StackOverflowIsReportedFromTheAlternateStack) {
  EXPECT_EXIT(
      {
        SetUpInChild(dir());
        std::fprintf(stderr, "%d\n", Recurse(0));
      },
      ::testing::KilledBySignal(SIGSEGV), "fatal signal 11 \\(SIGSEGV\\)");
  EXPECT_THAT(test::ReadText(crash_file()), HasSubstr("[CRASH] fatal signal 11 (SIGSEGV)"));
}

TEST_F(CrashDeathTest, EachFatalSignalDiesOfItselfWithAReport) {
  const struct {
    int sig;
    const char* regex;
  } kCases[] = {
      {SIGABRT, "fatal signal 6 \\(SIGABRT\\) pid="},
      {SIGFPE, "fatal signal 8 \\(SIGFPE\\) addr=0x"},
      {SIGBUS, "fatal signal 7 \\(SIGBUS\\) addr=0x"},
      {SIGILL, "fatal signal 4 \\(SIGILL\\) addr=0x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.regex);
    EXPECT_EXIT(
        {
          SetUpInChild(dir());
          ::raise(c.sig);
        },
        ::testing::KilledBySignal(c.sig), c.regex);
  }
  // Appended, never truncated: one report per death.
  EXPECT_EQ(test::CountOccurrences(test::ReadText(crash_file()), "[CRASH] fatal signal"), 4);
}

TEST_F(CrashDeathTest, UncaughtExceptionSaysWhatItWas) {
  EXPECT_EXIT(
      {
        SetUpInChild(dir());
        UncaughtInThread();
      },
      ::testing::KilledBySignal(SIGABRT), "uncaught exception: boom in worker");
  const std::string report = test::ReadText(crash_file());
  EXPECT_THAT(report, HasSubstr("[CRASH] terminate called: uncaught exception: boom in worker\n"));
  EXPECT_THAT(report, HasSubstr("[CRASH] fatal signal 6 (SIGABRT)"));
}

TEST_F(CrashDeathTest, LaterSetUpMovesReportsToTheNewFile) {
  const fs::path other = dir() / "second";
  fs::create_directory(other);
  EXPECT_EXIT(
      {
        SetUpInChild(dir());
        if (!SetCrashOutput(other, "")) std::_Exit(3);
        ::raise(SIGABRT);
      },
      ::testing::KilledBySignal(SIGABRT), "fatal signal 6");
  EXPECT_EQ(test::ReadText(crash_file()), "");
  EXPECT_THAT(test::ReadText(other / "crash.log"), HasSubstr("[CRASH] fatal signal 6 (SIGABRT)"));
}

TEST(CrashSetUpTest, UnopenableFileIsAnError) {
  auto dir = ScopedTempDir::Create(fs::temp_directory_path());
  ASSERT_TRUE(dir.has_value());
  std::ofstream(dir->path() / "plain") << "x";
  // Fails before anything is installed in this process.
  auto result = SetCrashOutput(dir->path() / "plain", "");
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().Text(), HasSubstr("Not a directory"));
}

}  // namespace
}  // namespace qv::diaglog
