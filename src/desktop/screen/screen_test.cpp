#include "desktop/screen/screen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "core/json.h"
#include "desktop/screen/catalogue.h"
#include "desktop/screen/test_util.h"

namespace qv::desktop {
namespace {

using testing::BlockIds;
using testing::ElementIds;
using ::testing::ElementsAre;
using testing::FindBlock;
using testing::FindElement;
using ::testing::IsEmpty;

// A code card as the controller shows it while waiting for a technician.
ScreenInput CodeInput() {
  ScreenInput in;
  in.lang = "en";
  in.view.card = uistate::Card::kCode;
  in.view.title = "Connection code";
  in.view.code = "K7QM4 XWP2D";
  in.view.show_copy = true;
  in.view.status_text = "Waiting for a technician";
  in.chrome.toggle_label = "Show details";
  in.chrome.version_line = "Version 1";
  in.caps.consent_in_window = true;
  return in;
}

TEST(BuildScreenTest, CodeCardWithNothingElse) {
  const Screen s = BuildScreen(CodeInput());
  EXPECT_EQ(s.header, "full");
  EXPECT_EQ(s.subtitle, "Remote support");
  EXPECT_EQ(s.close, "quit");
  EXPECT_THAT(BlockIds(s.top), ElementsAre("code"));
  EXPECT_THAT(s.middle, IsEmpty());
  EXPECT_THAT(ElementIds(s.footer), ElementsAre("footer.status", "footer.more"));

  // Empty sections are lists, never null, and the footer link sits at the end.
  const json::Value j = ScreenJson(s);
  EXPECT_TRUE(j["middle"].is_array());
  EXPECT_EQ(
      json::Write(j["footer"][1]),
      R"({"id":"footer.more","kind":"link","text":"Show details","action":"toggle_details","row":"footer","end":true})");
}

TEST(BuildScreenTest, HeaderAndPlaceholderFollowTheCardAndTheConsent) {
  const struct {
    const char* name;
    uistate::Card card;
    bool consent;
    bool details;
    bool permission_card;
    const char* header;
    const char* top;
  } kCases[] = {
      {"code", uistate::Card::kCode, false, false, false, "full", "code"},
      {"pending", uistate::Card::kPending, false, false, false, "compact", "pending"},
      {"active", uistate::Card::kActive, false, false, false, "compact", "session"},
      {"recovery", uistate::Card::kRecovery, false, false, false, "compact", "session"},
      {"ended", uistate::Card::kEnded, false, false, false, "full", "ended"},
      {"error", uistate::Card::kError, false, false, false, "full", "ended"},
      {"details expanded", uistate::Card::kCode, false, true, false, "compact", "code"},
      {"consent on a code card", uistate::Card::kCode, true, false, false, "compact", "consent"},
      {"consent beats permissions", uistate::Card::kCode, true, false, true, "compact", "consent"},
      {"permission card", uistate::Card::kCode, false, false, true, "full", "permissions"},
      {"unknown card number", static_cast<uistate::Card>(9), false, false, false, "full",
       "connecting"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScreenInput in = CodeInput();
    in.view.card = c.card;
    in.view.title = "T";
    in.view.hint = "H";
    in.view.show_end = true;
    in.view.end_label = "End";
    in.consent = c.consent;
    in.chrome.details_expanded = c.details;
    in.view.permissions.show = c.permission_card;
    const Screen s = BuildScreen(in);
    EXPECT_EQ(s.header, c.header);
    EXPECT_EQ(s.subtitle.empty(), std::string(c.header) == "compact");
    ASSERT_EQ(s.top.size(), 1u);
    EXPECT_EQ(s.top[0].id, c.top);
    const json::Value block = ScreenJson(s)["top"][0];
    // The placeholders carry no elements at all.
    EXPECT_EQ(block.contains("elements"),
              std::string(c.top) != "consent" && std::string(c.top) != "permissions");
  }
}

TEST(BuildScreenTest, ConsentDecidedShowsThePendingCard) {
  ScreenInput in = CodeInput();
  in.view.card = uistate::Card::kPending;
  in.view.title = "Incoming request";
  EXPECT_THAT(BlockIds(BuildScreen(in).top), ElementsAre("pending"));
  // Consent requests outside the window leave the card in place.
  in.consent = true;
  in.caps.consent_in_window = false;
  EXPECT_THAT(BlockIds(BuildScreen(in).top), ElementsAre("pending"));
  // A pending card with nothing to say is dropped.
  in.view.title.clear();
  EXPECT_THAT(BuildScreen(in).top, IsEmpty());
}

TEST(BuildScreenTest, StartQuestionStandsAlone) {
  ScreenInput in = CodeInput();
  in.consent = true;
  in.chrome.show_banner = true;
  in.chrome.banner_text = "Update";
  in.account.visible = true;
  in.account.line = "Account: not linked";
  in.start = StartQuestion{.kind = "install",
                           .title = "Install?",
                           .line = {},
                           .action_label = "Install",
                           .shield = true,
                           .not_now = "Not now",
                           .busy = true};
  const Screen s = BuildScreen(in);
  EXPECT_EQ(s.header, "full");
  EXPECT_EQ(s.subtitle, "Remote support");
  EXPECT_THAT(BlockIds(s.top), ElementsAre("start"));
  EXPECT_THAT(s.middle, IsEmpty());
  ASSERT_EQ(s.footer.size(), 1u);
  EXPECT_EQ(s.footer[0].text, "Running without installation");
  const auto& start = s.top[0].elements;
  EXPECT_THAT(ElementIds(start), ElementsAre("start.title", "start.action", "start.notNow"));
  EXPECT_TRUE(FindElement(start, "start.action")->shield);
  EXPECT_FALSE(FindElement(start, "start.notNow")->shield);
  EXPECT_TRUE(FindElement(start, "start.action")->disabled);
  EXPECT_TRUE(FindElement(start, "start.notNow")->disabled);
}

TEST(BuildScreenTest, WindowTitleAndCloseRule) {
  ScreenInput in = CodeInput();
  EXPECT_EQ(BuildScreen(in).window_title, "Zelmiranth – Secure remote support");
  in.view.window_title = "Custom <b>";
  in.keep_running_on_close = true;
  const Screen s = BuildScreen(in);
  EXPECT_EQ(s.window_title, "Custom <b>");
  EXPECT_EQ(s.close, "hide");
}

TEST(BuildScreenTest, LanguagesOutsideTheCatalogueShowEnglish) {
  const struct {
    const char* lang;
    const char* subtitle;
  } kCases[] = {{"en", "Remote support"}, {"fr", "Remote support"}, {"", "Remote support"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.lang);
    ScreenInput in = CodeInput();
    in.lang = c.lang;
    EXPECT_EQ(BuildScreen(in).subtitle, c.subtitle);
  }
  ScreenInput de = CodeInput();
  de.lang = "de";
  EXPECT_NE(BuildScreen(de).subtitle, "Remote support");
  EXPECT_FALSE(BuildScreen(de).subtitle.empty());
}

TEST(FooterStatusLineTest, CollapsesWhitespace) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"", ""},
      {"   ", ""},
      {"Connected", "Connected"},
      {"  Waiting\n for \t\t a   technician \r\n", "Waiting for a technician"},
  };
  for (const auto& c : kCases) EXPECT_EQ(FooterStatusLine(c.in), c.want) << c.in;
}

