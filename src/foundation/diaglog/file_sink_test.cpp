#include "foundation/diaglog/file_sink.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/fake_clock.h"
#include "core/format.h"
#include "core/scoped_temp_dir.h"
#include "foundation/buildinfo/buildinfo.h"
#include "testing/text_files.h"

namespace qv::diaglog {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 2026-01-02T03:04:05Z.
Clock::WallTime At(std::int64_t unix_seconds) { return Clock::WallTime(seconds(unix_seconds)); }
constexpr std::int64_t kStart = 1767323045;

// A pid no process can have: above the kernel's largest pid_max (2^22).
constexpr std::int64_t kDeadPid = 99999999;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "text does not end in a newline";
  return out;
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

void Touch(const fs::path& path, Clock::WallTime mod) {
  std::ofstream(path) << "old\n";
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mod.time_since_epoch());
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns.count() / 1000000000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns.count() % 1000000000);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The descriptor this process holds open on `path`, found through /proc, so
// a test can swap a full device in under the writer without a test hook.
int OpenFdOf(const fs::path& path) {
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec && target == path) return std::stoi(e.path().filename().string());
  }
  return -1;
}

class FileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = ScopedTempDir::Create(fs::temp_directory_path());
    ASSERT_TRUE(dir.has_value());
    tmp_.emplace(std::move(*dir));
  }
  fs::path dir() const { return tmp_->path() / "logs"; }

  std::unique_ptr<FileSink> OpenSink(std::string prefix = "", FileLimits limits = {}) {
    auto sink = FileSink::Open(dir(), std::move(prefix), limits, clock_);
    EXPECT_TRUE(sink.has_value()) << (sink ? "" : sink.error().Text());
    return sink ? std::move(*sink) : nullptr;
  }

  std::optional<ScopedTempDir> tmp_;
  FakeClock clock_{At(kStart)};
};

TEST(RolePrefixTest, KeepsSafeCharactersAndDashesTheRest) {
  const struct {
    const char* name;
    std::string_view role;
    std::string want;
  } kCases[] = {
      {"main process", "", ""},
      {"blank is the main process", " \t ", ""},
      {"h264 child", "h264", "child-h264-"},
      {"software child", "h264-software", "child-h264-software-"},
      {"trimmed and lowered", "  H264-Soft ", "child-h264-soft-"},
      {"punctuation", "a_b.c/d", "child-a-b-c-d-"},
      {"inner blank", "a b", "child-a-b-"},
      {"one two-byte character", "\xc3\xa9", "child---"},
      {"one three-byte character", "\xe2\x82\xac", "child---"},
      {"one four-byte character", "\xf0\x9f\x98\x80", "child---"},
      {"two characters", "\xe6\x97\xa5\xe6\x9c\xac", "child----"},
      {"invalid byte", "\xff", "child---"},
      {"truncated sequence then ascii", "\xe2\x82z", "child---z-"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RolePrefix(c.role), c.want);
  }
}

TEST(LogFileNameTest, FormatsAndParsesBack) {
  const struct {
    const char* name;
    std::string prefix;
    std::int64_t pid;
    std::int64_t seq;
    std::string want;
  } kCases[] = {
      {"first main file", "", 42, 1, "quorvane-20260102T030405Z-42-001.log"},
      {"child file", "child-h264-", 7, 12, "child-h264-quorvane-20260102T030405Z-7-012.log"},
      {"three digits", "", 42, 999, "quorvane-20260102T030405Z-42-999.log"},
      {"past 999", "", 42, 1000, "quorvane-20260102T030405Z-42-1000.log"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fraction of a second does not show in the stamp.
    const std::string name =
        LogFileName(c.prefix, At(kStart) + std::chrono::milliseconds(999), c.pid, c.seq);
    EXPECT_EQ(name, c.want);
    auto info = ParseLogFileName(name);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->group, c.prefix);
    EXPECT_EQ(info->pid, c.pid);
  }
}

