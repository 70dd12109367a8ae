#include "core/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/scoped_temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// The permission bits of whatever is at `p`, not following a symlink.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string Slurp(const fs::path& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd) << p;
  auto text = ReadAll(fd.get(), 1 << 20);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

void Spill(const fs::path& p, std::string_view bytes) {
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd) << p;
  ASSERT_TRUE(WriteAll(fd.get(), bytes).has_value());
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

int CodeOf(const Error& err) {
  const SysError* sys = As<SysError>(err);
  return sys == nullptr ? 0 : sys->code;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = ScopedTempDir::Create(::testing::TempDir());
    ASSERT_TRUE(dir.has_value()) << dir.error().Text();
    dir_.emplace(std::move(*dir));
  }
  fs::path Path(std::string_view name) const { return dir_->path() / name; }

  std::optional<ScopedTempDir> dir_;
};

TEST(ErrnoErrorTest, TextAndCodeSurvive) {
  const Error err = FilesError("create", "/x/y", EEXIST);
  EXPECT_EQ(err.Text(), "files: create /x/y: File exists");
  EXPECT_EQ(CodeOf(err), EEXIST);

  const Error wrapped = Error::Wrap("state: " + err.Text(), {err});
  EXPECT_EQ(CodeOf(wrapped), EEXIST);

  const Error other = ErrnoError("keystore: lock", ENOENT);
  EXPECT_EQ(other.Text(), "keystore: lock: No such file or directory");
  EXPECT_EQ(CodeOf(other), ENOENT);
}

TEST(UniqueFdTest, OwnsExactlyOneDescriptor) {
  auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(c);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd kept(raw);
    EXPECT_EQ(kept.release(), raw);
    EXPECT_FALSE(kept);
  }
  EXPECT_TRUE(is_open(raw));
  UniqueFd again(raw);
  again.reset();
  EXPECT_FALSE(is_open(raw));
}

// Every way this package creates a file, so each is held to the exact mode.
struct Creator {
  const char* name;
  std::function<Result<void>(const fs::path&, std::string_view, mode_t)> create;
};
const Creator kCreators[] = {
    {"CreateExclusive",
     [](const fs::path& p, std::string_view bytes, mode_t mode) -> Result<void> {
       auto fd = CreateExclusive(p, mode);
       if (!fd) return Fail(fd.error());
       return WriteAll(fd->get(), bytes);
     }},
    {"AtomicReplace", AtomicReplace},
    {"CreateNew", CreateNew},
};

TEST_F(FilesTest, ModesAreExactDespiteUmask) {
  const struct {
    mode_t umask;
    mode_t mode;
  } kCases[] = {
      {022, 0600}, {022, 0666}, {077, 0644}, {077, 0600}, {0277, 0600}, {0, 0400},
  };
  int n = 0;
  for (const Creator& creator : kCreators) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(::testing::Message()
                   << creator.name << " umask " << std::oct << c.umask << " mode " << c.mode);
      const fs::path p = Path("f" + std::to_string(n++));
      {
        UmaskGuard mask(c.umask);
        auto ok = creator.create(p, "data", c.mode);
        ASSERT_TRUE(ok.has_value()) << ok.error().Text();
      }
      EXPECT_EQ(ModeOf(p), c.mode);
      EXPECT_EQ(Slurp(p), "data");
    }
  }
}

