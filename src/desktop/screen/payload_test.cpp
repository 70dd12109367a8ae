#include "desktop/screen/payload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/fake_clock.h"
#include "core/json.h"
#include "desktop/screen/catalogue.h"
#include "foundation/i18n/i18n.h"
#include "hostui/controller.h"
#include "signaling/fake_transport.h"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::vector<std::string> Keys(const json::Value& o) {
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  return keys;
}

const std::vector<std::string> kPayloadKeys = {
    "view",     "chrome",           "card",   "consent",  "preApproval", "copied",
    "platform", "installSupported", "labels", "language", "languages",   "account",
    "screen"};

std::vector<std::string> Without(std::vector<std::string> keys, std::string_view key) {
  std::erase(keys, std::string(key));
  return keys;
}

signaling::ConsentRequest Request() {
  signaling::ConsentRequest r;
  r.request_id = "r1";
  r.admin_email = "maria@example.com";
  r.permissions = std::vector<std::string>{"view", "control"};
  r.expires_at = PreviewNow() + 60s;
  return r;
}

PayloadInput Base(std::string lang = "en") {
  return PreviewPayloadInput(PreviewStates().front(), lang);
}

// Every preview state in every language: valid JSON that reads back, the
// payload keys in the declared order, "consent" exactly with a pending
// request, and the labels in the declared language.
TEST(ViewPayloadTest, EveryPreviewStateInEveryLanguage) {
  const std::vector<std::string> label_keys = {
      "subtitle",   "copyCode", "copyCodeAccessible", "copiedCode",     "reconnect",
      "cancel",     "sendFile", "openFolder",         "clearReattach",  "preApprovalCancel",
      "upgrade",    "notNow",   "diagnosticsLine",    "relaunchFailed", "granted",
      "notGranted", "language"};
  for (const ScreenState& state : PreviewStates()) {
    for (const char* lang : {"en", "es", "de"}) {
      SCOPED_TRACE(state.name + " " + lang);
      const PayloadInput in = PreviewPayloadInput(state, lang);
      const json::Value p = BuildViewPayload(in);
      const auto parsed = json::Parse(json::Write(p));
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(*parsed, p);
      EXPECT_EQ(Keys(p), state.consent ? kPayloadKeys : Without(kPayloadKeys, "consent"));
      EXPECT_EQ(p["language"], lang);
      EXPECT_EQ(p["platform"], "linux");
      EXPECT_EQ(p["installSupported"], false);
      EXPECT_EQ(Keys(p["labels"]), label_keys);
      EXPECT_EQ(p["labels"]["subtitle"], i18n::T(lang, "host.window.subtitle"));
      EXPECT_TRUE(p["view"]["actions"].is_array());
      EXPECT_TRUE(p["screen"]["top"].is_array());
      EXPECT_TRUE(p["screen"]["middle"].is_array());
      EXPECT_EQ(p["card"], CardNameOf(in.screen.view.card));
      EXPECT_THAT(
          Keys(p["preApproval"]),
          ElementsAreArray({"title", "text", "access", "keepAwake", "cancelHint", "durationLabel",
                            "action", "durations", "durationLabels", "defaultHours"}));
      EXPECT_EQ(p["preApproval"]["durations"], json::Value::parse("[2,4,8]"));
      EXPECT_EQ(p["preApproval"]["defaultHours"], 2);
      ASSERT_EQ(p["languages"].size(), 3u);
      EXPECT_EQ(json::Write(p["languages"][2]), R"({"code":"de","nativeName":"Deutsch"})");
    }
  }
}

