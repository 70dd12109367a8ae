#include "services/filetransfer/confined.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "services/filetransfer/host_test_util.h"

namespace qv::filetransfer {
namespace {

namespace fs = std::filesystem;
using test_util::ReadFile;
using test_util::WriteFile;

class ConfinedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = ScopedTempDir::Create(fs::temp_directory_path());
    ASSERT_TRUE(t.has_value());
    tmp_.emplace(std::move(*t));
    root_ = tmp_->path() / "root";
    outside_ = tmp_->path() / "outside";
    fs::create_directories(root_ / "sub");
    fs::create_directories(outside_);
    WriteFile(outside_ / "secret", "secret");
    fs::create_directory_symlink(outside_, root_ / "escape");
    fs::create_symlink(outside_ / "secret", root_ / "sub" / "to_secret");
    auto h = DirHandle::Open(root_.string());
    ASSERT_TRUE(h.has_value());
    dir_.emplace(std::move(*h));
  }

  std::optional<ScopedTempDir> tmp_;
  fs::path root_;
  fs::path outside_;
  std::optional<DirHandle> dir_;
};

TEST_F(ConfinedTest, NothingOutsideIsReachable) {
  const struct {
    const char* rel;
    int flags;
  } kCases[] = {
      {"../outside/secret", O_RDONLY}, {"sub/../../outside/secret", O_RDONLY},
      {"escape/secret", O_RDONLY},     {"sub/to_secret", O_RDONLY},
      {"/etc/passwd", O_RDONLY},       {"escape/new", O_RDWR | O_CREAT | O_EXCL},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rel);
    auto fd = dir_->OpenBeneath(c.rel, c.flags, 0600);
    EXPECT_FALSE(fd.has_value());
  }
  EXPECT_FALSE(dir_->MkdirAll("escape/x"));
  EXPECT_FALSE(dir_->CreateExclusive("escape/f", 0600));
  EXPECT_FALSE(dir_->Unlink("escape/secret"));
  EXPECT_FALSE(dir_->Lstat("escape/secret"));
  EXPECT_FALSE(dir_->OpenDir("escape"));
  EXPECT_EQ(ReadFile(outside_ / "secret"), "secret");
  EXPECT_FALSE(fs::exists(outside_ / "x"));
  EXPECT_FALSE(fs::exists(outside_ / "f"));
  // The link itself is seen, not followed.
  auto st = dir_->Lstat("sub/to_secret");
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  // A handle opened on a link is refused.
  // (O_DIRECTORY | O_NOFOLLOW on a link: ENOTDIR on Linux.)
  const int err = ErrnoOf(DirHandle::Open((root_ / "escape").string()).error());
  EXPECT_TRUE(err == ELOOP || err == ENOTDIR) << err;
}

TEST_F(ConfinedTest, CreatesPrivatelyAndNeverReplaces) {
  const mode_t old = ::umask(0);
  auto fd = dir_->CreateExclusive("sub/f", 0600);
  ::umask(old);
  ASSERT_TRUE(fd.has_value());
  struct stat st;
  ASSERT_EQ(::fstat(fd->get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ErrnoOf(dir_->CreateExclusive("sub/f", 0600).error()), EEXIST);
  // A dangling link at the name counts as taken.
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  EXPECT_FALSE(dir_->CreateExclusive("dangling", 0600));
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
  ASSERT_TRUE(dir_->MkdirAll("a/b/c"));
  ASSERT_EQ(::stat((root_ / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ConfinedTest, CommitByLinkOrRenameNeverOverwrites) {
  for (bool links : {true, false}) {
    SCOPED_TRACE(links ? "link" : "rename");
    const std::string tag = links ? "l" : "r";
    WriteFile(root_ / ("tmp" + tag), "new");
    WriteFile(root_ / ("taken" + tag), "old");
    auto refused = dir_->LinkNoReplace("tmp" + tag, "taken" + tag, links);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(ErrnoOf(refused.error()), EEXIST);
    EXPECT_EQ(ReadFile(root_ / ("taken" + tag)), "old");
    auto done = dir_->LinkNoReplace("tmp" + tag, "sub/final" + tag, links);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(*done, links ? CommitKind::kLinked : CommitKind::kRenamed);
    EXPECT_EQ(ReadFile(root_ / "sub" / ("final" + tag)), "new");
    EXPECT_EQ(fs::exists(root_ / ("tmp" + tag)), links);
  }
}

}  // namespace
}  // namespace qv::filetransfer
