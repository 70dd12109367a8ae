// The permission decision and the stores that keep the system prompt to one
// showing per kind.
#include "platform/privacy/prompts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/scoped_temp_dir.h"
#include "platform/privacy/fake_privacy.h"
#include "testing/text_files.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class PromptFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = ScopedTempDir::Create(fs::temp_directory_path());
    ASSERT_TRUE(dir) << dir.error().Text();
    dir_.emplace(std::move(*dir));
    path_ = PromptFilePath(dir_->path());
  }

  std::optional<ScopedTempDir> dir_;
  fs::path path_;
};

TEST(OpenPermissionPaneWithTest, ChoosesPromptPaneOrNothing) {
  const struct {
    const char* name;
    std::string kind;
    PromptGrants grants;
    bool relaunch;
    bool prompted_before;
    bool want_opened;
    std::vector<std::string> want_calls;
    bool want_prompted_after;
  } kCases[] = {
      {"screen first press", "screen", {}, false, false, false, {"request screen"}, true},
      {"screen after prompt", "screen", {}, false, true, true, {"settings screen"}, true},
      {"screen granted", "screen", {.screen_recording = true}, false, false, false, {}, false},
      {"screen relaunch flag", "screen", {}, true, false, false, {}, false},
      {"screen needs relaunch",
       "screen",
       {.screen_recording_needs_relaunch = true},
       false,
       true,
       false,
       {},
       true},
      {"screen relaunch suggested",
       "screen",
       {.screen_recording_relaunch_suggested = true},
       false,
       false,
       false,
       {},
       false},
      {"accessibility first press",
       "accessibility",
       {},
       false,
       false,
       false,
       {"request accessibility"},
       true},
      {"accessibility after prompt",
       "accessibility",
       {},
       false,
       true,
       true,
       {"settings accessibility"},
       true},
      {"accessibility granted, never prompted",
       "accessibility",
       {.accessibility = true},
       false,
       false,
       false,
       {},
       false},
      {"accessibility ignores a pending screen relaunch",
       "accessibility",
       {},
       true,
       false,
       false,
       {"request accessibility"},
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingPrivacy backend;
    MemoryPromptStore store;
    if (c.prompted_before) {
      ASSERT_TRUE(store.MarkPrompted(c.kind));
    }
    auto got = OpenPermissionPaneWith(backend, &store, c.kind, c.relaunch, c.grants);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want_opened);
    EXPECT_EQ(backend.calls(), c.want_calls);
    EXPECT_EQ(store.Prompted(c.kind), c.want_prompted_after);
  }
}

TEST(OpenPermissionPaneWithTest, BackendErrorsReachTheCaller) {
  RecordingPrivacy backend;
  backend.FailRequests(Error::New("prompt refused"));
  backend.FailSettings(Error::New("pane refused"));
  MemoryPromptStore store;
  auto first = OpenPermissionPaneWith(backend, &store, "screen", false, {});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "prompt refused");
  // The failed prompt still counts as shown: the next press opens the pane.
  auto second = OpenPermissionPaneWith(backend, &store, "screen", false, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "pane refused");
  EXPECT_EQ(backend.calls(), (std::vector<std::string>{"request screen", "settings screen"}));
}

TEST(OpenPermissionPaneWithTest, WithoutStoreAlwaysRequests) {
  RecordingPrivacy backend;
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(OpenPermissionPaneWith(backend, nullptr, "screen", false, {}));
  EXPECT_EQ(backend.calls(), (std::vector<std::string>{"request screen", "request screen"}));
}

TEST_F(PromptFileTest, UnknownKindsTouchNothing) {
  for (const std::string kind : {"", "Screen", "files", "microphone"}) {
    SCOPED_TRACE(kind);
    RecordingPrivacy backend;
    FilePromptStore store(path_);
    auto got = OpenPermissionPaneWith(backend, &store, kind, false, {});
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrUnknownPermissionKind()));
    EXPECT_EQ(got.error().Text(), "unknown privacy permission kind");
    EXPECT_TRUE(backend.calls().empty());
    EXPECT_FALSE(fs::exists(path_));
  }
}