TEST(ViewPayloadTest, FixedKeyOrderOfViewChromeAndAccount) {
  PayloadInput in = Base();
  in.screen.account = {.visible = true, .line = "Owner: X", .action = "unenroll"};
  in.screen.autostart = {.visible = true, .label = "Start", .checked = true, .enabled = true};
  const json::Value p = BuildViewPayload(in);
  EXPECT_THAT(Keys(p["account"]), ElementsAre("visible", "line", "action", "actionLabel",
                                              "actionEnabled", "note", "autostart"));
  EXPECT_THAT(Keys(p["account"]["autostart"]),
              ElementsAre("visible", "label", "checked", "enabled", "note"));
  // A connecting view leaves out every key that is omitted when empty.
  EXPECT_THAT(
      Keys(p["view"]),
      ElementsAre("card", "statusText", "title", "body", "hint", "code", "operator", "allowed",
                  "countdown", "fileLine", "showCode", "showCopy", "showRecoveryNote", "showEnd",
                  "showReconnect", "showSendFile", "showFile", "showRestart", "showReattach",
                  "showNetworkHint", "showEmergencyNotice", "showPreApprovalOffer",
                  "showPreApprovalArmed", "showPreApprovalSession", "showPreApprovalReceipt",
                  "endLabel", "permissions", "actions"));
  EXPECT_THAT(Keys(p["view"]["permissions"]), ElementsAre("show", "showRelaunch", "pending"));
  EXPECT_EQ(Keys(p["chrome"]).size(), 23u);
  EXPECT_EQ(Keys(p["chrome"]).front(), "detailsExpanded");
  EXPECT_EQ(Keys(p["chrome"]).back(), "showManagedByMSI");
}

