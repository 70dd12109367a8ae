#include "desktop/screen/blocks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/screen/test_util.h"

namespace qv::desktop::blocks {
namespace {

using testing::ElementIds;
using ::testing::ElementsAre;
using testing::FindElement;
using ::testing::IsEmpty;

const ScreenElement& Must(const ScreenBlock& b, std::string_view id) {
  const ScreenElement* e = FindElement(b.elements, id);
  if (e == nullptr) ADD_FAILURE() << "no element " << id << " in " << b.id;
  static const ScreenElement kNone;
  return e ? *e : kNone;
}

TEST(UpdateBlockTest, BusyBannerShowsItsTextOnly) {
  uistate::Chrome c;
  c.show_banner = true;
  c.banner_busy = true;
  EXPECT_THAT(UpdateBlock("en", c).elements, IsEmpty());
  c.banner_text = "Installing the update…";
  EXPECT_THAT(ElementIds(UpdateBlock("en", c).elements), ElementsAre("update.text"));
}

TEST(UpdateBlockTest, DismissFollowsDismissEnabledOnly) {
  const struct {
    bool upgrade_enabled, dismiss_enabled;
  } kCases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const auto& c : kCases) {
    uistate::Chrome chrome;
    chrome.show_banner = true;
    chrome.banner_text = "A new version is ready";
    chrome.upgrade_enabled = c.upgrade_enabled;
    chrome.dismiss_enabled = c.dismiss_enabled;
    const ScreenBlock b = UpdateBlock("en", chrome);
    EXPECT_EQ(Must(b, "update.dismiss").disabled, !c.dismiss_enabled);
    EXPECT_EQ(Must(b, "update.action").disabled, !c.upgrade_enabled);
    EXPECT_EQ(Must(b, "update.dismiss").text, "Not now");
  }
}

TEST(AdvanceBlockTest, SessionBeatsReceipt) {
  uistate::View v;
  EXPECT_THAT(AdvanceBlock(v).elements, IsEmpty());
  v.show_pre_approval_receipt = true;
  v.pre_approval_receipt_title = "While you were away";
  v.pre_approval_receipt_action = "OK";
  EXPECT_THAT(ElementIds(AdvanceBlock(v).elements),
              ElementsAre("advance.title", "advance.dismiss"));
  v.show_pre_approval_session = true;
  v.pre_approval_session_text = "Connected without asking";
  EXPECT_THAT(ElementIds(AdvanceBlock(v).elements), ElementsAre("advance.text"));
}

ScreenInput CodeCard() {
  ScreenInput in;
  in.view.card = uistate::Card::kCode;
  in.view.code = "K7QM4 XWP2D";
  in.view.show_copy = true;
  return in;
}

TEST(CodeBlockTest, CopyButton) {
  const struct {
    const char* name;
    bool show_copy;
    const char* code;
    bool copied;
    bool disabled;
    const char* hint;
  } kCases[] = {
      {"ready", true, "K7QM4", false, false, "Copy code"},
      {"copy hidden", false, "K7QM4", false, true, "Copy code"},
      {"no code", true, "", false, true, "Copy code"},
      {"just copied", true, "K7QM4", true, false, "Copied"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScreenInput in = CodeCard();
    in.view.show_copy = c.show_copy;
    in.view.code = c.code;
    in.copied = c.copied;
    const ScreenBlock b = CodeBlock("en", in);
    const ScreenElement& copy = Must(b, "code.copy");
    EXPECT_EQ(copy.disabled, c.disabled);
    EXPECT_EQ(copy.checked, c.copied);
    EXPECT_EQ(copy.text, "Copy code");
    EXPECT_EQ(copy.hint, c.hint);
  }
}

TEST(CodeBlockTest, TemporaryAccessOptions) {
  ScreenInput in = CodeCard();
  in.access.code = {.action = "cancel_temporary",
                    .action_label = "Cancel",
                    .armed = true,
                    .armed_title = "Armed",
                    .armed_text = "Text",
                    .armed_until = {}};
  ScreenBlock b = CodeBlock("en", in);
  EXPECT_THAT(ElementIds(b.elements), ElementsAre("code.value", "code.copy", "code.armed.title",
                                                  "code.armed.text", "code.option"));
  EXPECT_EQ(Must(b, "code.armed.title").box, "amber");
  EXPECT_EQ(Must(b, "code.option").action, "cancel_preapproval");
  in.access.code.armed_until = "Until 14:00";
  EXPECT_NE(FindElement(CodeBlock("en", in).elements, "code.armed.until"), nullptr);
  in.access.code.action = "arm";
  in.access.code.armed = false;
  b = CodeBlock("en", in);
  EXPECT_THAT(ElementIds(b.elements), ElementsAre("code.value", "code.copy", "code.option"));
  EXPECT_EQ(Must(b, "code.option").action, "arm_preapproval");
}

ScreenInput SessionCard(uistate::Card card) {
  ScreenInput in;
  in.view.card = card;
  in.view.title = "Connected";
  in.view.operator_line = "maria@example.com";
  in.view.countdown = "40 s left";
  in.view.show_send_file = true;
  in.view.show_file = true;
  in.view.file_line = "report.pdf";
  in.view.show_end = true;
  in.view.end_label = "End";
  in.view.show_fraud_report = true;
  in.view.fraud_report_label = "Report";
  return in;
}

TEST(SessionBlockTest, CountdownShowsOnRecoveryOrWithTheNote) {
  EXPECT_NE(FindElement(SessionBlock("en", SessionCard(uistate::Card::kRecovery)).elements,
                        "session.countdown"),
            nullptr);
  ScreenInput active = SessionCard(uistate::Card::kActive);
  EXPECT_EQ(FindElement(SessionBlock("en", active).elements, "session.countdown"), nullptr);
  active.view.show_recovery_note = true;
  EXPECT_NE(FindElement(SessionBlock("en", active).elements, "session.countdown"), nullptr);
}

TEST(SessionBlockTest, FileBusyDisablesSendOnly) {
  ScreenInput in = SessionCard(uistate::Card::kActive);
  in.file_busy = true;
  const ScreenBlock b = SessionBlock("en", in);
  EXPECT_TRUE(Must(b, "session.send").disabled);
  EXPECT_FALSE(Must(b, "session.openFolder").disabled);
  EXPECT_EQ(Must(b, "session.openFolder").row, "session.file");
}

TEST(SessionBlockTest, AudioOffKeepsItsRowWithoutText) {
  ScreenInput in = SessionCard(uistate::Card::kActive);
  in.view.show_audio_off = true;
  in.view.audio_off_label = "Turn off sound";
  const ScreenBlock b = SessionBlock("en", in);
  const auto ids = ElementIds(b.elements);
  const auto audio = std::find(ids.begin(), ids.end(), "session.audio");
  ASSERT_NE(audio, ids.end());
  EXPECT_EQ(*(audio + 1), "session.audioOff");
  EXPECT_TRUE(Must(b, "session.audio").text.empty());
}

TEST(SessionBlockTest, CompanySessionNamesThePersonAndOffersNoReport) {
  ScreenInput in = SessionCard(uistate::Card::kActive);
  in.view.operator_detail = "Maria";
  EXPECT_EQ(Must(SessionBlock("en", in), "session.detail").style, "quiet");
  EXPECT_NE(FindElement(SessionBlock("en", in).elements, "session.report"), nullptr);
  in.access.list_session = "Jon is connected (company access)";
  const ScreenBlock b = SessionBlock("en", in);
  EXPECT_EQ(Must(b, "session.detail").text, "Jon is connected (company access)");
  EXPECT_EQ(Must(b, "session.detail").style, "line");
  EXPECT_EQ(FindElement(b.elements, "session.report"), nullptr);
  EXPECT_EQ(Must(b, "session.end").emphasis, "danger");
}

TEST(StateBlockTest, CardChoosesTheBlock) {
  const struct {
    int card;
    const char* id;
  } kCases[] = {{0, "connecting"}, {1, "code"},       {2, "pending"},
                {3, "session"},    {4, "session"},    {5, "ended"},
                {6, "ended"},      {9, "connecting"}, {-1, "connecting"}};
  for (const auto& c : kCases) {
    ScreenInput in;
    in.view.card = static_cast<uistate::Card>(c.card);
    EXPECT_EQ(StateBlock("en", in).id, c.id) << c.card;
  }
}

TEST(StateBlockTest, ErrorCardShowsHintNotBody) {
  ScreenInput in;
  in.view.card = uistate::Card::kError;
  in.view.title = "Error";
  in.view.body = "Body";
  in.view.hint = "The service could not be reached.";
  in.view.show_reconnect = true;
  const ScreenBlock b = StateBlock("en", in);
  EXPECT_THAT(ElementIds(b.elements), ElementsAre("ended.title", "ended.hint", "ended.reconnect"));
  EXPECT_EQ(Must(b, "ended.hint").style, "body");
  EXPECT_EQ(Must(b, "ended.reconnect").emphasis, "filled");
  EXPECT_EQ(Must(b, "ended.reconnect").text, "Reconnect");
}

PermanentCard Card(std::string state) {
  PermanentCard c;
  c.visible = true;
  c.state = std::move(state);
  c.text = "● Example Corp is connected";
  return c;
}

TEST(PermanentBlockTest, SessionStateMovesTheCardToTheAccessRow) {
  PermanentCard c = Card("session");
  EXPECT_THAT(PermanentBlock("en", c).elements, IsEmpty());
  const ScreenBlock row = SessionAccessBlock(c);
  EXPECT_EQ(Must(row, "access.text").text, "Example Corp is connected");
  EXPECT_TRUE(Must(row, "access.text").dot);  // from the prefix alone
  c.visible = false;
  EXPECT_THAT(PermanentBlock("en", c).elements, IsEmpty());
  EXPECT_THAT(SessionAccessBlock(c).elements, IsEmpty());
}

TEST(PermanentBlockTest, TitleAndStatusDot) {
  PermanentCard c = Card("setup");
  ScreenBlock b = PermanentBlock("en", c);
  EXPECT_EQ(Must(b, "permanent.title").kind, "text");
  EXPECT_TRUE(Must(b, "permanent.title").action.empty());
  EXPECT_EQ(Must(b, "permanent.text").text, "Example Corp is connected");
  EXPECT_FALSE(Must(b, "permanent.text").dot);  // only the card's own flag
  c.collapsible = true;
  c.expanded = true;
  c.dot = true;
  b = PermanentBlock("en", c);
  EXPECT_EQ(Must(b, "permanent.title").kind, "disclosure");
  EXPECT_EQ(Must(b, "permanent.title").action, "access:toggle");
  EXPECT_TRUE(Must(b, "permanent.title").checked);
  EXPECT_TRUE(Must(b, "permanent.text").dot);
}

TEST(PermanentBlockTest, Steps) {
  PermanentCard c = Card("setup");
  c.steps = {{.id = "signin",
              .state = "done",
              .title = "Signed in",
              .action = "open",
              .action_label = "Open",
              .action_enabled = true},
             {.id = "install",
              .state = "current",
              .title = "Install",
              .action = "install",
              .action_label = "Install",
              .menu = "later",
              .menu_label = "Later",
              .refusal = "Refused",
              .retry = "Retry"},
             {.id = "join", .state = "later", .title = "Join", .refusal = "No"}};
  const ScreenBlock b = PermanentBlock("en", c);
  const ScreenElement& s1 = Must(b, "permanent.signin");
  EXPECT_EQ(s1.mark, "✓");
  EXPECT_TRUE(s1.checked);
  EXPECT_EQ(Must(b, "permanent.open").row, "permanent.signin.control");
  const ScreenElement& s2 = Must(b, "permanent.install");
  EXPECT_EQ(s2.mark, "2");
  EXPECT_FALSE(s2.disabled);
  const ScreenElement& split = Must(b, "permanent.installAction");
  EXPECT_EQ(split.kind, "split");
  ASSERT_EQ(split.menu.size(), 1u);
  EXPECT_EQ(split.menu[0].action, "access:later");
  EXPECT_TRUE(split.disabled);
  EXPECT_EQ(Must(b, "permanent.retry").row, "permanent.install.refusal");
  EXPECT_EQ(Must(b, "permanent.join").mark, "3");
  EXPECT_TRUE(Must(b, "permanent.join").disabled);
  // The refusal without a retry stands in no row.
  int refusals = 0;
  for (const ScreenElement& e : b.elements) {
    if (e.id != "permanent.refusal") continue;
    ++refusals;
    EXPECT_EQ(e.row.empty(), e.text == "No");
  }
  EXPECT_EQ(refusals, 2);
}

AccountView EnrollAccount() {
  return {.visible = true,
          .line = "Account: not linked",
          .action = "enroll",
          .action_label = "Sign in",
          .action_enabled = false,
          .note = "Note",
          .copy_link = "Copy link",
          .cancel_link = "Cancel"};
}

TEST(AccountBlockTest, WaitingLinkFlow) {
  AccountView a = EnrollAccount();
  a.waiting = true;
  a.link_copied = true;
  ScreenBlock b = AccountBlock("en", false, false, a, {});
  EXPECT_THAT(ElementIds(b.elements),
              ElementsAre("account.line", "account.note", "account.action", "account.cancelLink"));
  const ScreenElement& action = Must(b, "account.action");
  EXPECT_EQ(action.kind, "split");
  EXPECT_EQ(action.row, "account.wait");
  EXPECT_FALSE(action.end);
  EXPECT_FALSE(action.disabled);
  EXPECT_EQ(Must(b, "account.note").text,
            "Link copied. Open it in another browser on this computer.");

  a.waiting = false;
  b = AccountBlock("en", false, false, a, {});
  EXPECT_THAT(ElementIds(b.elements),
              ElementsAre("account.line", "account.action", "account.note"));
  EXPECT_TRUE(Must(b, "account.action").disabled);
  EXPECT_TRUE(Must(b, "account.action").end);
  EXPECT_EQ(Must(b, "account.action").row, "account.line");
  EXPECT_EQ(Must(b, "account.note").text, "Note");
}

TEST(AccountBlockTest, UnenrollOffersNoButtonInTheRow) {
  const AccountView a{.visible = true,
                      .line = "Owner: Example Family",
                      .action = "unenroll",
                      .action_enabled = true};
  EXPECT_THAT(ElementIds(AccountBlock("en", false, false, a, {}).elements),
              ElementsAre("account.line"));
}

TEST(AccountBlockTest, CompactScreenShowsOnlyTheOwnerQuestion) {
  AccountView a = EnrollAccount();
  EXPECT_THAT(AccountBlock("en", true, false, a, {}).elements, IsEmpty());
  a.confirm = AccountConfirmView{.question = "Q",
                                 .lead = "Lead",
                                 .email = "a@example.com",
                                 .is_yours = "Yours?",
                                 .scam = {},
                                 .since = {},
                                 .yes_label = "Yes",
                                 .no_label = "No",
                                 .yes_enabled = false};
  a.owner_change = "Owner changed";
  const ScreenBlock b = AccountBlock("en", true, false, a, {});
  EXPECT_THAT(ElementIds(b.elements), ElementsAre("account.lead", "account.email",
                                                  "account.isYours", "account.no", "account.yes"));
  EXPECT_TRUE(Must(b, "account.yes").disabled);
  a.visible = false;
  EXPECT_THAT(AccountBlock("en", false, false, a, {}).elements, IsEmpty());
}

TEST(AccountBlockTest, CardWithStepsKeepsOnlyTheOwnerChange) {
  AccountView a = EnrollAccount();
  a.owner_change = "Owner changed";
  a.owner_change_dismiss = "OK";
  PermanentCard card = Card("setup");
  card.collapsible = true;
  EXPECT_THAT(ElementIds(AccountBlock("en", false, true, a, card).elements),
              ElementsAre("account.ownerChange", "account.ownerChangeDismiss"));
}

TEST(AccountBlockTest, LineRepeatingTheCard) {
  const PermanentCard card = Card("setup");
  const struct {
    const char* name;
    AccountView account;
    bool shown;
    bool want;
  } kCases[] = {
      {"card hidden", {.visible = true, .action = "enroll"}, false, false},
      {"enroll without note", {.visible = true, .action = "enroll"}, true, true},
      {"enroll with note", {.visible = true, .action = "enroll", .note = "n"}, true, false},
      {"enroll with link", {.visible = true, .action = "enroll", .copy_link = "c"}, true, false},
      {"owner in card",
       {.visible = true, .line = "Owner: Example Corp", .action = "unenroll"},
       true,
       true},
      {"other owner",
       {.visible = true, .line = "Owner: Someone", .action = "unenroll"},
       true,
       false},
      {"no owner part", {.visible = true, .line = "Owner:", .action = "unenroll"}, true, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(AccountLineRepeatsCard(c.shown, card.text, c.account), c.want) << c.name;
  }
}

TEST(NoticesBlockTest, Order) {
  ScreenInput in;
  in.view.show_reattach = true;
  in.view.reattach_text = "May return";
  in.view.show_restart = true;
  in.view.restart_text = "Restarting";
  in.view.show_emergency_notice = true;
  in.view.emergency_text = "Relay";
  in.chrome.show_update_error = true;
  in.chrome.update_error_text = "Update failed";
  in.view.show_fraud_report = true;  // without a text: no fraud row
  in.access.receipt = {.visible = true, .title = "Receipt", .lines = {"a", "b"}, .dismiss = "OK"};
  const ScreenBlock b = NoticesBlock("en", in);
  EXPECT_THAT(ElementIds(b.elements),
              ElementsAre("notice.emergency", "notice.updateError", "notice.restart",
                          "notice.restartCancel", "notice.reattach", "notice.reattachClear",
                          "notice.receipt", "notice.receiptOK"));
  EXPECT_EQ(Must(b, "notice.receipt").text, "Receipt\na\nb");
  EXPECT_EQ(Must(b, "notice.reattachClear").text, "Don’t allow");
  EXPECT_TRUE(Must(b, "notice.restartCancel").edge);
}

TEST(MoreBlockTest, VersionAloneAndTheAccountExtras) {
  ScreenInput in;
  in.chrome.version_line = "Version 1";
  EXPECT_THAT(ElementIds(MoreBlock("en", false, in).elements), ElementsAre("more.version"));
  in.account = {.visible = true, .line = "Owner: X", .action = "unenroll", .action_enabled = true};
  in.autostart = {
      .visible = true, .label = "Start", .checked = true, .enabled = false, .note = "Note"};
  ScreenBlock b = MoreBlock("en", false, in);
  EXPECT_THAT(ElementIds(b.elements),
              ElementsAre("more.autostart", "more.autostartNote", "more.unlink", "more.version"));
  EXPECT_TRUE(Must(b, "more.autostart").checked);
  EXPECT_TRUE(Must(b, "more.autostart").disabled);
  in.account.action_enabled = false;
  EXPECT_EQ(FindElement(MoreBlock("en", false, in).elements, "more.unlink"), nullptr);
  in.account.visible = false;
  EXPECT_THAT(ElementIds(MoreBlock("en", false, in).elements), ElementsAre("more.version"));
}

}  // namespace
}  // namespace qv::desktop::blocks
