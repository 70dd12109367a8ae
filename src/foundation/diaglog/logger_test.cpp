#include "foundation/diaglog/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fake_clock.h"
#include "core/format.h"
#include "core/log.h"
#include "core/scoped_temp_dir.h"
#include "foundation/diaglog/file_sink.h"
#include "testing/text_files.h"

namespace qv::diaglog {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::vector<fs::path> LogFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (ParseLogFileName(e.path().filename().string())) {
      out.push_back(e.path());
    }
  }
  return out;
}

std::string Gunzip(const std::string& gz) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return "<inflateInit2 failed>";
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<inflate failed>";
}

// Points a standard descriptor at a file for the life of the object, so a
// test sees what reached the "terminal".
class FdRedirect {
 public:
  FdRedirect(int fd, const fs::path& file) : fd_(fd), file_(file) {
    std::fflush(nullptr);
    saved_ = ::dup(fd);
    const int f = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(f, fd);
    ::close(f);
  }
  ~FdRedirect() {
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
  }
  std::string Contents() const { return test::ReadText(file_); }

 private:
  int fd_;
  fs::path file_;
  int saved_;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = ScopedTempDir::Create(fs::temp_directory_path());
    ASSERT_TRUE(dir.has_value());
    tmp_.emplace(std::move(*dir));
    stderr_.emplace(STDERR_FILENO, tmp_->path() / "stderr.txt");
  }
  void TearDown() override {
    for (auto& l : started_) (void)l->Close();
    stderr_.reset();
  }

  fs::path dir() const { return tmp_->path() / "logs"; }

  Options Opts() {
    Options opts;
    opts.dir = dir();
    return opts;
  }

  InitResult Start(Options opts) {
    InitResult r = Init(std::move(opts), clock_);
    started_.push_back(r.logger);
    return r;
  }

  std::string All(Logger& l) { return l.Snapshot(Clock::WallTime{}, 0); }

  FakeClock clock_;
  std::optional<ScopedTempDir> tmp_;
  std::optional<FdRedirect> stderr_;
  std::vector<std::shared_ptr<Logger>> started_;
};

TEST(LoggerBeforeInitDeathTest, SnapshotSourceIsNotInitialized) {
  // A fresh process of its own, since other tests here do call Init.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto r = SnapshotGzip(Clock::WallTime{}, 0);
        std::fprintf(stderr, "default=%s error=%s\n", Default() ? "set" : "null",
                     r ? "none" : r.error().Text().c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "default=null error=diaglog is not initialized");
}

TEST_F(LoggerTest, StartsFileCrashFileAndDefault) {
  InitResult r = Start(Opts());
  ASSERT_TRUE(r.file_logging.has_value()) << r.file_logging.error().Text();
  EXPECT_EQ(Default(), r.logger);

  const std::vector<fs::path> files = LogFiles(dir());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string(),
            "quorvane-20260101T000000Z-" + std::to_string(::getpid()) + "-001.log");
  EXPECT_TRUE(fs::exists(dir() / "crash.log"));

  log::Printf("[TEST] hello %d", 42);
  EXPECT_THAT(All(*r.logger), ContainsRegex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} \\[TEST\\] "
                                            "hello 42\n$"));
  ASSERT_TRUE(r.logger->Close().has_value());
  const std::string file = test::ReadText(files[0]);
  EXPECT_THAT(file, StartsWith("[DIAGLOG] start product=Quorvane "));
  EXPECT_THAT(file, HasSubstr("[TEST] hello 42\n"));
  EXPECT_THAT(All(*r.logger), Not(HasSubstr("[DIAGLOG] start"))) << "the header is only on disk";
}

TEST_F(LoggerTest, ChildRoleNamesItsFiles) {
  Options opts = Opts();
  opts.role = "h264-software";
  opts.disable_stdout = true;
  InitResult r = Start(std::move(opts));
  ASSERT_TRUE(r.file_logging.has_value());
  const std::vector<fs::path> files = LogFiles(dir());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0].filename().string(), StartsWith("child-h264-software-quorvane-"));
  EXPECT_TRUE(fs::exists(dir() / "child-h264-software-crash.log"));
}

