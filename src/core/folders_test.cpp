#include "core/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "core/files.h"
#include "core/scoped_temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

using Vars = std::map<std::string, std::string, std::less<>>;

EnvLookup FakeEnv(Vars vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

mode_t FolderModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// What a lookup should give: a path, or the exact text of its error.
struct Want {
  std::variant<fs::path, std::string> value;
  static Want Path(fs::path p) { return {std::move(p)}; }
  static Want Err(std::string text) { return {std::move(text)}; }
};

void ExpectResult(const Result<fs::path>& got, const Want& want) {
  if (const auto* path = std::get_if<fs::path>(&want.value)) {
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, *path);
  } else {
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().Text(), std::get<std::string>(want.value));
  }
}

struct BaseKind {
  const char* var;
  const char* suffix;
  Result<fs::path> (*lookup)(const EnvLookup&);
};
const BaseKind kBaseKinds[] = {
    {"XDG_CACHE_HOME", ".cache", UserCacheDir},
    {"XDG_CONFIG_HOME", ".config", UserConfigDir},
};

TEST(FoldersTest, BaseFoldersFollowXdgRules) {
  for (const BaseKind& kind : kBaseKinds) {
    const std::string var = kind.var;
    const struct {
      const char* name;
      Vars env;
      Want want;
    } kCases[] = {
        {"xdg set", {{var, "/xdg/dir"}, {"HOME", "/home/u"}}, Want::Path("/xdg/dir")},
        {"xdg set, no home", {{var, "/xdg/dir"}}, Want::Path("/xdg/dir")},
        {"xdg empty",
         {{var, ""}, {"HOME", "/home/u"}},
         Want::Path(fs::path("/home/u") / kind.suffix)},
        {"xdg relative",
         {{var, "rel/dir"}, {"HOME", "/home/u"}},
         Want::Err("path in $" + var + " is relative")},
        {"xdg dot-relative",
         {{var, "./dir"}, {"HOME", "/home/u"}},
         Want::Err("path in $" + var + " is relative")},
        {"home only", {{"HOME", "/home/u"}}, Want::Path(fs::path("/home/u") / kind.suffix)},
        {"nothing", {}, Want::Err("neither $" + var + " nor $HOME are defined")},
        {"both empty",
         {{var, ""}, {"HOME", ""}},
         Want::Err("neither $" + var + " nor $HOME are defined")},
    };
    for (const auto& c : kCases) {
      SCOPED_TRACE(::testing::Message() << var << ": " << c.name);
      ExpectResult(kind.lookup(FakeEnv(c.env)), c.want);
    }
  }
}

TEST(FoldersTest, ProcessEnvReadsTheRealEnvironment) {
  EnvLookup env = ProcessEnv();
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr) << "tests expect PATH to be set";
  EXPECT_EQ(env("PATH"), std::optional<std::string>(path));
  EXPECT_EQ(env("QV_SURELY_NOT_SET_7f3a9c"), std::nullopt);
}

class AppDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = ScopedTempDir::Create(::testing::TempDir());
    ASSERT_TRUE(dir.has_value()) << dir.error().Text();
    dir_.emplace(std::move(*dir));
    old_umask_ = ::umask(022);
  }
  void TearDown() override { ::umask(old_umask_); }

  std::optional<ScopedTempDir> dir_;
  mode_t old_umask_ = 0;
};

struct AppKind {
  const char* var;
  Result<fs::path> (*app_dir)(const EnvLookup&);
};
const AppKind kAppKinds[] = {
    {"XDG_CACHE_HOME", AppCacheDir},
    {"XDG_CONFIG_HOME", AppConfigDir},
};

TEST_F(AppDirTest, CreatesPrivateFolderWithParents) {
  for (const AppKind& kind : kAppKinds) {
    SCOPED_TRACE(kind.var);
    const fs::path base = dir_->path() / kind.var / "missing";
    auto got = kind.app_dir(FakeEnv({{kind.var, base}}));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, base / "Zelmiranth");
    EXPECT_EQ(FolderModeOf(*got), 0700);
    EXPECT_EQ(FolderModeOf(base), 0700);
  }
}

TEST_F(AppDirTest, TightensAnExistingWideFolder) {
  for (const AppKind& kind : kAppKinds) {
    SCOPED_TRACE(kind.var);
    const fs::path home = dir_->path() / kind.var;
    const fs::path base = home / (std::string(kind.var) == "XDG_CACHE_HOME" ? ".cache" : ".config");
    fs::create_directories(base / "Zelmiranth");
    ASSERT_EQ(::chmod((base / "Zelmiranth").c_str(), 0755), 0);

    auto got = kind.app_dir(FakeEnv({{"HOME", home}}));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, base / "Zelmiranth");
    EXPECT_EQ(FolderModeOf(*got), 0700);
    EXPECT_EQ(FolderModeOf(base), 0755);  // the user's own folder keeps its mode
  }
}

