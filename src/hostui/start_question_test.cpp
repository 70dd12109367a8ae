#include "hostui/start_question.h"

#include <gtest/gtest.h>

#include "hostui/desktopinstall/ops.h"

namespace qv::hostui {
namespace {

TEST(StartQuestionTest, TextsByKind) {
  const struct {
    const char* kind;
    std::optional<std::string> title;
    std::string line, action;
    bool shield;
  } kCases[] = {
      {"install", "Install Zelmiranth on this computer?",
       "Without installation, some features do not work.", "Install", true},
      {"update", "Update Zelmiranth on this computer to this version?", "", "Update", true},
      {"open", "Zelmiranth is already installed on this computer.", "", "Open Zelmiranth", false},
      {"remove", std::nullopt, "", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kind);
    const auto q = BuildStartQuestion("en", c.kind, true);
    ASSERT_EQ(q.has_value(), c.title.has_value());
    if (!q) continue;
    EXPECT_EQ(q->title, *c.title);
    EXPECT_EQ(q->line, c.line);
    EXPECT_EQ(q->action_label, c.action);
    EXPECT_EQ(q->shield, c.shield);
    EXPECT_EQ(q->not_now, "Not now");
    EXPECT_TRUE(q->busy);
  }
}

TEST(StartQuestionTest, ThisPlatformNeverAsksAndRefusesEveryInstalledModeStep) {
  StartGate gate;
  gate.SetAskAtStart(true, /*runs_installed=*/false, /*install_disabled=*/true, true);
  EXPECT_FALSE(gate.Hold(/*install_disabled=*/true, true));
  EXPECT_EQ(gate.View("en"), std::nullopt);
  std::string kind;
  EXPECT_EQ(gate.Respond(true, &kind), StartGate::Answer::kNothing);

  const desktopinstall::State portable;  // not installed
  EXPECT_EQ(StartKind(portable, false), "install");
  desktopinstall::State installed;
  installed.installed = true;
  EXPECT_EQ(StartKind(installed, true), "update");
  EXPECT_EQ(StartKind(installed, false), "open");
  installed.running_installed = true;
  EXPECT_EQ(StartKind(installed, true), "");

  const struct {
    const char* name;
    Result<desktopinstall::Result> got;
    std::string text;
  } kOps[] = {
      {"install", desktopinstall::Install(), "installed mode is only supported on Windows"},
      {"uninstall", desktopinstall::Uninstall(), "installed mode is only supported on Windows"},
      {"launch", desktopinstall::LaunchInstalled(), "installed mode is only supported on Windows"},
      {"upgrade", desktopinstall::Upgrade(), "installed-mode upgrade is only supported on Windows"},
  };
  for (const auto& op : kOps) {
    SCOPED_TRACE(op.name);
    ASSERT_FALSE(op.got.has_value());
    EXPECT_EQ(op.got.error().Text(), op.text);
    EXPECT_EQ(InstallFailureKey(op.got.error()), "host.install.failed");
  }
  EXPECT_EQ(InstallFailureKey(desktopinstall::ErrElevationCancelled()),
            "host.install.adminRequired");
  EXPECT_EQ(InstallFailureKey(desktopinstall::ErrExistingInstallation()),
            "host.install.refusedExisting");
  EXPECT_FALSE(desktopinstall::RunsFromInstallRoot());
  EXPECT_FALSE(desktopinstall::CanLaunchInstalled());
}

TEST(StartQuestionTest, AHeldStartIsAnsweredOnce) {
  StartGate gate;
  gate.SetAskAtStart(true, false, /*install_disabled=*/false, true);
  ASSERT_TRUE(gate.Hold(false, true));
  std::string kind;
  // "Not now" before the kind is known: no question follows.
  EXPECT_EQ(gate.Respond(false, &kind), StartGate::Answer::kNothing);
  EXPECT_FALSE(gate.Decided("install"));
  EXPECT_EQ(gate.View("en"), std::nullopt);

  StartGate second;
  second.SetAskAtStart(true, false, false, true);
  ASSERT_TRUE(second.Hold(false, true));
  ASSERT_TRUE(second.Decided("install"));
  ASSERT_TRUE(second.View("en").has_value());
  EXPECT_EQ(second.Respond(true, &kind), StartGate::Answer::kRun);
  EXPECT_EQ(kind, "install");
  EXPECT_TRUE(second.View("en")->busy);
  EXPECT_EQ(second.Respond(true, &kind), StartGate::Answer::kNothing);  // busy
  EXPECT_TRUE(second.Release());
  EXPECT_FALSE(second.Release());
}

}  // namespace
}  // namespace qv::hostui