TEST_F(LoggerTest, StandardLoggerReachesTheLogAndThePreviousOutputOnce) {
  std::vector<std::string> seen;
  log::Output original =
      log::SetOutput([&seen](std::string_view line) { seen.emplace_back(line); });
  InitResult r = Start(Opts());

  log::Print("[TEST] once");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THAT(seen[0], HasSubstr("[TEST] once\n"));
  EXPECT_EQ(test::CountOccurrences(All(*r.logger), "[TEST] once"), 1);

  ASSERT_TRUE(r.logger->Close().has_value());
  log::Print("[TEST] after close");
  ASSERT_EQ(seen.size(), 2u) << "the previous output is back";
  EXPECT_THAT(All(*r.logger), Not(HasSubstr("after close")));
  log::SetOutput(std::move(original));

  // Lines of the standard logger never went through the stderr capture.
  EXPECT_EQ(test::CountOccurrences(stderr_->Contents(), "[TEST]"), 0);
}

TEST_F(LoggerTest, StandardLoggerStillReachesStandardError) {
  InitResult r = Start(Opts());
  log::Print("[TEST] to the terminal");
  ASSERT_TRUE(r.logger->Close().has_value());
  EXPECT_EQ(test::CountOccurrences(stderr_->Contents(), "[TEST] to the terminal\n"), 1);
  EXPECT_EQ(test::CountOccurrences(All(*r.logger), "[TEST] to the terminal\n"), 1);
}

TEST_F(LoggerTest, CapturesStandardStreamsAndPassesThemOn) {
  FdRedirect out(STDOUT_FILENO, tmp_->path() / "stdout.txt");
  InitResult r = Start(Opts());
  std::cerr << "from cerr " << 1 << "\n";
  std::clog << "from clog\n";
  std::cout << "from cout" << std::endl;
  std::cerr << "unfinished";
  ASSERT_TRUE(r.logger->Close().has_value());

  const std::string log = All(*r.logger);
  EXPECT_THAT(log, HasSubstr("from cerr 1\n"));
  EXPECT_THAT(log, HasSubstr("from clog\n"));
  EXPECT_THAT(log, HasSubstr("from cout\n"));
  EXPECT_THAT(log, HasSubstr("unfinished\n")) << "the reader flushes the last partial line";
  EXPECT_THAT(stderr_->Contents(), HasSubstr("from cerr 1\nfrom clog\nunfinished"));
  EXPECT_THAT(out.Contents(), HasSubstr("from cout\n"));

  // Restored: later output no longer enters the log.
  std::cerr << "after close\n";
  std::cout << "after close\n" << std::flush;
  EXPECT_THAT(All(*r.logger), Not(HasSubstr("after close")));
}

TEST_F(LoggerTest, DisableStdoutLeavesStandardOutputAlone) {
  FdRedirect out(STDOUT_FILENO, tmp_->path() / "stdout.txt");
  Options opts = Opts();
  opts.disable_stdout = true;
  InitResult r = Start(std::move(opts));
  std::cout << "printed on stdout" << std::endl;
  std::cerr << "printed on stderr" << std::endl;
  ASSERT_TRUE(r.logger->Close().has_value());
  EXPECT_THAT(All(*r.logger), Not(HasSubstr("printed on stdout")));
  EXPECT_THAT(All(*r.logger), HasSubstr("printed on stderr\n"));
  EXPECT_THAT(out.Contents(), HasSubstr("printed on stdout\n"));
}

TEST_F(LoggerTest, WriteCutsLinesAndEmitsTheRestAtClose) {
  Options opts = Opts();
  opts.disable_stdout = true;
  InitResult r = Start(std::move(opts));
  Logger& l = *r.logger;
  EXPECT_EQ(l.Write("abc\r"), 4u);
  EXPECT_EQ(All(l), "") << "nothing before the newline";
  EXPECT_EQ(l.Write("\ndef"), 4u);
  EXPECT_EQ(All(l), "abc\n");
  ASSERT_TRUE(l.Close().has_value());
  EXPECT_EQ(All(l), "abc\ndef\n");
}

TEST_F(LoggerTest, LinesAreStampedByTheClock) {
  InitResult r = Start(Opts());
  Logger& l = *r.logger;
  l.Write("first\n");
  clock_.Advance(seconds(5));
  l.Write("second\n");
  EXPECT_EQ(l.Snapshot(clock_.Now(), 0), "second\n");
  EXPECT_EQ(l.Snapshot(clock_.Now() + seconds(1), 0), "");
}