TEST_F(AppDirTest, RefusesASymlinkedAppFolderAndPassesLookupErrors) {
  const fs::path elsewhere = dir_->path() / "elsewhere";
  fs::create_directory(elsewhere);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
  fs::create_directory(dir_->path() / "cfg");
  fs::create_directory_symlink(elsewhere, dir_->path() / "cfg" / "Zelmiranth");

  auto got = AppConfigDir(FakeEnv({{"XDG_CONFIG_HOME", dir_->path() / "cfg"}}));
  ASSERT_FALSE(got.has_value());
  ASSERT_NE(As<SysError>(got.error()), nullptr);
  EXPECT_EQ(As<SysError>(got.error())->code, ELOOP);
  EXPECT_EQ(FolderModeOf(elsewhere), 0755);

  ExpectResult(AppCacheDir(FakeEnv({})),
               Want::Err("neither $XDG_CACHE_HOME nor $HOME are defined"));
  ExpectResult(AppConfigDir(FakeEnv({{"XDG_CONFIG_HOME", "rel"}})),
               Want::Err("path in $XDG_CONFIG_HOME is relative"));
}

TEST(UserDirsTest, ParsesDownloadEntry) {
  const fs::path home = "/home/u";
  const struct {
    const char* name;
    std::string_view text;
    std::optional<fs::path> want;
  } kCases[] = {
      {"home relative", "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", "/home/u/Dl"},
      {"absolute", "XDG_DOWNLOAD_DIR=\"/data/in\"", "/data/in"},
      {"home itself", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/home/u"},
      {"trailing slash", "XDG_DOWNLOAD_DIR=\"$HOME/Dl/\"\n", "/home/u/Dl"},
      {"spaces and escapes", "  XDG_DOWNLOAD_DIR = \"$HOME/My \\\"Files\\\"\"\n",
       "/home/u/My \"Files\""},
      {"among others",
       "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n",
       "/home/u/Telechargements"},
      {"last wins", "XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", "/home/u/b"},
      {"bad line keeps earlier", "XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"b\"\n",
       "/home/u/a"},
      {"commented out", "# XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", std::nullopt},
      {"relative value", "XDG_DOWNLOAD_DIR=\"Dl\"\n", std::nullopt},
      {"other variable", "XDG_DOWNLOAD_DIRS=\"$HOME/Dl\"\n", std::nullopt},
      {"home prefix only", "XDG_DOWNLOAD_DIR=\"$HOMEDIR/Dl\"\n", std::nullopt},
      {"unquoted", "XDG_DOWNLOAD_DIR=$HOME/Dl\n", std::nullopt},
      {"unterminated", "XDG_DOWNLOAD_DIR=\"$HOME/Dl\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseUserDirsDownload(c.text, home), c.want);
  }
  EXPECT_EQ(ParseUserDirsDownload("XDG_DOWNLOAD_DIR=\"$HOME/Dl\"", fs::path()), std::nullopt);
  EXPECT_EQ(ParseUserDirsDownload("XDG_DOWNLOAD_DIR=\"/abs\"", fs::path()), fs::path("/abs"));
}

TEST_F(AppDirTest, DownloadsFolderFollowsUserDirs) {
  const fs::path config = dir_->path() / "config";
  fs::create_directory(config);
  {
    auto written =
        CreateNew(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n", 0644);
    ASSERT_TRUE(written.has_value()) << written.error().Text();
  }
  const fs::path empty_config = dir_->path() / "empty";
  fs::create_directory(empty_config);

  const struct {
    const char* name;
    Vars env;
    Want want;
  } kCases[] = {
      {"variable wins",
       {{"XDG_DOWNLOAD_DIR", "/dl"}, {"XDG_CONFIG_HOME", config}, {"HOME", "/h"}},
       Want::Path("/dl")},
      {"relative variable ignored",
       {{"XDG_DOWNLOAD_DIR", "dl"}, {"XDG_CONFIG_HOME", config}, {"HOME", "/h"}},
       Want::Path("/h/Incoming")},
      {"user-dirs entry", {{"XDG_CONFIG_HOME", config}, {"HOME", "/h"}}, Want::Path("/h/Incoming")},
      {"no user-dirs file",
       {{"XDG_CONFIG_HOME", empty_config}, {"HOME", "/h"}},
       Want::Path("/h/Downloads")},
      {"config folder unusable",
       {{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}},
       Want::Path("/h/Downloads")},
      {"entry needs missing home",
       {{"XDG_CONFIG_HOME", config}},
       Want::Err("$HOME is not defined")},
      {"nothing", {}, Want::Err("$HOME is not defined")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectResult(UserDownloadsDir(FakeEnv(c.env)), c.want);
  }
}

TEST_F(AppDirTest, DownloadsIgnoresAFifoInPlaceOfUserDirs) {
  const fs::path config = dir_->path() / "config";
  fs::create_directory(config);
  ASSERT_EQ(::mkfifo((config / "user-dirs.dirs").c_str(), 0600), 0);
  // Opening a FIFO without a writer would block forever without O_NONBLOCK.
  ExpectResult(UserDownloadsDir(FakeEnv({{"XDG_CONFIG_HOME", config}, {"HOME", "/h"}})),
               Want::Path("/h/Downloads"));
}

}  // namespace
}  // namespace qv