TEST_F(FilesTest, CreateExclusiveRefusesAnythingInTheWay) {
  const fs::path outside = Path("outside");
  Spill(outside, "precious");
  const struct {
    const char* name;
    std::function<void(const fs::path&)> plant;
  } kCases[] = {
      {"regular file", [](const fs::path& p) { Spill(p, "old"); }},
      {"dangling symlink", [&](const fs::path& p) { fs::create_symlink(Path("nowhere"), p); }},
      {"symlink to a file", [&](const fs::path& p) { fs::create_symlink(outside, p); }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path p = Path("t" + std::to_string(n++));
    c.plant(p);
    auto fd = CreateExclusive(p, 0600);
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(CodeOf(fd.error()), EEXIST);
    EXPECT_EQ(fd.error().Text(), "files: create " + p.native() + ": File exists");
  }
  EXPECT_FALSE(fs::exists(Path("nowhere")));  // the dangling link was not followed
  EXPECT_EQ(Slurp(outside), "precious");
  EXPECT_EQ(ModeOf(outside), 0644);
}

TEST_F(FilesTest, OpenNoFollowRefusesOnlyAFinalSymlink) {
  fs::create_directory(Path("real"));
  Spill(Path("real/file"), "content");
  fs::create_symlink(Path("real/file"), Path("link"));
  fs::create_directory_symlink(Path("real"), Path("dirlink"));

  auto direct = OpenNoFollow(Path("real/file"), O_RDONLY);
  ASSERT_TRUE(direct.has_value()) << direct.error().Text();
  EXPECT_EQ(ReadAll(direct->get(), 100).value_or("?"), "content");

  auto linked = OpenNoFollow(Path("link"), O_RDONLY);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(CodeOf(linked.error()), ELOOP);
  EXPECT_TRUE(linked.error().Text().starts_with("files: open " + Path("link").native() + ": "));

  // Folders above the file may be links (a user's symlinked config folder).
  auto through = OpenNoFollow(Path("dirlink/file"), O_RDONLY);
  ASSERT_TRUE(through.has_value()) << through.error().Text();

  auto descriptor_flags = ::fcntl(direct->get(), F_GETFD);
  EXPECT_TRUE(descriptor_flags & FD_CLOEXEC);
}

TEST(WriteAllTest, CarriesMoreThanAPipeHoldsAndReportsErrors) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);

  std::string payload(1 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
  std::thread writer([&] {
    EXPECT_TRUE(WriteAll(write_end.get(), payload).has_value());
    write_end.reset();
  });
  auto got = ReadAll(read_end.get(), payload.size());
  writer.join();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_TRUE(*got == payload);

  UniqueFd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto bad = WriteAll(read_only.get(), "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(CodeOf(bad.error()), EBADF);
  EXPECT_TRUE(bad.error().Text().starts_with("files: write: "));
}

TEST_F(FilesTest, ReadAllStopsAtTheCap) {
  const struct {
    const char* name;
    std::size_t size;
    std::size_t cap;
    bool fits;
  } kCases[] = {
      {"empty, no room", 0, 0, true},
      {"one byte, no room", 1, 0, false},
      {"exactly the cap", 5, 5, true},
      {"one past the cap", 6, 5, false},
      {"far past the cap", 60000, 10, false},
      {"large, exactly the cap", 100000, 100000, true},
      {"large, one past the cap", 100001, 100000, false},
  };
  for (const auto& c : kCases) {
    const std::string content(c.size, 'z');
    // A regular file is judged by its size; a pipe has none and must be read.
    for (bool use_pipe : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.name << (use_pipe ? " (pipe)" : " (file)"));
      UniqueFd fd;
      std::thread writer;
      if (use_pipe) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        fd.reset(fds[0]);
        writer = std::thread([&content, w = fds[1]] {
          // The reader may stop early and close its end: get EPIPE for the
          // rest instead of a process-killing SIGPIPE.
          sigset_t pipe_signal;
          sigemptyset(&pipe_signal);
          sigaddset(&pipe_signal, SIGPIPE);
          pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
          (void)WriteAll(w, content);
          ::close(w);
        });
      } else {
        Spill(Path("f"), content);
        fd.reset(::open(Path("f").c_str(), O_RDONLY | O_CLOEXEC));
      }
      auto got = ReadAll(fd.get(), c.cap);
      fd.reset();  // lets a blocked writer fail instead of hanging
      if (writer.joinable()) writer.join();
      if (c.fits) {
        ASSERT_TRUE(got.has_value()) << got.error().Text();
        EXPECT_EQ(*got, content);
        EXPECT_LE(got->capacity(), std::max<std::size_t>(c.cap + 1, 30));
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(Is(got.error(), ErrTooLarge()));
        EXPECT_EQ(got.error().Text(),
                  "files: read: larger than " + std::to_string(c.cap) + " bytes");
      }
    }
  }
}

TEST_F(FilesTest, AtomicReplaceSwapsContentAndLeavesNoTemporaries) {
  const fs::path target = Path("state.json");
  ASSERT_TRUE(AtomicReplace(target, "first", 0600).has_value());
  EXPECT_EQ(Slurp(target), "first");

  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  ASSERT_TRUE(AtomicReplace(target, "second, longer", 0600).has_value());
  EXPECT_EQ(Slurp(target), "second, longer");
  EXPECT_EQ(ModeOf(target), 0600);
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file, not the old one rewritten

  ASSERT_TRUE(AtomicReplace(target, "", 0600).has_value());
  EXPECT_EQ(Slurp(target), "");
  EXPECT_EQ(Names(dir_->path()), std::vector<std::string>{"state.json"});
}

TEST_F(FilesTest, AtomicReplaceReplacesASymlinkNotItsTarget) {
  const fs::path outside = Path("outside");
  Spill(outside, "precious");
  fs::create_symlink(outside, Path("target"));

  ASSERT_TRUE(AtomicReplace(Path("target"), "new", 0600).has_value());
  EXPECT_FALSE(fs::is_symlink(Path("target")));
  EXPECT_EQ(Slurp(Path("target")), "new");
  EXPECT_EQ(Slurp(outside), "precious");
}

TEST_F(FilesTest, FailedReplaceRemovesItsTemporary) {
  // rename(2) of a file over a folder fails after the temporary is written.
  fs::create_directory(Path("target"));
  Spill(Path("target/inside"), "kept");

  auto ok = AtomicReplace(Path("target"), "new", 0600);
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(CodeOf(ok.error()), EISDIR);
  EXPECT_TRUE(ok.error().Text().starts_with("files: rename ")) << ok.error().Text();
  EXPECT_EQ(Names(dir_->path()), std::vector<std::string>{"target"});
  EXPECT_EQ(Slurp(Path("target/inside")), "kept");
}