TEST(BuildScreenTest, ElementsListsTopMiddleThenFooterWithoutPlaceholders) {
  ScreenInput in = CodeInput();
  in.consent = true;
  in.view.show_restart = true;
  in.view.restart_text = "Restarting";
  const Screen s = BuildScreen(in);
  EXPECT_THAT(BlockIds(s.top), ElementsAre("consent"));
  EXPECT_THAT(ElementIds(s.Elements()), ElementsAre("notice.restart", "notice.restartCancel",
                                                    "footer.status", "footer.more"));
}

TEST(BuildScreenTest, MiddleOrderAndTheInstallBlock) {
  ScreenInput in = CodeInput();
  in.chrome.show_main_install = true;
  in.chrome.install_label = "Install";
  in.chrome.install_enabled = false;
  in.chrome.details_expanded = true;
  in.account = {.visible = true, .line = "Account: not linked"};
  in.view.show_network_hint = true;
  in.view.network_hint_text = "Blocked";
  in.access.helper = AccessHelperLine{.text = "Helper open", .cancel = {}};
  // Details expanded make the screen compact only in the header, not for the
  // install block.
  Screen s = BuildScreen(in);
  EXPECT_THAT(BlockIds(s.middle), ElementsAre("helper", "install", "account", "notices", "more"));
  const ScreenElement* install = FindElement(FindBlock(s, "install")->elements, "install.action");
  ASSERT_NE(install, nullptr);
  EXPECT_TRUE(install->disabled);
  EXPECT_EQ(install->emphasis, "filled");
  // During a session the install block and the account row give way.
  in.view.card = uistate::Card::kActive;
  s = BuildScreen(in);
  EXPECT_THAT(BlockIds(s.middle), ElementsAre("helper", "notices", "more"));
}