TEST(LogFileNameTest, RecognisesOnlyLogFiles) {
  const struct {
    std::string_view name;
    bool is_log;
  } kCases[] = {
      {"quorvane-20260102T030405Z-42-001.log", true},
      {"child-a-b-quorvane-20260102T030405Z-42-001.log", true},
      {"child---quorvane-20260102T030405Z-42-001.log", true},
      {"crash.log", false},
      {"child-h264-crash.log", false},
      {"quorvane-20260102T030405Z-42-01.log", false},
      {"quorvane-20260102T030405-42-001.log", false},
      {"quorvane-20260102T030405Z-42-001.log.gz", false},
      {"Child-a-quorvane-20260102T030405Z-42-001.log", false},
      {"child-A-quorvane-20260102T030405Z-42-001.log", false},
      {"x-quorvane-20260102T030405Z-42-001.log", false},
      {"quorvane-20260102T030405Z--001.log", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseLogFileName(c.name).has_value(), c.is_log);
  }
}

TEST(HeaderLineTest, NamesBuildProcessPlatformAndStart) {
  const buildinfo::Version v = buildinfo::Current();
  const std::string prefix =
      Sprintf("[DIAGLOG] start product=Quorvane version=%s build_time_utc=%s pid=4242 os=linux/%s ",
              v.version, v.build_time_utc, v.arch);
  EXPECT_EQ(HeaderLine(4242, At(kStart)), prefix + "started_utc=2026-01-02T03:04:05Z\n");
  EXPECT_EQ(HeaderLine(4242, At(kStart) + std::chrono::milliseconds(500)),
            prefix + "started_utc=2026-01-02T03:04:05.5Z\n");
  EXPECT_EQ(HeaderLine(4242, At(kStart) + std::chrono::nanoseconds(1)),
            prefix + "started_utc=2026-01-02T03:04:05.000000001Z\n");
#if defined(__x86_64__)
  EXPECT_EQ(v.arch, "amd64");
#endif
}

TEST(ProcessAliveTest, AnswersForOneProcessOnly) {
  const struct {
    const char* name;
    std::int64_t pid;
    bool want;
  } kCases[] = {
      {"this process", ::getpid(), true},
      {"init", 1, true},
      {"zero would be our process group", 0, false},
      {"negative would be a group", -1, false},
      {"beyond pid_max", kDeadPid, false},
      {"beyond pid_t", std::numeric_limits<std::int64_t>::max(), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProcessAlive(c.pid), c.want);
  }
}

TEST(DefaultDirTest, IsTheCacheFolderLogs) {
  auto env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return "/home/u";
    return std::nullopt;
  };
  auto dir = DefaultDir(env);
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, fs::path("/home/u/.cache/Zelmiranth/logs"));

  auto none = DefaultDir([](std::string_view) -> std::optional<std::string> { return {}; });
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().Text(), StartsWith("log directory: "));
  ASSERT_EQ(none.error().Causes().size(), 1u);
}