TEST_F(LoggerTest, TickerWritesExpiredSummaries) {
  InitResult r = Start(Opts());
  Logger& l = *r.logger;
  const Clock::WallTime t0 = clock_.Now();
  for (int i = 0; i < 3; ++i) l.Write("[TEST] again\n");
  const std::string summary =
      "[DIAGLOG] folded 2 similar lines \"[TEST] again\" last=\"[TEST] again\"\n";
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(clock_.AwaitPendingTimers(1));
    clock_.Advance(seconds(1));
  }
  ASSERT_TRUE(clock_.AwaitPendingTimers(1));  // the tick at 10 s is done
  EXPECT_EQ(l.Snapshot(t0 + seconds(10), 0), summary);
  ASSERT_TRUE(l.Close().has_value());
  EXPECT_EQ(clock_.PendingTimers(), 0u) << "the ticker stopped";
  const std::string file = test::ReadText(LogFiles(dir()).at(0));
  EXPECT_THAT(file, HasSubstr("\n[TEST] again\n" + summary));
  EXPECT_EQ(test::CountOccurrences(file, "folded"), 1);
}

TEST_F(LoggerTest, SnapshotGzipRoundTrips) {
  InitResult r = Start(Opts());
  Logger& l = *r.logger;
  for (int i = 0; i < 200; ++i) l.Write(Sprintf("[TEST] line %d token=abc%d\n", i, i));
  const std::string plain = l.Snapshot(Clock::WallTime{}, 4000);
  ASSERT_FALSE(plain.empty());
  EXPECT_LE(plain.size(), 4000u);
  EXPECT_THAT(plain, HasSubstr("[TEST] line 199 token=<redacted>\n"));

  auto gz = l.SnapshotGzip(Clock::WallTime{}, 4000);
  ASSERT_TRUE(gz.has_value());
  ASSERT_GT(gz->size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[8]), 4) << "extra flags: fastest compression";
  EXPECT_EQ(Gunzip(*gz), plain);

  auto via_package = SnapshotGzip(Clock::WallTime{}, 4000);
  ASSERT_TRUE(via_package.has_value());
  EXPECT_EQ(Gunzip(*via_package), plain);

  auto empty = GzipFast("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(Gunzip(*empty), "");
}

TEST_F(LoggerTest, CloseTwiceReturnsTheSameErrorAndDoesNoMoreWork) {
  InitResult r = Start(Opts());
  Logger& l = *r.logger;
  l.Write("kept\n");
  const fs::path file = LogFiles(dir()).at(0);
  // The disk fills up under the open log file.
  int fd = -1;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == file) fd = std::stoi(e.path().filename().string());
  }
  ASSERT_GE(fd, 0);
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ASSERT_EQ(::dup3(full, fd, O_CLOEXEC), fd);
  ::close(full);
  l.Write("lost on disk\n");

  auto first = l.Close();
  ASSERT_FALSE(first.has_value());
  EXPECT_THAT(first.error().Text(), HasSubstr("No space left on device"));
  l.Write("pending");
  auto second = l.Close();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().SameAs(first.error()));
  EXPECT_EQ(All(l), "kept\nlost on disk\n") << "the second Close emitted nothing";
}

TEST_F(LoggerTest, UnwritableFolderKeepsTheRingAndSaysWhy) {
  std::ofstream(tmp_->path() / "plain") << "x";
  Options opts = Opts();
  opts.dir = tmp_->path() / "plain" / "logs";  // below a file: mkdir fails even for root
  InitResult r = Start(std::move(opts));
  ASSERT_NE(r.logger, nullptr);
  ASSERT_FALSE(r.file_logging.has_value());
  EXPECT_EQ(Default(), r.logger);

  const std::string want = "[DIAGLOG] file logging disabled: " + r.file_logging.error().Text();
  EXPECT_THAT(want, HasSubstr("Not a directory"));
  r.logger->Write("still logging\n");
  EXPECT_EQ(All(*r.logger), want + "\nstill logging\n");
  ASSERT_TRUE(r.logger->Close().has_value()) << "no file, no file error";
  EXPECT_THAT(stderr_->Contents(), HasSubstr(want + "\n"));
  EXPECT_FALSE(fs::exists(tmp_->path() / "crash.log"));
}

