#include "desktop/screen/catalogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "desktop/screen/test_util.h"
#include "foundation/i18n/i18n.h"

namespace qv::desktop {
namespace {

using testing::FindBlock;
using testing::FindElement;

TEST(ScreenEnvTest, HasAnswersEachFeatureFromItsOwnSwitch) {
  const struct {
    const char* feature;
    ScreenEnv env;
  } kCases[] = {
      {"fraud", {.fraud = true}},
      {"account", {.account = true}},
      {"consent", {.caps = {.access = {}, .consent_in_window = true}}},
      {"install", {.install = true}},
      {"permanent", {.caps = {.access = {.temporary = false, .binding = true}}}},
      {"temporary", {.caps = {.access = {.temporary = true, .binding = false}}}},
      {"permissions", {.permissions = true}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.feature);
    EXPECT_TRUE(c.env.Has(c.feature));
    EXPECT_FALSE(ScreenEnv{}.Has(c.feature));
    // No other switch answers for this feature.
    for (const auto& other : kCases) {
      if (std::string_view(other.feature) != c.feature) {
        EXPECT_FALSE(other.env.Has(c.feature));
      }
    }
  }
  ScreenEnv all{.platform = "linux",
                .caps = {.access = {.temporary = true, .binding = true}, .consent_in_window = true},
                .install = true,
                .account = true,
                .fraud = true,
                .permissions = true};
  EXPECT_FALSE(all.Has("company"));
  EXPECT_FALSE(all.Has(""));
}

TEST(ScreenStateTest, Available) {
  ScreenState st;
  EXPECT_TRUE(st.Available(ScreenEnv{}));
  st.needs = {"account", "fraud"};
  EXPECT_FALSE(st.Available(ScreenEnv{.account = true}));
  EXPECT_TRUE(st.Available(ScreenEnv{.account = true, .fraud = true}));
}

TEST(ScreenStateTest, SeededAccountAndLoginItem) {
  const ScreenEnv with_account{.platform = "linux", .account = true};
  const ScreenEnv without{.platform = "darwin"};
  ScreenState st;

  // Unlinked, no account linking: no row at all.
  EXPECT_FALSE(st.SeededAccount("en", without).has_value());
  EXPECT_FALSE(st.SeededAutostart("en", without).has_value());
  auto enroll = st.SeededAccount("en", with_account);
  ASSERT_TRUE(enroll.has_value());
  EXPECT_EQ(enroll->line, "Account: not linked");
  EXPECT_EQ(enroll->action, "enroll");
  EXPECT_TRUE(enroll->action_enabled);

  st.seed.linked = true;
  st.seed.account = "Example Family";
  st.status.active = true;
  auto linked = st.SeededAccount("en", without);
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(linked->line, "Owner: Example Family");
  EXPECT_EQ(linked->action, "unenroll");
  EXPECT_FALSE(linked->action_enabled);  // not during a session
  auto mac = st.SeededAutostart("en", without);
  ASSERT_TRUE(mac.has_value());
  EXPECT_TRUE(mac->visible && mac->checked && mac->enabled);
  EXPECT_EQ(mac->label, "Start when I sign in to macOS");

  // The label names the platform's own sign-in, as the live row does.
  const struct {
    const char* platform;
    const char* label;
  } kLabels[] = {{"darwin", "Start when I sign in to macOS"},
                 {"linux", "Start when I sign in to this computer"},
                 {"windows", "Start when I sign in to Windows"}};
  for (const auto& c : kLabels) {
    const auto row = st.SeededAutostart("en", ScreenEnv{.platform = c.platform});
    ASSERT_TRUE(row.has_value()) << c.platform;
    EXPECT_EQ(row->label, c.label) << c.platform;
  }
  EXPECT_EQ(st.SeededAutostart("de", BuildEnv())->label,
            i18n::T("de", "host.account.autostartLinux"));

  // A ready view is taken as it is, linked or not.
  st.seed.account_view = AccountView{.visible = true, .line = "Seeded"};
  EXPECT_EQ(st.SeededAccount("en", with_account)->line, "Seeded");
  st.seed.linked = false;
  EXPECT_EQ(st.SeededAccount("en", without)->line, "Seeded");
}

TEST(ScreenStateTest, InputRespectsTheEnvironment) {
  ScreenState st;
  st.status.connected = true;
  st.status.session_code = "K7QM4XWP2D";
  st.status.local_permissions = {.supported = true,
                                 .screen_recording = false,
                                 .accessibility = false,
                                 .screen_recording_needs_relaunch = false,
                                 .screen_recording_relaunch_suggested = false,
                                 .unstable_location = false};
  st.seed.install = desktopinstall::State{};

  ScreenEnv env = BuildEnv();
  env.permissions = false;
  ScreenInput in = st.Input("en", PreviewNow(), env);
  EXPECT_FALSE(in.view.permissions.show);
  EXPECT_FALSE(in.chrome.show_main_install);
  EXPECT_FALSE(in.chrome.show_install_action);
  EXPECT_EQ(FindBlock(BuildScreen(in), "permissions"), nullptr);

  env.permissions = true;
  env.install = true;
  in = st.Input("en", PreviewNow(), env);
  EXPECT_TRUE(in.view.permissions.show);
  EXPECT_TRUE(in.chrome.show_main_install);
  EXPECT_NE(FindBlock(BuildScreen(in), "permissions"), nullptr);
}

TEST(ScreenStateTest, StartQuestionKinds) {
  const struct {
    const char* kind;
    bool present;
    bool shield;
  } kCases[] = {{"install", true, true},
                {"update", true, true},
                {"open", true, false},
                {"uninstall", false, false},
                {"", false, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kind);
    ScreenState st;
    st.seed.start_question = c.kind;
    st.seed.start_busy = true;
    const ScreenInput in = st.Input("en", PreviewNow(), BuildEnv());
    ASSERT_EQ(in.start.has_value(), c.present);
    if (!c.present) continue;
    EXPECT_EQ(in.start->shield, c.shield);
    EXPECT_TRUE(in.start->busy);
    EXPECT_EQ(in.start->not_now, "Not now");
    EXPECT_FALSE(in.start->title.starts_with("host."));
  }
}

// The catalogue is the fixture of the page's tests: unique names, each state
// available where its needs are offered, and together they reach every
// block of the screen.
TEST(PreviewCatalogueTest, NamesAreUniqueAndEveryBlockIsReached) {
  std::set<std::string> names;
  std::set<std::string> blocks;
  std::set<std::string> elements;
  for (const ScreenState& st : PreviewStates()) {
    EXPECT_TRUE(names.insert(st.name).second) << st.name;
    EXPECT_TRUE(st.Available(EnvFor(st))) << st.name;
    const Screen s = BuildScreen(st.Input("en", PreviewNow(), EnvFor(st)));
    for (const auto* section : {&s.top, &s.middle}) {
      for (const ScreenBlock& b : *section) blocks.insert(b.id);
    }
    for (const ScreenElement& e : s.Elements()) elements.insert(e.id);
  }
  for (const char* id :
       {"start", "update", "advance", "consent", "permissions", "code", "pending", "session",
        "ended", "connecting", "permanent", "access", "helper", "account", "notices", "more"}) {
    EXPECT_TRUE(blocks.contains(id)) << id;
  }
  for (const char* id : {"session.send", "session.openFolder", "session.audioOff",
                         "session.countdown", "notice.fraudReceipt", "notice.receipt",
                         "account.cancelLink", "account.yes", "more.autostart", "more.unlink",
                         "permanent.open", "permanent.installAction", "code.option"}) {
    EXPECT_TRUE(elements.contains(id)) << id;
  }
}

TEST(PreviewCatalogueTest, ConsentStatesCarryASampleRequest) {
  for (const ScreenState& st : PreviewStates()) {
    const PayloadInput in = PreviewPayloadInput(st, "en");
    EXPECT_EQ(in.consent.has_value(), st.consent) << st.name;
    EXPECT_EQ(in.screen.consent, st.consent) << st.name;
  }
}

}  // namespace
}  // namespace qv::desktop
