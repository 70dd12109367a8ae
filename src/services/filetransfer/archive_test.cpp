// Folder archives checked by tools we did not write: unzip -t, zipinfo,
// Python's zipfile, and diff -r of the unpacked tree against the source.
#include "services/filetransfer/archive.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "services/filetransfer/host_test_util.h"
#include "services/filetransfer/zip_writer.h"
#include "testing/child_process.h"

namespace qv::filetransfer {
namespace {

using test_util::Pattern;
using test_util::WriteFile;
namespace fs = std::filesystem;

constexpr std::string_view kZipCheck = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad is not None:
        sys.exit("bad member " + bad)
    for i in z.infolist():
        print(i.filename, i.file_size, i.compress_type, 1 if i.file_size >= 0xFFFFFFFF else 0)
)";

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = ScopedTempDir::Create(fs::temp_directory_path());
    ASSERT_TRUE(t.has_value());
    tmp_.emplace(std::move(*t));
    spool_ = tmp_->path() / "spool";
    fs::create_directories(spool_);
  }

  Result<Prepared> Zip(const fs::path& dir, std::int64_t limit = 0, VolumeSpaceFn space = {}) {
    struct stat st;
    EXPECT_EQ(::lstat(dir.c_str(), &st), 0);
    return PrepareZip(cancel_, dir.string(), st,
                      ZipOptions{limit, spool_.string(), std::move(space)});
  }

  static test::RunResult Tool(std::string_view name, std::vector<std::string> args) {
    auto r = test::RunTool(name, std::move(args), std::chrono::minutes(5));
    EXPECT_TRUE(r.has_value()) << name
                               << " is needed for this test: " << (r ? "" : r.error().Text());
    return r.value_or(test::RunResult{});
  }

  // unzip -t, zipinfo and Python's zipfile accept the archive; it unpacks
  // into `into`. Python's member listing is returned.
  std::string CheckWithOracles(const std::string& zip, const fs::path& into) {
    auto t = Tool("unzip", {"-t", zip});
    EXPECT_EQ(t.status.code, 0) << t.out << t.err;
    EXPECT_THAT(t.out, ::testing::HasSubstr("No errors detected"));
    auto info = Tool("zipinfo", {zip});
    EXPECT_EQ(info.status.code, 0) << info.out << info.err;
    auto py = Tool("python3", {"-c", std::string(kZipCheck), zip});
    EXPECT_EQ(py.status.code, 0) << py.out << py.err;
    fs::create_directories(into);
    auto x = Tool("unzip", {"-q", zip, "-d", into.string()});
    EXPECT_EQ(x.status.code, 0) << x.out << x.err;
    return py.out;
  }

  std::optional<ScopedTempDir> tmp_;
  fs::path spool_;
  std::atomic<bool> cancel_{false};
};

