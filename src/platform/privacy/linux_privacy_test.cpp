// The Linux privacy shell: link checks and the opener's argument list, the
// absent settings panes, and a relaunch that waits for the old process.
#include "platform/privacy/linux_privacy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/scoped_temp_dir.h"
#include "testing/child_process.h"
#include "testing/text_files.h"
#include "testing/wait_until.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

class LinuxPrivacyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = ScopedTempDir::Create(fs::temp_directory_path());
    ASSERT_TRUE(dir) << dir.error().Text();
    dir_.emplace(std::move(*dir));
  }

  // A script that appends its arguments, one a line, to `record` and exits
  // with `status`.
  fs::path Script(const std::string& name, const fs::path& record, int status) {
    const fs::path path = dir_->path() / name;
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '"
                        << record.string() << "'\nexit " << status << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  std::optional<ScopedTempDir> dir_;
};

TEST(CheckOpenableURLTest, AcceptsOnlyWebAddresses) {
  const struct {
    std::string link;
    int want;
  } kCases[] = {
      {"https://example.com/a?b=c", kOpenURLOk},
      {"http://127.0.0.1:8080/", kOpenURLOk},
      {"HTTPS://EXAMPLE.COM/", kOpenURLOk},
      {"", kOpenURLNotText},
      {"https://example.com/\xff", kOpenURLNotText},
      {"https://example.com/\xe2\x82", kOpenURLNotText},
      {"https://exa mple.com/", kOpenURLNotURL},
      {"https://example.com/\n", kOpenURLNotURL},
      {"https:example.com", kOpenURLNotURL},
      {"https:///path", kOpenURLNotURL},
      {"mailto:a@example.com", kOpenURLBadScheme},
      {"file:///etc/passwd", kOpenURLBadScheme},
      {"javascript:alert(1)", kOpenURLBadScheme},
      {"example.com", kOpenURLBadScheme},
      {"-https://x", kOpenURLBadScheme},
      {"://example.com", kOpenURLBadScheme},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(CheckOpenableURL(c.link), c.want);
  }
}

TEST_F(LinuxPrivacyTest, OpensLinksWithAnArgumentList) {
  const fs::path record = dir_->path() / "args";
  const fs::path ok = Script("opener", record, 0);
  const std::string link = "https://example.com/a b'$(touch x)";
  // The blank makes this one unparseable; a link with shell syntax but no
  // blank must reach the opener as one argument.
  EXPECT_EQ(OpenURLWith(ok.string(), link).error().Text(), "macos: open URL failed (2)");
  ASSERT_TRUE(OpenURLWith(ok.string(), "https://example.com/a;$(touch%20x)'\""));
  EXPECT_EQ(test::ReadText(record), "open\nhttps://example.com/a;$(touch%20x)'\"\n");
  EXPECT_FALSE(fs::exists(dir_->path() / "x"));

  auto refused = OpenURLWith(Script("refuser", record, 3).string(), "https://example.com/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "macos: open URL failed (4)");
  auto missing = OpenURLWith((dir_->path() / "absent").string(), "https://example.com/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "macos: open URL failed (4)");

  fs::remove(record);
  auto mail = OpenURLWith(ok.string(), "mailto:a@example.com");
  ASSERT_FALSE(mail);
  EXPECT_EQ(mail.error().Text(), "macos: open URL failed (3)");
  EXPECT_FALSE(fs::exists(record));  // nothing was started
}

TEST(LinuxPrivacyShellTest, RequestsSucceedAndPanesAreAbsent) {
  auto permissions = std::make_shared<ScriptedPermissions>();
  permissions->Set({.screen_capture = true, .accessibility = false});
  auto shell = NewLinuxPrivacy(permissions);
  EXPECT_EQ(shell->Permissions(), (PermissionState{.screen_capture = true}));
  EXPECT_FALSE(shell->Translocated());
  EXPECT_TRUE(shell->RequestPermission("screen"));
  EXPECT_TRUE(shell->RequestPermission("accessibility"));
  auto capital = shell->RequestPermission("Screen");
  ASSERT_FALSE(capital);
  EXPECT_EQ(capital.error().Text(), "unknown privacy permission \"Screen\"");
  for (const std::string kind : {"screen", "accessibility", "files", "x"}) {
    auto pane = shell->OpenSettings(kind);
    ASSERT_FALSE(pane);
    EXPECT_EQ(pane.error().Text(),
              "could not open the macOS privacy settings pane \"" + kind + "\"");
  }
}

TEST(LinuxPrivacyShellTest, PressesFollowTheGrantsAndThePromptStore) {
  auto permissions = std::make_shared<ScriptedPermissions>();
  permissions->Set({.screen_capture = false, .accessibility = true});
  auto shell = NewLinuxPrivacy(permissions);
  MemoryPromptStore store;
  EXPECT_TRUE(Is(OpenPermissionPane(*shell, &store, "camera").error(), ErrUnknownPermissionKind()));
  EXPECT_EQ(permissions->reads(), 0);  // refused before reading anything
  auto first = OpenPermissionPane(*shell, &store, "screen");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(*first);
  EXPECT_TRUE(store.Prompted("screen"));
  // The pane does not exist here: its error reaches the window.
  EXPECT_FALSE(OpenPermissionPane(*shell, &store, "screen"));
  auto granted = OpenPermissionPane(*shell, &store, "accessibility");
  ASSERT_TRUE(granted);
  EXPECT_FALSE(store.Prompted("accessibility"));
  permissions->Set({.accessibility = true, .relaunch_needed = true});
  auto relaunch = OpenPermissionPane(*shell, &store, "screen");
  ASSERT_TRUE(relaunch);
  EXPECT_FALSE(*relaunch);
}

TEST(RelaunchPlanTest, KeepsTheArgumentsButNotTheLoginStart) {
  using namespace std::string_literals;
  const auto plan = RelaunchPlanFor("/opt/z/host", "argv0\0--autostart\0--x=1\0\0last"s, 42);
  EXPECT_EQ(plan.executable, "/opt/z/host");
  EXPECT_EQ(plan.args, (std::vector<std::string>{"--x=1", "", "last"}));
  EXPECT_EQ(plan.wait_for, 42);
  EXPECT_TRUE(RelaunchPlanFor("/a", "argv0\0"s, 1).args.empty());

  auto current = CurrentRelaunchPlan();
  ASSERT_TRUE(current) << current.error().Text();
  EXPECT_EQ(current->executable, fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(current->wait_for, getpid());
}

TEST_F(LinuxPrivacyTest, RelaunchWaitsForTheOldProcess) {
  test::ChildOptions sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"30"};
  auto old = test::ChildProcess::Start(sleeper);
  ASSERT_TRUE(old) << old.error().Text();
  const fs::path record = dir_->path() / "relaunched";
  RelaunchPlan plan;
  plan.executable = Script("host", record, 0).string();
  plan.args = {"--flag", "two words"};
  plan.wait_for = (*old)->pid();
  ASSERT_TRUE(StartRelaunch(plan));
  // The waiter checks every 0.1 s whether the old process lives; it does.
  EXPECT_FALSE(fs::exists(record));
  (*old)->Stop();
  ASSERT_TRUE(test::WaitUntil([&] { return test::ReadText(record) == "--flag\ntwo words\n"; }))
      << test::ReadText(record);
}

}  // namespace
}  // namespace qv::platform