TEST_F(PromptFileTest, FirstScreenPressPromptsAndTheSecondOpensThePane) {
  RecordingPrivacy backend;
  FilePromptStore store(path_);
  auto first = OpenPermissionPaneWith(backend, &store, "screen", false, {});
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(*first);
  EXPECT_EQ(test::ReadText(path_), R"({"prompted":{"screen":true}})");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto second = OpenPermissionPaneWith(backend, &store, "screen", false, {});
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_TRUE(*second);
  EXPECT_EQ(backend.calls(), (std::vector<std::string>{"request screen", "settings screen"}));

  // A later process reads what this one wrote, and adds to it.
  FilePromptStore later(path_);
  EXPECT_TRUE(later.Prompted("screen"));
  EXPECT_FALSE(later.Prompted("accessibility"));
  ASSERT_TRUE(later.MarkPrompted("accessibility"));
  EXPECT_EQ(test::ReadText(path_), R"({"prompted":{"accessibility":true,"screen":true}})");
}

TEST_F(PromptFileTest, ReadsTheFileOnceAndFailsSafeOnDamage) {
  const struct {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool screen;
    bool accessibility;
    bool damaged;  // MarkPrompted must leave the file as it is
  } kCases[] = {
      {"no file", std::nullopt, false, false, false},
      {"empty object", "{}", false, false, false},
      {"null map", R"({"prompted":null})", false, false, false},
      {"screen true", R"({"prompted":{"screen":true}})", true, false, false},
      {"screen false", R"({"prompted":{"screen":false}})", false, false, false},
      {"unknown keys", R"({"prompted":{"accessibility":true},"v":2})", false, true, false},
      {"truncated", R"({"prompted":{"scr)", true, true, true},
      {"not an object", "[]", true, true, true},
      {"map of strings", R"({"prompted":{"screen":"yes"}})", true, true, true},
      {"map not an object", R"({"prompted":true})", true, true, true},
      {"empty file", "", true, true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path_.parent_path());
    if (c.content) WriteFile(path_, *c.content);
    FilePromptStore store(path_);
    EXPECT_EQ(store.Prompted("screen"), c.screen);
    EXPECT_EQ(store.Prompted("accessibility"), c.accessibility);
    ASSERT_TRUE(store.MarkPrompted("screen"));
    EXPECT_TRUE(store.Prompted("screen"));
    if (c.damaged) {
      EXPECT_EQ(test::ReadText(path_), *c.content);
    } else {
      EXPECT_TRUE(FilePromptStore(path_).Prompted("screen"));
    }
  }
}

TEST_F(PromptFileTest, UnreadableFileOpensBothPanesAndStaysAsItWas) {
  fs::create_directories(path_);  // a folder where the file should be
  RecordingPrivacy backend;
  FilePromptStore store(path_);
  for (const std::string kind : {"screen", "accessibility"}) {
    auto got = OpenPermissionPaneWith(backend, &store, kind, false, {});
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(*got);
  }
  EXPECT_EQ(backend.calls(),
            (std::vector<std::string>{"settings screen", "settings accessibility"}));
  EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(PromptFileTest, WriteFailureIsReportedButRemembered) {
  // The program's folder is a symlink: the file reads as missing, but the
  // folder is refused for writing.
  const fs::path elsewhere = path_.parent_path().parent_path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, path_.parent_path());
  RecordingPrivacy backend;
  FilePromptStore store(path_);
  auto marked = store.MarkPrompted("accessibility");
  EXPECT_FALSE(marked);
  EXPECT_TRUE(store.Prompted("accessibility"));
  // The decision ignores the store's error: the prompt is still shown.
  auto got = OpenPermissionPaneWith(backend, &store, "screen", false, {});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(backend.calls(), std::vector<std::string>{"request screen"});
  EXPECT_TRUE(store.Prompted("screen"));
}

}  // namespace
}  // namespace qv::platform