TEST(ViewPayloadTest, EmptyListsGoOutAsEmptyLists) {
  PayloadInput in = Base();
  in.screen.view.actions.clear();
  in.consent = Request();
  in.consent->permissions.reset();
  const std::string text = json::Write(BuildViewPayload(in));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("actions":[])"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("permissions":[])"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("top":[)"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("null")));
}

TEST(ViewPayloadTest, DeclaredLanguageIsTheLanguageOfTheTexts) {
  const struct {
    const char* code;
    const char* declared;
  } kCases[] = {{"en", "en"}, {"es", "es"}, {"de", "de"}, {"ru", "en"},
                {"fr", "en"}, {"", "en"},   {"EN", "en"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    PayloadInput in = Base();
    in.screen.lang = c.code;
    const json::Value p = BuildViewPayload(in);
    EXPECT_EQ(p["language"], c.declared);
    EXPECT_EQ(p["labels"]["notNow"], i18n::T(c.declared, "host.action.notNow"));
  }
}

TEST(ViewPayloadTest, ConsentView) {
  PayloadInput in = Base();
  in.consent = Request();
  in.approve_wait = 2s;
  json::Value c = BuildViewPayload(in)["consent"];
  EXPECT_THAT(Keys(c),
              ElementsAre("requestId", "operator", "accessText", "remainingText", "disclosure",
                          "approveLabel", "denyLabel", "permissions", "scamWarning",
                          "approveEnabled", "approveReadyText", "reportLabel"));
  EXPECT_EQ(c["requestId"], "r1");
  EXPECT_EQ(c["approveEnabled"], false);
  EXPECT_EQ(c["permissions"], json::Value::parse(R"(["view","control"])"));
  EXPECT_EQ(c["disclosure"], i18n::T("en", "host.consent.disclosureOther"));

  in.approve_wait = 0s;
  in.approve_delay_on = false;
  in.consent->operator_is_owner = true;
  c = BuildViewPayload(in)["consent"];
  EXPECT_EQ(c["approveEnabled"], true);
  EXPECT_FALSE(c.contains("approveReadyText"));
  EXPECT_EQ(c["ownerBadge"], "Owner of this computer");
}

TEST(ViewPayloadTest, CardNames) {
  const struct {
    int card;
    const char* name;
  } kCases[] = {{0, "connecting"}, {1, "code"},  {2, "pending"}, {3, "active"},  {4, "recovery"},
                {5, "ended"},      {6, "error"}, {7, "unknown"}, {-1, "unknown"}};
  for (const auto& c : kCases) {
    EXPECT_EQ(CardNameOf(static_cast<uistate::Card>(c.card)), c.name) << c.card;
  }
}

TEST(ViewPayloadTest, OwnerQuestionHidesTheLoginItemRow) {
  PayloadInput in = Base();
  in.screen.account = {.visible = true, .line = "Account: not linked", .action = "enroll"};
  in.screen.autostart = {.visible = true, .label = "Start", .checked = true, .enabled = true};
  in.screen.account.confirm = AccountConfirmView{.question = "Q",
                                                 .lead = "L",
                                                 .email = "e",
                                                 .is_yours = "Y",
                                                 .scam = {},
                                                 .since = "S",
                                                 .yes_label = "Yes",
                                                 .no_label = "No",
                                                 .yes_enabled = true};
  const json::Value a = BuildViewPayload(in)["account"];
  EXPECT_FALSE(a.contains("autostart"));
  EXPECT_THAT(Keys(a["confirm"]), ElementsAre("question", "lead", "email", "isYours", "scam",
                                              "since", "yesLabel", "noLabel", "yesEnabled"));
  EXPECT_EQ(a["confirm"]["scam"], "");  // written even when empty
}

// Text from the network and the service reaches the page as data: markup,
// bidi overrides, control bytes and long strings come through whole (the
// writer escapes what a script block would take for markup) and the result
// parses back to the same texts.
TEST(ViewPayloadTest, HostileTextsStayData) {
  const std::string kLong(10000, 'x');
  const std::string kTexts[] = {
      "<script>alert(1)</script>",     "</script><img src=x onerror=alert(1)>",
      "\u202Emoc.elpmaxe@airam\u202C", "quote \" backslash \\ newline \n tab \t nul-free \x01",
      "&amp; &lt; ' \u2028 \u2029",    kLong,
  };
  for (const std::string& t : kTexts) {
    SCOPED_TRACE(t.substr(0, 40));
    PayloadInput in = Base();
    in.screen.view.status_text = t;
    in.screen.view.window_title = t;
    in.screen.account = {.visible = true, .line = t, .action = "enroll", .action_label = t};
    in.consent = Request();
    in.consent->admin_email = t;
    in.consent->permissions = std::vector<std::string>{t};
    const std::string text = json::Write(BuildViewPayload(in));
    EXPECT_EQ(text.find('<'), std::string::npos);
    EXPECT_EQ(text.find('>'), std::string::npos);
    const auto back = json::Parse(text);
    ASSERT_TRUE(back.has_value());
    const json::Value& p = *back;
    EXPECT_EQ(p["view"]["windowTitle"], t);
    EXPECT_EQ(p["screen"]["windowTitle"], t);
    EXPECT_EQ(p["account"]["line"], t);
    EXPECT_EQ(p["consent"]["permissions"][0], t);
  }
}

TEST(DisplayOwnerTest, DropsFormatAndControlCharactersAndShortens) {
  std::string long_name;
  for (int i = 0; i < 70; ++i) long_name += static_cast<char>('a' + i % 26);
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } kCases[] = {
      {"plain", "Example Corp", "Example Corp"},
      {"bidi and zero width", "Exa\u202Emple\u200B Corp\u00AD", "Example Corp"},
      {"controls",
       "Ex\x01"
       "ample\x7F\u0085",
       "Example"},
      {"invalid byte", "Ex\xFF", "Ex\uFFFD"},
      {"long", long_name, long_name.substr(0, 20) + "…" + long_name.substr(70 - 43)},
  };
  for (const auto& c : kCases) EXPECT_EQ(hostui::DisplayOwner(c.in), c.want) << c.name;
}

// The consent's badge lines as the payload takes them from the controller.
std::pair<std::string, std::string> ConsentBadgeLines(const std::string& lang,
                                                      const signaling::ConsentRequest* r,
                                                      std::chrono::system_clock::time_point now,
                                                      hostlabels::Zone zone) {
  std::optional<signaling::ConsentRequest> request;
  if (r != nullptr) request = *r;
  auto lines = hostui::ConsentBadgeLines(lang, request, now, zone);
  return {std::move(lines.badge), std::move(lines.transfer)};
}

TEST(ConsentBadgeLinesTest, CompanyOwnerAndNone) {
  const auto now = PreviewNow();
  const auto utc = hostlabels::Zone::UTC();
  EXPECT_EQ(ConsentBadgeLines("en", nullptr, now, utc), (std::pair<std::string, std::string>{}));
  signaling::ConsentRequest r = Request();
  EXPECT_EQ(ConsentBadgeLines("en", &r, now, utc), (std::pair<std::string, std::string>{}));
  r.operator_is_owner = true;
  EXPECT_EQ(ConsentBadgeLines("en", &r, now, utc).first, "Owner of this computer");
  r.firm_computer = true;
  r.firm_label = "Example\u200B Corp";
  const struct {
    const char* name;
    std::optional<std::chrono::system_clock::time_point> at;
    bool transfer;
  } kCases[] = {
      {"no assignment", std::nullopt, false},   {"yesterday", now - 24h, true},
      {"seven days ago", now - 7 * 24h, false}, {"in half an hour", now + 30min, true},
      {"in two hours", now + 2h, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    r.assigned_at = c.at;
    const auto [badge, line] = ConsentBadgeLines("en", &r, now, utc);
    EXPECT_THAT(badge, ::testing::HasSubstr("Example Corp"));
    EXPECT_EQ(!line.empty(), c.transfer);
  }
}

// A scripted controller for GetView: records the intake calls in order.
class FakeSource final : public ViewSource {
 public:
  hostui::Snapshot GetSnapshot() override { return snapshot; }
  std::string Language() override { return "en"; }
  bool FileBusy() override { return false; }
  bool ConsentInWindow() override { return true; }
  bool ConsentDecided(const std::string& id) override {
    calls.push_back("decided " + id);
    return decided;
  }
  void MarkConsentShown(const std::string& id) override {
    calls.push_back("shown " + id);
    if (!shown_at) shown_at = now;
  }
  std::chrono::nanoseconds ConsentApproveWait(const std::string& id) override {
    calls.push_back("wait " + id);
    if (!shown_at) return 3s;
    return std::max(std::chrono::nanoseconds(0), 3s - (now - *shown_at));
  }
  std::chrono::nanoseconds ConsentApproveDelay() override { return 3s; }
  std::chrono::system_clock::time_point Now() override { return now; }
  hostui::AccountView AccountRow() override { return account; }
  hostui::AutostartView AutostartRow() override { return autostart; }
  std::optional<hostui::StartQuestion> StartQuestionView() override { return start; }

  hostui::Snapshot snapshot;
  hostui::AccountView account;
  hostui::AutostartView autostart;
  std::optional<hostui::StartQuestion> start;
  bool decided = false;
  std::chrono::system_clock::time_point now = PreviewNow();
  std::optional<std::chrono::system_clock::time_point> shown_at;
  std::vector<std::string> calls;
};

TEST(GetViewTest, FirstFetchStartsTheApproveDelay) {
  FakeSource source;
  source.snapshot.pending = Request();
  json::Value p = GetView(source);
  EXPECT_THAT(source.calls, ElementsAre("decided r1", "shown r1", "wait r1"));
  EXPECT_EQ(p["consent"]["approveEnabled"], false);
  EXPECT_EQ(p["screen"]["top"][0]["id"], "consent");
  source.now += 2s;
  EXPECT_EQ(GetView(source)["consent"]["approveEnabled"], false);
  source.now += 1s;
  EXPECT_EQ(GetView(source)["consent"]["approveEnabled"], true);
}

TEST(GetViewTest, DecidedOrNoRequestSendsNoConsent) {
  FakeSource source;
  EXPECT_FALSE(GetView(source).contains("consent"));
  EXPECT_THAT(source.calls, ::testing::IsEmpty());
  source.snapshot.pending = Request();
  source.decided = true;
  source.snapshot.view.card = uistate::Card::kPending;
  source.snapshot.view.title = "Incoming request";
  const json::Value p = GetView(source);
  EXPECT_FALSE(p.contains("consent"));
  EXPECT_THAT(source.calls, ElementsAre("decided r1"));
  EXPECT_EQ(p["screen"]["top"][0]["id"], "pending");
}

// The controller's account row, login-item row and start question reach the
// payload and the screen as the controller hands them out.
TEST(GetViewTest, AccountLoginItemAndStartQuestionComeFromTheSource) {
  FakeSource source;
  source.account = {.visible = true,
                    .line = "Owner: Ann",
                    .action = "unenroll",
                    .action_label = "Unlink",
                    .action_enabled = true};
  source.autostart = {.visible = true, .label = "Start at sign-in", .checked = true};
  json::Value p = GetView(source);
  EXPECT_EQ(p["account"]["line"], "Owner: Ann");
  EXPECT_EQ(p["account"]["action"], "unenroll");
  EXPECT_EQ(p["account"]["actionLabel"], "Unlink");
  EXPECT_EQ(p["account"]["autostart"]["label"], "Start at sign-in");
  EXPECT_EQ(p["account"]["autostart"]["checked"], true);
  const auto middle = p["screen"]["middle"];
  EXPECT_TRUE(
      std::ranges::any_of(middle, [](const json::Value& b) { return b["id"] == "account"; }));

  source.start = hostui::BuildStartQuestion("en", "open", false);
  p = GetView(source);
  ASSERT_EQ(p["screen"]["top"].size(), 1u);
  EXPECT_EQ(p["screen"]["top"][0]["id"], "start");
  EXPECT_TRUE(p["screen"]["middle"].empty());
}

}  // namespace
}  // namespace qv::desktop