TEST_F(FileSinkTest, FirstFileHasHeaderPrivateModesAndSequenceOne) {
  auto sink = OpenSink("child-h264-");
  ASSERT_NE(sink, nullptr);
  const std::string name =
      "child-h264-quorvane-20260102T030405Z-" + std::to_string(::getpid()) + "-001.log";
  EXPECT_EQ(sink->current(), dir() / name);

  struct stat st {};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(sink->current().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const std::string header = HeaderLine(::getpid(), clock_.Now());
  EXPECT_EQ(sink->size(), static_cast<std::int64_t>(header.size()));
  sink->Write("hello");
  sink->Write("");
  ASSERT_TRUE(sink->Close().has_value());
  EXPECT_EQ(test::ReadText(dir() / name), header + "hello\n\n");
}

TEST_F(FileSinkTest, ExistingFolderIsMadePrivate) {
  fs::create_directories(dir());
  fs::permissions(dir(), fs::perms::all);
  ASSERT_NE(OpenSink(), nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(FileSinkTest, RotatesWhenTheNextLineWouldPassTheLimit) {
  const auto header_size = static_cast<std::int64_t>(HeaderLine(::getpid(), clock_.Now()).size());
  // Room for the header and exactly two lines of "0123456789\n".
  auto sink = OpenSink("", FileLimits{.max_bytes = header_size + 22});
  ASSERT_NE(sink, nullptr);
  const fs::path first = sink->current();

  sink->Write("0123456789");
  sink->Write("0123456789");  // exactly at the limit: still the first file
  EXPECT_EQ(sink->current(), first);
  EXPECT_EQ(sink->size(), header_size + 22);

  sink->Write("abc");  // one byte over: the next file
  const fs::path second = sink->current();
  EXPECT_NE(second, first);
  // Same second, same process: only the sequence number differs.
  EXPECT_EQ(second.filename().string(),
            "quorvane-20260102T030405Z-" + std::to_string(::getpid()) + "-002.log");
  ASSERT_TRUE(sink->Close().has_value());

  const std::vector<std::string> a = Lines(test::ReadText(first));
  ASSERT_EQ(a.size(), 3u);
  EXPECT_THAT(a[0], StartsWith("[DIAGLOG] start product="));
  EXPECT_EQ(a[1], "0123456789");
  EXPECT_EQ(a[2], "0123456789");
  const std::vector<std::string> b = Lines(test::ReadText(second));
  ASSERT_EQ(b.size(), 2u);
  EXPECT_THAT(b[0], StartsWith("[DIAGLOG] start product="));
  EXPECT_EQ(b[1], "abc");
}

TEST_F(FileSinkTest, OversizedLineGoesWholeIntoAFreshFile) {
  const auto header_size = static_cast<std::int64_t>(HeaderLine(::getpid(), clock_.Now()).size());
  auto sink = OpenSink("", FileLimits{.max_bytes = header_size + 10});
  ASSERT_NE(sink, nullptr);
  const std::string big(100, 'x');
  sink->Write(big);  // rotates first: the header alone is already there
  const fs::path big_file = sink->current();
  EXPECT_THAT(big_file.string(), HasSubstr("-002.log"));
  EXPECT_GT(sink->size(), header_size + 10);
  sink->Write("next");  // the file is over its limit: rotate again
  EXPECT_THAT(sink->current().string(), HasSubstr("-003.log"));
  ASSERT_TRUE(sink->Close().has_value());
  EXPECT_EQ(Lines(test::ReadText(big_file)).back(), big);
}

TEST_F(FileSinkTest, LaterRotationsTakeAFreshStartStamp) {
  auto sink = OpenSink("", FileLimits{.max_bytes = 1});
  ASSERT_NE(sink, nullptr);
  clock_.Advance(seconds(61));
  sink->Write("x");
  EXPECT_EQ(sink->current().filename().string(),
            "quorvane-20260102T030506Z-" + std::to_string(::getpid()) + "-002.log");
}

TEST_F(FileSinkTest, NeverReusesAnExistingName) {
  fs::create_directories(dir());
  const fs::path taken = dir() / LogFileName("", clock_.Now(), ::getpid(), 1);
  std::ofstream(taken) << "someone else's\n";
  auto sink = OpenSink();
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(sink->current(), dir() / LogFileName("", clock_.Now(), ::getpid(), 2));
  EXPECT_EQ(test::ReadText(taken), "someone else's\n");
}

TEST_F(FileSinkTest, SequencePassesNineHundredNinetyNine) {
  fs::create_directories(dir());
  for (int seq = 1; seq <= 999; ++seq) {
    std::ofstream(dir() / LogFileName("", clock_.Now(), ::getpid(), seq));
  }
  auto sink = OpenSink();
  ASSERT_NE(sink, nullptr);
  const std::string name = sink->current().filename().string();
  EXPECT_EQ(name, "quorvane-20260102T030405Z-" + std::to_string(::getpid()) + "-1000.log");
  EXPECT_TRUE(ParseLogFileName(name).has_value());
  // The older files are this process's own and closed: pruned as usual.
  EXPECT_EQ(Names(dir()).size(), 5u);
}

TEST_F(FileSinkTest, FolderThatCannotBeMadeFails) {
  // A folder below a regular file cannot be made, even by root.
  std::ofstream(tmp_->path() / "plain") << "x";
  auto sink = FileSink::Open(tmp_->path() / "plain" / "logs", "", {}, clock_);
  ASSERT_FALSE(sink.has_value());
  EXPECT_THAT(sink.error().Text(), HasSubstr("Not a directory"));
}

TEST_F(FileSinkTest, WriteErrorStopsFileOutputAndIsReportedOnClose) {
  auto sink = OpenSink();
  ASSERT_NE(sink, nullptr);
  sink->Write("kept");
  // The disk fills up: the descriptor now refers to /dev/full.
  const int fd = OpenFdOf(sink->current());
  ASSERT_GE(fd, 0);
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ASSERT_EQ(::dup3(full, fd, O_CLOEXEC), fd);
  ::close(full);

  sink->Write("lost");
  EXPECT_FALSE(sink->has_file());
  sink->Write("never tried");  // no file: silently nothing
  auto closed = sink->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_THAT(closed.error().Text(), HasSubstr("No space left on device"));
  // Close reports the same first error again.
  auto again = sink->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), closed.error().Text());

  const std::vector<std::string> lines = Lines(test::ReadText(sink->current()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "kept");
}

TEST_F(FileSinkTest, RotationErrorStopsFileOutput) {
  auto sink = OpenSink("", FileLimits{.max_bytes = 1});
  ASSERT_NE(sink, nullptr);
  fs::remove_all(dir());  // the next file cannot be created
  sink->Write("needs a new file");
  EXPECT_FALSE(sink->has_file());
  auto closed = sink->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_THAT(closed.error().Text(), HasSubstr("No such file or directory"));
}

// One file in the folder before the writer opens and prunes.
struct Seeded {
  std::string name;      // a plain name, or built from the fields below
  std::string group;     // log files: the role prefix
  std::int64_t pid = 0;  // log files: the writer
  int age = 0;           // seconds before (negative: after) the writer's start
  bool folder = false;   // a sub-folder of that name
  bool survives = true;
};

Seeded Log(std::string group, std::int64_t pid, int age, bool survives) {
  return Seeded{"", std::move(group), pid, age, false, survives};
}

// An entry that is not a log file, old enough to be pruned if it were one.
Seeded Other(std::string name, bool folder = false) {
  return Seeded{std::move(name), "", kDeadPid, 100, folder, true};
}

TEST_F(FileSinkTest, PruneKeepsNewestPerGroupWithinLimits) {
  const std::int64_t me = ::getpid();
  const struct {
    const char* name;
    std::string prefix;  // the pruning writer's role
    FileLimits limits;
    std::vector<Seeded> files;
  } kCases[] = {
      {"main files beyond the limit go, newest first, own file counts",
       "",
       {.max_files = 3},
       {Log("", kDeadPid, -40, true), Log("", kDeadPid, -30, true), Log("", kDeadPid, 20, false),
        Log("", kDeadPid, 10, false)}},
      {"own file survives though older than all",
       "",
       {.max_files = 1},
       {Log("", kDeadPid, -100, false), Log("", kDeadPid, -200, false)}},
      {"child groups: per-group and total limits",
       "",
       {.max_child = 2, .max_child_all = 3},
       {Log("child-a-", kDeadPid, 3, true), Log("child-a-", kDeadPid, 4, false),
        Log("child-a-", kDeadPid, 5, false), Log("child-b-", kDeadPid, 0, true),
        Log("child-b-", kDeadPid, 1, true), Log("child-b-", kDeadPid, 2, false),
        Log("", kDeadPid, 9, true)}},
      {"a child's own file counts in its group and the total",
       "child-a-",
       {.max_child = 2, .max_child_all = 2},
       {Log("child-b-", kDeadPid, -4, true), Log("child-b-", kDeadPid, -3, false),
        Log("child-a-", kDeadPid, -2, false), Log("child-a-", kDeadPid, -1, false)}},
      {"files of a live process stay and take their place",
       "",
       {.max_files = 2},
       {Log("", 1, 50, true), Log("", kDeadPid, -10, false), Log("", 1, -20, true),
        Log("", kDeadPid, 5, false)}},
      {"our own older files and pid zero prune normally",
       "",
       {.max_files = 2},
       {Log("", me, 10, true), Log("", me, 20, false), Log("", 0, 30, false)}},
      {"other entries are never removed",
       "",
       {.max_files = 1},
       {Other("crash.log"), Other("child-h264-crash.log"), Other("notes.txt"),
        Other("quorvane-20200101T000000Z-5-001.log", /*folder=*/true),
        Other("quorvane-20200101T000000Z-5-01.log"), Log("", kDeadPid, 100, false)}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fs::create_directories(dir());
    std::set<std::string> want;
    int seq = 100;
    for (const Seeded& f : c.files) {
      const std::string name =
          f.name.empty() ? LogFileName(f.group, At(kStart - 86400), f.pid, ++seq) : f.name;
      if (f.folder) {
        fs::create_directory(dir() / name);
      } else {
        Touch(dir() / name, clock_.Now() - seconds(f.age));
      }
      if (f.survives) want.insert(name);
    }
    auto sink = OpenSink(c.prefix, c.limits);
    ASSERT_NE(sink, nullptr);
    want.insert(sink->current().filename().string());
    EXPECT_EQ(Names(dir()), want);
  }
}

}  // namespace
}  // namespace qv::diaglog