TEST_F(ArchiveTest, TreeUnpacksEqualAndLeavesOutLinksAndPipes) {
  const fs::path src = tmp_->path() / "My:Docs";
  fs::create_directories(src / "Grüße" / "ünïcødé");
  fs::create_directories(src / "empty" / "deeper empty");
  WriteFile(src / "a.txt", "alpha\n");
  WriteFile(src / "Grüße" / "日本語.txt", "konnichiwa");
  WriteFile(src / "Grüße" / "ünïcødé" / "random.bin", Pattern(3 << 20, 7));
  WriteFile(src / "zero", "");
  fs::create_symlink("/etc/passwd", src / "link");
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
  auto p = Zip(src);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(p->name, "My-Docs.zip");
  EXPECT_THAT(p->skipped, ::testing::UnorderedElementsAre("link", "pipe"));
  EXPECT_EQ(p->size, static_cast<std::int64_t>(fs::file_size(p->temp_path)));
  EXPECT_EQ(p->sha256, test_util::Sha(test_util::ReadFile(p->temp_path)));
  struct stat st;
  ASSERT_EQ(::stat(p->temp_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(fs::path(p->temp_path).filename().string(),
              ::testing::MatchesRegex("Zelmiranth-fsdl-.*\\.zip"));

  const fs::path out = tmp_->path() / "out";
  const std::string listing = CheckWithOracles(p->temp_path, out);
  EXPECT_THAT(listing, ::testing::HasSubstr("My-Docs/Grüße/日本語.txt 10 8"));
  EXPECT_THAT(listing, ::testing::HasSubstr("My-Docs/empty/deeper empty/ 0 0"));
  fs::remove(src / "link");
  fs::remove(src / "pipe");
  auto diff = Tool("diff", {"-r", src.string(), (out / "My-Docs").string()});
  EXPECT_EQ(diff.status.code, 0) << diff.out << diff.err;
  const std::string spool = p->temp_path;
  ReleasePrepared(*p);
  EXPECT_FALSE(fs::exists(spool));
}

// Entry names as extractors that take "\\" for a separator, or a leading
// "C:" for a drive, would read them: every one stays below the top folder.
TEST_F(ArchiveTest, EntryNamesAreSafeForEveryExtractor) {
  constexpr std::string_view kNameCheck = R"(
import sys, zipfile, pathlib
with zipfile.ZipFile(sys.argv[1]) as z:
    for n in z.namelist():
        w = pathlib.PureWindowsPath(n)
        bad = "\\" in n or ":" in n or w.drive or w.anchor or ".." in w.parts or ".." in n.split("/")
        print(("BAD " if bad else "") + n)
)";
  const fs::path src = tmp_->path() / "tree";
  fs::create_directories(src / "sub\\dir");
  WriteFile(src / "..\\..\\evil.txt", "evil");
  WriteFile(src / "c:boot.ini", "boot");
  WriteFile(src / "sub\\dir" / "in.txt", "in");
  // The plain name keeps its own; the renamed one steps aside.
  WriteFile(src / "x-y", "plain");
  WriteFile(src / "x\\y", "renamed");
  fs::create_symlink("/etc", src / "sub\\dir" / "l");
  auto p = Zip(src);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  auto py = Tool("python3", {"-c", std::string(kNameCheck), p->temp_path});
  EXPECT_EQ(py.status.code, 0) << py.err;
  EXPECT_EQ(py.out,
            "tree/\n"
            "tree/..-..-evil.txt\n"
            "tree/c-boot.ini\n"
            "tree/sub-dir/\n"
            "tree/sub-dir/in.txt\n"
            "tree/x-y\n"
            "tree/x-y (1)\n");
  using Pair = std::pair<std::string, std::string>;
  EXPECT_THAT(p->renamed,
              ::testing::ElementsAre(Pair{"..\\..\\evil.txt", "..-..-evil.txt"},
                                     Pair{"c:boot.ini", "c-boot.ini"}, Pair{"sub\\dir", "sub-dir"},
                                     Pair{"x\\y", "x-y (1)"}));
  // What was left out is named as it is on disk.
  EXPECT_THAT(p->skipped, ::testing::ElementsAre("sub\\dir/l"));
  const fs::path out = tmp_->path() / "out";
  CheckWithOracles(p->temp_path, out);
  EXPECT_EQ(test_util::ReadFile(out / "tree" / "x-y (1)"), "renamed");
  EXPECT_EQ(test_util::ReadFile(out / "tree" / "x-y"), "plain");
  ReleasePrepared(*p);
}

// ZIP64 as the oracles read it, without gigabytes: more than 65535 entries
// need the ZIP64 end records, and an entry announced at about 4 GiB is
// written with ZIP64 sizes from its local header on.
TEST_F(ArchiveTest, Zip64RecordsAndEntries) {
  struct FileSink final : ZipSink {
    explicit FileSink(int fd) : fd(fd) {}
    Result<void> Write(std::string_view b) override { return WriteAll(fd, b); }
    int fd;
  };
  const fs::path zip = tmp_->path() / "z64.zip";
  const int fd = ::open(zip.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  FileSink sink(fd);
  ZipWriter w(sink);
  ASSERT_TRUE(w.BeginFile("top/announced-large.bin", 0, 0644, 0xFFFFFFFFull + 10));
  const std::string data = Pattern(100000, 3);
  ASSERT_TRUE(w.WriteData(data));
  ASSERT_TRUE(w.EndFile());
  for (int i = 0; i < 70000; ++i) {
    ASSERT_TRUE(w.AddFolder("top/" + std::to_string(i) + "/", 0, 0700));
  }
  ASSERT_TRUE(w.Close());
  ::close(fd);
  auto t = Tool("unzip", {"-tq", zip.string()});
  EXPECT_EQ(t.status.code, 0) << t.out << t.err;
  auto py = Tool("python3",
                 {"-c",
                  "import sys,zipfile\n"
                  "z=zipfile.ZipFile(sys.argv[1])\n"
                  "print(len(z.infolist()), len(z.read('top/announced-large.bin')), z.testzip())",
                  zip.string()});
  EXPECT_EQ(py.out, "70001 100000 None\n") << py.err;
  auto x = Tool("unzip", {"-p", zip.string(), "top/announced-large.bin"});
  EXPECT_EQ(x.out, data);
}

TEST_F(ArchiveTest, LimitsAndFailuresRemoveTheSpool) {
  const fs::path src = tmp_->path() / "tree";
  fs::create_directories(src);
  WriteFile(src / "f.bin", Pattern(1 << 20));
  const struct {
    const char* name;
    std::int64_t limit;
    VolumeSpaceFn space;
    bool cancel;
    std::string want;
  } kCases[] = {
      {"over the byte limit", 4096, {}, false, "archive_too_large"},
      {"spool volume short of its reserve", 0,
       [](const std::string&) -> Result<VolumeSpace> {
         return VolumeSpace{(2ull << 30) - 1, 10ull << 30};
       },
       false, "archive_too_large"},
      {"cancelled", 0, {}, true, "cancelled"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    cancel_ = c.cancel;
    auto p = Zip(src, c.limit, c.space);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Text(), c.want);
    EXPECT_TRUE(fs::is_empty(spool_));
  }
}

TEST_F(ArchiveTest, SweepRemovesOnlyOldSpoolFiles) {
  const auto now = std::chrono::system_clock::now();
  WriteFile(spool_ / "Zelmiranth-fsdl-old.zip", "x");
  WriteFile(spool_ / "Zelmiranth-fsdl-new.zip", "x");
  WriteFile(spool_ / "other-old.zip", "x");
  fs::create_symlink(spool_ / "other-old.zip", spool_ / "Zelmiranth-fsdl-link.zip");
  const auto old = std::chrono::system_clock::to_time_t(now - std::chrono::hours(25));
  for (const char* n : {"Zelmiranth-fsdl-old.zip", "other-old.zip"}) {
    struct timespec ts[2] = {{old, 0}, {old, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (spool_ / n).c_str(), ts, 0), 0);
  }
  SweepStaleArchives(spool_.string(), now);
  EXPECT_FALSE(fs::exists(spool_ / "Zelmiranth-fsdl-old.zip"));
  EXPECT_TRUE(fs::exists(spool_ / "Zelmiranth-fsdl-new.zip"));
  EXPECT_TRUE(fs::exists(spool_ / "other-old.zip"));
  EXPECT_TRUE(fs::is_symlink(spool_ / "Zelmiranth-fsdl-link.zip"));
}

// A 5 GiB sparse file beside the tree's other items: the entry is ZIP64 and
// every oracle reads it back. About three minutes with the oracles, so it runs
// only when QV_FILES_LARGE=1 (see src/services/filetransfer/README.md).
TEST_F(ArchiveTest, SparseFiveGiBFileIsZip64) {
  if (std::getenv("QV_FILES_LARGE") == nullptr) GTEST_SKIP() << "set QV_FILES_LARGE=1";
  const fs::path src = tmp_->path() / "big";
  fs::create_directories(src / "empty");
  WriteFile(src / "ü.txt", "utf-8\n");
  fs::create_symlink("ü.txt", src / "link");
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
  {
    const int fd = ::open((src / "sparse").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 5ll << 30), 0);
    ASSERT_EQ(::pwrite(fd, "end", 3, (5ll << 30) - 3), 3);
    ::close(fd);
  }
  auto p = Zip(src);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  const std::string listing = CheckWithOracles(p->temp_path, tmp_->path() / "out");
  EXPECT_THAT(listing, ::testing::HasSubstr("big/sparse 5368709120 8 1"));
  fs::remove(src / "link");
  fs::remove(src / "pipe");
  auto diff = Tool("diff", {"-r", src.string(), (tmp_->path() / "out/big").string()});
  EXPECT_EQ(diff.status.code, 0) << diff.out << diff.err;
  ReleasePrepared(*p);
}

}  // namespace
}  // namespace qv::filetransfer