namespace qv::desktop {
namespace {

// The live path: a controller whose language is outside the catalogue keeps
// "ru" for its lookups, and the payload it serves still declares English.
TEST(GetViewTest, ControllerWithAForeignLanguageServesAnEnglishPayload) {
  FakeClock clock(PreviewNow());
  hostui::Options o;
  o.clock = &clock;
  o.server_url = "wss://127.0.0.1:9/signal";
  o.language = "fr";
  o.install_state = [] { return desktopinstall::State{}; };
  hostui::Controller controller(std::move(o));
  ASSERT_EQ(controller.Language(), "ru");
  const json::Value p = GetView(controller);
  EXPECT_EQ(p["language"], "en");
  EXPECT_EQ(p["card"], "connecting");
  EXPECT_EQ(p["labels"]["notNow"], "Not now");
  EXPECT_FALSE(p.contains("consent"));
  EXPECT_TRUE(p["view"]["actions"].is_array());
}

// A live controller over a scripted signaling link: the service's computer
// state makes the account row and the login-item row, and both reach the
// payload with this desktop's own wording.
TEST(GetViewTest, ALiveControllersAccountRowReachesThePayload) {
  FakeClock clock(PreviewNow());
  signaling::FakeDialer dialer;
  auto link = std::make_shared<signaling::FakeLink>(clock);
  dialer.PushLink(link);
  hostui::Options o;
  o.clock = &clock;
  o.server_url = "wss://example.test/ws";
  o.version.development = true;  // no update check, so nothing leaves the test
  o.language = "en";
  o.install_state = [] { return desktopinstall::State{}; };
  o.account.default_state_file = []() -> Result<std::shared_ptr<enroll::StateFile>> {
    return Fail(Error::New("no configuration folder in tests"));
  };
  o.account.login_start = {
      .status = [] { return Result<hostui::LoginStart::State>(hostui::LoginStart::State{}); },
      .set = [](bool) { return Result<void>(); }};
  o.agent_info = [] {
    signaling::AgentInfo a;
    a.machine_id = "host-1";
    a.hostname = "host";
    return a;
  };
  o.new_client = [&](const std::string& url, const signaling::AgentInfo& agent) {
    signaling::ClientOptions co;
    co.random = [] { return 0.5; };
    co.new_uuid = [] { return std::string("uuid-1"); };
    co.build = [] { return buildinfo::Version{}; };
    return std::make_shared<signaling::Client>(url, agent, dialer, clock, co);
  };
  // Each change the controller announces; the wait below rechecks the row on
  // every one.
  std::mutex mu;
  std::condition_variable cv;
  int changes = 0;
  hostui::Controller controller(std::move(o));
  controller.Subscribe([&] {
    std::lock_guard lock(mu);
    ++changes;
    cv.notify_all();
  });
  const auto row_shown = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      int seen = 0;
      {
        std::lock_guard lock(mu);
        seen = changes;
      }
      if (controller.AutostartRow().visible) return true;
      std::unique_lock lock(mu);
      if (!cv.wait_until(lock, deadline, [&] { return changes != seen; })) return false;
    }
  };
  controller.Start();
  ASSERT_TRUE(link->AwaitWritten(1));
  EXPECT_FALSE(GetView(controller)["account"]["visible"]);
  // No session is created: the shutdown then closes the link without the
  // revoke, whose wait for the writer runs on the fake clock.
  link->DeliverText(R"({"type":"computer_state","payload":{"enrolled":true,"computer_id":"c-1",)"
                    R"("owner_label":"Ann Owner","owner_kind":"user","owner_id":"u-1",)"
                    R"("autostart_offer":true}})");
  ASSERT_TRUE(row_shown());
  const json::Value a = GetView(controller)["account"];
  EXPECT_EQ(a["visible"], true);
  EXPECT_EQ(a["line"], "Owner: Ann Owner");
  EXPECT_EQ(a["action"], "unenroll");
  EXPECT_EQ(a["actionLabel"], i18n::T("en", "host.account.unlink"));
  ASSERT_TRUE(a.contains("autostart"));
  EXPECT_EQ(a["autostart"]["label"], "Start when I sign in to this computer");
  EXPECT_EQ(a["autostart"]["enabled"], true);
}

}  // namespace
}  // namespace qv::desktop