// Every preview state in every language: the screen is well formed, its
// element kinds, styles and actions are the ones the page knows, and the
// layout rules that the page relies on hold.
TEST(BuildScreenTest, EveryPreviewStateIsWellFormed) {
  const std::set<std::string> kinds = {"text",  "button", "link",       "icon", "code",
                                       "check", "split",  "disclosure", "step"};
  const std::set<std::string> styles = {"title",    "body",      "line",  "lineBold",
                                        "small",    "smallBold", "quiet", "note",
                                        "operator", "countdown", "code",  "email"};
  const std::set<std::string> actions = {"copy_code",
                                         "reconnect",
                                         "end_session",
                                         "send_file",
                                         "open_folder",
                                         "audio_off",
                                         "report_fraud",
                                         "cancel_restart",
                                         "clear_reattach",
                                         "dismiss_fraud_receipt",
                                         "arm_preapproval",
                                         "cancel_preapproval",
                                         "dismiss_preapproval",
                                         "upgrade",
                                         "dismiss_update",
                                         "toggle_details",
                                         "install",
                                         "account_action",
                                         "enroll_open",
                                         "copy_link",
                                         "cancel_link",
                                         "account_yes",
                                         "account_no",
                                         "dismiss_owner_change",
                                         "set_autostart",
                                         "start_run",
                                         "start_not_now",
                                         "helper_cancel",
                                         "receipt_dismiss"};
  for (const ScreenState& state : PreviewStates()) {
    for (const char* lang : {"en", "es", "de"}) {
      SCOPED_TRACE(state.name + " " + lang);
      const Screen s = BuildScreen(state.Input(lang, PreviewNow(), EnvFor(state)));
      EXPECT_TRUE(s.header == "full" || s.header == "compact");
      EXPECT_EQ(s.subtitle.empty(), s.header == "compact");
      EXPECT_FALSE(s.window_title.empty());
      EXPECT_TRUE(s.footer.size() == 1 || s.footer.size() == 2);
      for (const auto* section : {&s.top, &s.middle}) {
        for (const ScreenBlock& b : *section) {
          EXPECT_EQ(b.elements.empty(), b.kind == "consent" || b.kind == "permissions") << b.id;
        }
      }
      for (const ScreenElement& e : s.Elements()) {
        SCOPED_TRACE(e.id);
        EXPECT_TRUE(kinds.contains(e.kind)) << e.kind;
        if (!e.style.empty()) {
          EXPECT_TRUE(styles.contains(e.style)) << e.style;
        }
        if (!e.action.empty()) {
          EXPECT_TRUE(actions.contains(e.action) || e.action.starts_with("access:")) << e.action;
        }
        // No text shows a raw catalogue key.
        EXPECT_FALSE(e.text.starts_with("host.")) << e.text;
        EXPECT_EQ(e.kind == "split", !e.menu.empty());
      }
      // Page-facing ids the page finds by name stay unique where it needs them.
      int statuses = 0;
      for (const ScreenElement& e : s.footer) statuses += e.id == "footer.status";
      EXPECT_EQ(statuses, 1);
    }
  }
}

}  // namespace
}  // namespace qv::desktop