TEST_F(FilesTest, ReplaceInReadOnlyFolderKeepsOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  const fs::path target = Path("target");
  Spill(target, "old");
  ASSERT_EQ(::chmod(dir_->path().c_str(), 0500), 0);

  auto ok = AtomicReplace(target, "new", 0600);
  ASSERT_EQ(::chmod(dir_->path().c_str(), 0700), 0);
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(CodeOf(ok.error()), EACCES);
  EXPECT_EQ(Slurp(target), "old");
  EXPECT_EQ(Names(dir_->path()), std::vector<std::string>{"target"});
}

TEST_F(FilesTest, CreateNewNeverReplaces) {
  const fs::path target = Path("key");
  ASSERT_TRUE(CreateNew(target, "one", 0600).has_value());
  EXPECT_EQ(Slurp(target), "one");

  auto again = CreateNew(target, "two", 0600);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(CodeOf(again.error()), EEXIST);
  EXPECT_EQ(again.error().Text(), "files: create " + target.native() + ": File exists");
  EXPECT_EQ(Slurp(target), "one");

  fs::create_symlink(Path("nowhere"), Path("dangling"));
  auto over_link = CreateNew(Path("dangling"), "three", 0600);
  ASSERT_FALSE(over_link.has_value());
  EXPECT_EQ(CodeOf(over_link.error()), EEXIST);
  EXPECT_FALSE(fs::exists(Path("nowhere")));

  EXPECT_EQ(Names(dir_->path()), (std::vector<std::string>{"dangling", "key"}));
}

TEST_F(FilesTest, CreateNewRaceHasExactlyOneWinner) {
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    const fs::path target = Path("race" + std::to_string(round));
    const std::string contents[2] = {std::string(5000, 'a'), std::string(7000, 'b')};
    std::optional<Result<void>> results[2];
    std::latch start(2);
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i) {
      writers.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = CreateNew(target, contents[i], 0600);
      });
    }
    for (auto& w : writers) w.join();

    const int winners = int{results[0]->has_value()} + int{results[1]->has_value()};
    ASSERT_EQ(winners, 1);
    const int winner = results[0]->has_value() ? 0 : 1;
    EXPECT_EQ(CodeOf(results[1 - winner]->error()), EEXIST);
    EXPECT_EQ(Slurp(target), contents[winner]);
  }
  EXPECT_EQ(Names(dir_->path()).size(), 25u);  // no temporaries left behind
}

TEST_F(FilesTest, EnsurePrivateDirCreatesAndTightens) {
  UmaskGuard mask(022);
  const fs::path nested = Path("a/b/c");
  ASSERT_TRUE(EnsurePrivateDir(nested).has_value());
  EXPECT_EQ(ModeOf(Path("a")), 0700);
  EXPECT_EQ(ModeOf(Path("a/b")), 0700);
  EXPECT_EQ(ModeOf(nested), 0700);

  fs::create_directory(Path("wide"));
  ASSERT_EQ(::chmod(Path("wide").c_str(), 0755), 0);
  ASSERT_TRUE(EnsurePrivateDir(Path("wide")).has_value());
  EXPECT_EQ(ModeOf(Path("wide")), 0700);

  // An existing parent keeps its mode; only the leaf is ours to tighten.
  ASSERT_EQ(::chmod(Path("wide").c_str(), 0755), 0);
  ASSERT_TRUE(EnsurePrivateDir(Path("wide/leaf/")).has_value());
  EXPECT_EQ(ModeOf(Path("wide")), 0755);
  EXPECT_EQ(ModeOf(Path("wide/leaf")), 0700);
}

TEST_F(FilesTest, EnsurePrivateDirRefusesWhatIsNotAPlainFolder) {
  fs::create_directory(Path("elsewhere"));
  ASSERT_EQ(::chmod(Path("elsewhere").c_str(), 0755), 0);
  fs::create_directory_symlink(Path("elsewhere"), Path("link"));
  fs::create_symlink(Path("missing"), Path("dangling"));
  Spill(Path("file"), "x");

  const struct {
    const char* name;
    fs::path dir;
    int code;
  } kCases[] = {
      {"symlink to a folder", Path("link"), ELOOP},
      {"dangling symlink", Path("dangling"), ELOOP},
      {"regular file", Path("file"), ENOTDIR},
      {"below a regular file", Path("file/sub"), ENOTDIR},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto ok = EnsurePrivateDir(c.dir);
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(CodeOf(ok.error()), c.code) << ok.error().Text();
  }
  EXPECT_EQ(ModeOf(Path("elsewhere")), 0755);
  EXPECT_FALSE(fs::exists(Path("missing")));
}

}  // namespace
}  // namespace qv