TEST_F(LoggerTest, FolderChoice) {
  const fs::path fallback = tmp_->path() / "cache-logs";
  const struct {
    const char* name;
    std::function<Result<fs::path>()> default_dir;
    std::function<bool()> is_elevated;
    std::function<Result<fs::path>()> elevated_dir;
    std::string want_error;  // empty: files in `fallback`
  } kCases[] = {
      {"the default folder", [&] { return Result<fs::path>(fallback); }, nullptr, nullptr, ""},
      {"no default folder",
       [] { return Result<fs::path>(Fail(Error::New("log directory: no home"))); }, nullptr,
       nullptr, "log directory: no home"},
      {"elevated without an elevated folder", [&] { return Result<fs::path>(fallback); },
       [] { return true; }, nullptr,
       "elevated process: no log file in the user's folder: no elevated log folder on this "
       "platform"},
      {"elevated folder that fails", [&] { return Result<fs::path>(fallback); },
       [] { return true; }, [] { return Result<fs::path>(Fail(Error::New("denied"))); },
       "elevated process: no log file in the user's folder: denied"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Options opts;
    opts.disable_stdout = true;
    opts.default_dir = c.default_dir;
    opts.is_elevated = c.is_elevated;
    opts.elevated_dir = c.elevated_dir;
    InitResult r = Start(std::move(opts));
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.file_logging.has_value());
      EXPECT_EQ(LogFiles(fallback).size(), 1u);
    } else {
      ASSERT_FALSE(r.file_logging.has_value());
      EXPECT_EQ(r.file_logging.error().Text(), c.want_error);
      EXPECT_EQ(All(*r.logger), "[DIAGLOG] file logging disabled: " + c.want_error + "\n");
    }
    ASSERT_TRUE(r.logger->Close().has_value());
    fs::remove_all(fallback);
  }
}

TEST_F(LoggerTest, OptionsTakeTheirDefaults) {
  Options opts = Opts();
  opts.ring_bytes = -1;
  opts.max_child_files = 7;
  InitResult r = Start(std::move(opts));
  const Options& got = r.logger->options();
  EXPECT_EQ(got.dir, dir());
  EXPECT_EQ(got.ring_bytes, 8 * 1024 * 1024);
  EXPECT_EQ(got.file_bytes, 5 * 1024 * 1024);
  EXPECT_EQ(got.max_files, 5);
  EXPECT_EQ(got.max_child_files, 7);
  EXPECT_EQ(got.max_child_total, 9);
}

TEST_F(LoggerTest, ConcurrentWritersLoseNothing) {
  Options opts = Opts();
  opts.disable_stdout = true;
  InitResult r = Start(std::move(opts));
  Logger& l = *r.logger;
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&l, t] {
      for (int i = 0; i < kLines; ++i) {
        switch (i % 3) {
          case 0:
            l.Write(Sprintf("[W] t=%d i=%d\n", t, i));
            break;
          case 1:
            log::Printf("[W] t=%d i=%d", t, i);
            break;
          default:
            std::cerr << Sprintf("[W] t=%d i=%d\n", t, i);
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(l.Close().has_value());

  const std::string ring = All(l);
  const std::string file = test::ReadText(LogFiles(dir()).at(0));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      const std::string line = Sprintf("[W] t=%d i=%d\n", t, i);
      ASSERT_EQ(test::CountOccurrences(ring, line), 1) << line;
      ASSERT_EQ(test::CountOccurrences(file, line), 1) << line;
    }
  }
}

TEST_F(LoggerTest, SecondInitTakesOverAsDefault) {
  InitResult a = Start(Opts());
  InitResult b = Start(Opts());
  EXPECT_EQ(Default(), b.logger);
  log::Print("[TEST] both");
  EXPECT_EQ(test::CountOccurrences(All(*b.logger), "[TEST] both"), 1);
  EXPECT_EQ(test::CountOccurrences(All(*a.logger), "[TEST] both"), 1)
      << "b's previous output is a's tee";
  ASSERT_TRUE(b.logger->Close().has_value());
  ASSERT_TRUE(a.logger->Close().has_value());
  EXPECT_EQ(LogFiles(dir()).size(), 2u);
}

}  // namespace
}  // namespace qv::diaglog
