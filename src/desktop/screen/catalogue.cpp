#include "desktop/screen/catalogue.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "foundation/i18n/i18n.h"
#include "hostui/account.h"
#include "hostui/hostlabels/hostlabels.h"
#include "hostui/start_question.h"
#include "hostui/uistate/view_model.h"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;

// The build the previews describe, and the candidate an offered update names.
constexpr std::string_view kPreviewBuild = "20261126T082209Z";
constexpr std::string_view kPreviewBuildTime = "2026-11-26T08:22:09Z";
constexpr std::string_view kPreviewCandidate = "20261127T101500Z";

std::string Rfc3339(uistate::Time t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(t - day)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), long(hms.hours().count()),
                long(hms.minutes().count()), long(hms.seconds().count()));
  return buf;
}

uistate::Status Waiting() {
  uistate::Status s;
  s.connected = true;
  s.state = "waiting";
  s.session_code = "K7QM4XWP2D";
  s.session_id = "sess-preview";
  return s;
}

uistate::Status Active() {
  uistate::Status s = Waiting();
  s.state = "active";
  s.active = true;
  s.active_admin = "maria.lopez@example.com";
  s.admin_session_id = s.session_id;
  s.active_admin_name = "Maria Lopez";
  s.admin_name_for = s.active_admin;
  s.permissions = {"view", "control", "file_transfer", "audio"};
  s.file.granted = true;
  s.audio = {.granted = true, .capturing = true, .paused = false, .off = false};
  s.fraud_report.active = true;
  return s;
}

ScreenState Named(std::string name, uistate::Status status) {
  ScreenState st;
  st.name = std::move(name);
  st.status = std::move(status);
  return st;
}

PermanentCard SetupCard() {
  PermanentCard c;
  c.visible = true;
  c.state = "setup";
  c.text = "● Permanent access is not set up";
  c.collapsible = true;
  c.expanded = true;
  c.details = {"Your company can connect without a code.", "You can end it at any time."};
  c.steps = {
      {.id = "owner",
       .state = "done",
       .title = "Linked to Example Corp",
       .link = "unlink",
       .link_label = "Unlink",
       .link_hint = "Unlink this computer…"},
      {.id = "signin",
       .state = "current",
       .title = "Sign in as an administrator",
       .note = "Waiting for the browser…",
       .action = "signin",
       .action_label = "Open the browser",
       .action_enabled = true,
       .filled = true,
       .cancel = "Cancel"},
      {.id = "install",
       .state = "later",
       .title = "Install the app",
       .action = "install",
       .action_label = "Install",
       .action_enabled = true,
       .shield = true,
       .refusal = "The installer did not start.",
       .retry = "Try again"},
      {.id = "join",
       .state = "later",
       .title = "Join Example Corp",
       .question = AccountConfirmView{.question = "Is this your company?",
                                      .scam = "Never join a company you do not know.",
                                      .since = "Invited 2 days ago",
                                      .yes_label = "Yes, join",
                                      .no_label = "No",
                                      .yes_enabled = false},
       .action = "join",
       .action_label = "Join",
       .action_enabled = false,
       .menu = "join_later",
       .menu_label = "Join later"},
  };
  return c;
}

std::vector<ScreenState> MakeCatalogue() {
  const uistate::Time now = PreviewNow();
  std::vector<ScreenState> out;

  out.push_back(Named("connecting", {}));
  out.push_back(Named("code", Waiting()));

  {
    ScreenState st = Named("code-update", Waiting());
    st.update = "download";
    out.push_back(std::move(st));
  }
  {
    uistate::Status s = Waiting();
    s.state = "requesting";
    s.pending = true;
    out.push_back(Named("pending", s));
    ScreenState st = Named("consent", s);
    st.consent = true;
    st.needs = {"consent"};
    out.push_back(std::move(st));
  }
  out.push_back(Named("active", Active()));
  {
    uistate::Status s = Active();
    s.file = {.granted = true,
              .active = true,
              .direction = "download",
              .name = "report.pdf",
              .bytes = 512 * 1024,
              .total = 2 * 1024 * 1024,
              .destination = "/home/user/Downloads",
              .error = {}};
    s.audio = {.granted = true, .capturing = false, .paused = false, .off = true};
    out.push_back(Named("active-file", s));
  }
  {
    uistate::Status s = Active();
    s.state = "recovering";
    s.recovering = true;
    s.recovering_since = now - 5s;
    s.resume_deadline = Rfc3339(now + 40s);
    out.push_back(Named("recovery", s));
  }
  {
    uistate::Status s = Waiting();
    s.state = "ended";
    s.fraud_report.recent_operator = "maria.lopez@example.com";
    out.push_back(Named("ended", s));
  }
  {
    uistate::Status s;
    s.error = "The service could not be reached.";
    out.push_back(Named("error", s));
  }
  {
    uistate::Status s = Waiting();
    s.state = "ended";
    s.fraud_report.receipt = "sent";
    out.push_back(Named("fraud-receipt", s));
  }
  {
    uistate::Status s = Waiting();
    s.local_permissions = {.supported = true,
                           .screen_recording = false,
                           .accessibility = true,
                           .screen_recording_needs_relaunch = false,
                           .screen_recording_relaunch_suggested = false,
                           .unstable_location = false};
    ScreenState st = Named("permissions", s);
    st.needs = {"permissions"};
    out.push_back(std::move(st));
  }
  {
    uistate::Status s = Active();
    s.restarting = true;
    s.local_network_blocked = true;
    s.emergency_active = true;
    s.reattach_notices = {{.operator_name = "maria.lopez@example.com", .until = now + 2h}};
    s.returned =
        uistate::ReturnedNotice{.operator_name = "maria.lopez@example.com", .at = now - 10min};
    s.diag_uploaded_at = now - 1h;
    ScreenState st = Named("notices", s);
    st.seed.update_error = "The update could not be downloaded.";
    out.push_back(std::move(st));
  }
  {
    uistate::Status s = Waiting();
    s.pre_approval_receipt = uistate::PreApprovalReceipt{.operator_name = "maria.lopez@example.com",
                                                         .started_at = Rfc3339(now - 3h),
                                                         .ended_at = Rfc3339(now - 2h)};
    out.push_back(Named("pre-approval-receipt", s));
  }
  {
    ScreenState st = Named("details", Waiting());
    st.more = true;
    st.seed.linked = true;
    st.seed.account = "Example Family";
    st.seed.panel_status = "Connected to the service.";
    st.needs = {"account"};
    out.push_back(std::move(st));
  }
  {
    ScreenState st = Named("account-not-linked", Waiting());
    st.needs = {"account"};
    out.push_back(std::move(st));
  }
  {
    ScreenState st = Named("account-link-waiting", Waiting());
    st.seed.account_view = AccountView{.visible = true,
                                       .line = "Account: not linked",
                                       .action = "enroll",
                                       .action_label = "Sign in and link this computer",
                                       .action_enabled = false,
                                       .note = "Finish signing in in your browser.",
                                       .copy_link = "Copy link",
                                       .cancel_link = "Cancel",
                                       .waiting = true,
                                       .link_copied = true};
    st.needs = {"account"};
    out.push_back(std::move(st));
  }
  {
    ScreenState st = Named("owner-question", Active());
    st.seed.account_view =
        AccountView{.visible = true,
                    .line = "Account: not linked",
                    .owner_change = "Owner changed on 25 Nov by Example Corp",
                    .owner_change_dismiss = "OK",
                    .confirm = AccountConfirmView{.question = "Link this computer?",
                                                  .lead = "Someone asked to become the owner:",
                                                  .email = "owner@example.com",
                                                  .is_yours = "Is this your account?",
                                                  .scam = "",
                                                  .since = "Account since 2024",
                                                  .yes_label = "Yes, it is mine",
                                                  .no_label = "No",
                                                  .yes_enabled = true}};
    st.seed.linked = true;
    st.needs = {"account"};
    out.push_back(std::move(st));
  }
  {
    ScreenState st = Named("start-question", Waiting());
    st.seed.start_question = "install";
    st.needs = {"install"};
    out.push_back(std::move(st));
  }
  {
    ScreenState st = Named("company-setup", Waiting());
    st.seed.access = AccessMain{.permanent = SetupCard(),
                                .code = {},
                                .list_session = {},
                                .receipt = {},
                                .helper = std::nullopt};
    st.needs = {"permanent"};
    out.push_back(std::move(st));
  }
  {
    ScreenState st = Named("company-session", Active());
    PermanentCard card;
    card.visible = true;
    card.state = "session";
    card.text = "● Example Corp is connected";
    card.link = "end";
    card.link_label = "End";
    st.seed.access = AccessMain{
        .permanent = card, .code = {}, .list_session = {}, .receipt = {}, .helper = std::nullopt};
    st.seed.list_session = "Jon Doe";
    st.needs = {"permanent"};
    out.push_back(std::move(st));
  }
  {
    ScreenState st = Named("company-receipt", Waiting());
    st.seed.access = AccessMain{
        .permanent = {},
        .code = {.action = "cancel_temporary",
                 .action_label = "Cancel access without a code",
                 .armed = true,
                 .armed_title = "Example Corp may connect without a code",
                 .armed_text = "Until you cancel it.",
                 .armed_until = "Until 14:00"},
        .list_session = {},
        .receipt = {.visible = true,
                    .title = "While you were away",
                    .lines = {"Jon Doe connected at 09:12", "Jon Doe connected at 09:40"},
                    .dismiss = "OK"},
        .helper = std::nullopt};
    st.seed.helper = AccessHelperLine{.text = "The access helper is open.", .cancel = "Close"};
    st.needs = {"temporary"};
    out.push_back(std::move(st));
  }
  return out;
}

}  // namespace

bool ScreenEnv::Has(std::string_view feature) const {
  if (feature == "fraud") return fraud;
  if (feature == "account") return account;
  if (feature == "consent") return caps.consent_in_window;
  if (feature == "install") return install;
  if (feature == "permanent") return caps.access.binding;
  if (feature == "temporary") return caps.access.temporary;
  if (feature == "permissions") return permissions;
  return false;
}

bool ScreenState::Available(const ScreenEnv& env) const {
  return std::ranges::all_of(needs, [&](const std::string& n) { return env.Has(n); });
}

std::optional<AccountView> ScreenState::SeededAccount(std::string_view lang,
                                                      const ScreenEnv& env) const {
  if (seed.account_view) return seed.account_view;
  if (seed.linked) {
    return AccountView{.visible = true,
                       .line = i18n::T(lang, "host.account.owner", {{"owner", seed.account}}),
                       .action = "unenroll",
                       .action_enabled = !status.active};
  }
  if (env.account) {
    return AccountView{.visible = true,
                       .line = i18n::T(lang, "host.account.notLinked"),
                       .action = "enroll",
                       .action_label = i18n::T(lang, "host.account.link"),
                       .action_enabled = true};
  }
  return std::nullopt;
}

std::optional<AutostartView> ScreenState::SeededAutostart(std::string_view lang,
                                                          const ScreenEnv& env) const {
  if (seed.autostart) return seed.autostart;
  if (!seed.linked) return std::nullopt;
  return AutostartView{.visible = true,
                       .label = hostui::AutostartLabel(std::string(lang), env.platform),
                       .checked = true,
                       .enabled = true,
                       .note = {}};
}

ScreenInput ScreenState::Input(std::string_view lang_code, uistate::Time now,
                               const ScreenEnv& env) const {
  const std::string lang = uistate::NormalizeLanguage(lang_code);
  uistate::Status s = status;
  if (!env.permissions) s.local_permissions = {};

  ScreenInput in;
  in.lang = std::string(lang_code);
  in.view = uistate::ComputeLang(s, now, lang_code);

  const desktopinstall::State install =
      seed.install && env.install ? *seed.install : desktopinstall::State{};
  const bool busy = s.active || s.pending || s.recovering;
  const hostlabels::Labels l = hostlabels::For(lang);

  uistate::ChromeInput c;
  c.lang = std::string(lang_code);
  c.details_expanded = more;
  c.installed = install.installed;
  c.recovery_pending = install.recovery_pending;
  c.version_line =
      l.VersionLine(kPreviewBuild, kPreviewBuildTime,
                    install.installed && install.running_installed, install.service_installed);
  c.update_mode = update;
  if (!update.empty()) c.update_version = std::string(kPreviewCandidate);
  c.update_error_text = seed.update_error;
  c.panel_status_text = seed.panel_status;
  c.consent_busy = busy || consent;
  c.update_check_done = true;
  c.update_check_ok = true;
  c.install_disabled = !env.install;
  c.managed_by_msi = install.managed_by_msi;
  in.chrome = uistate::ChromeForLang(c);

  in.account = SeededAccount(lang, env).value_or(AccountView{});
  in.autostart = SeededAutostart(lang, env).value_or(AutostartView{});

  if (seed.access) in.access = *seed.access;
  if (!seed.list_session.empty() && busy) {
    in.access.list_session = i18n::T(lang, "host.access.session", {{"name", seed.list_session}});
  }
  if (busy) in.access.receipt = {};
  if (seed.helper) in.access.helper = seed.helper;

  in.start = hostui::BuildStartQuestion(lang, seed.start_question, seed.start_busy);
  in.copied = false;
  in.file_busy = s.file.active;
  in.consent = consent;
  in.keep_running_on_close = false;  // no local company-access service here
  in.caps = env.caps;
  return in;
}

ScreenEnv BuildEnv() {
  return ScreenEnv{
      .platform = std::string(kPayloadPlatform),
      .caps = {.access = {.temporary = false, .binding = false}, .consent_in_window = true},
      .install = false,
      .account = true,
      .fraud = true,
      .permissions = true};
}

ScreenEnv EnvFor(const ScreenState& state) {
  ScreenEnv env = BuildEnv();
  for (const std::string& need : state.needs) {
    if (need == "install") env.install = true;
    if (need == "permanent") env.caps.access.binding = true;
    if (need == "temporary") env.caps.access.temporary = true;
    if (need == "account") env.account = true;
    if (need == "fraud") env.fraud = true;
    if (need == "permissions") env.permissions = true;
    if (need == "consent") env.caps.consent_in_window = true;
  }
  return env;
}

uistate::Time PreviewNow() {
  using namespace std::chrono;
  return sys_days{year{2026} / November / 26} + 10h;
}

const std::vector<ScreenState>& PreviewStates() {
  static const std::vector<ScreenState> states = MakeCatalogue();
  return states;
}

PayloadInput PreviewPayloadInput(const ScreenState& state, std::string_view lang) {
  PayloadInput in;
  in.now = PreviewNow();
  in.zone = hostlabels::Zone::UTC();
  in.screen = state.Input(lang, in.now, EnvFor(state));
  if (state.consent) {
    signaling::ConsentRequest r;
    r.request_id = "req-preview";
    r.session_id = state.status.session_id;
    r.admin_id = "adm-preview";
    r.admin_email = "maria.lopez@example.com";
    r.permissions = std::vector<std::string>{"view", "control", "file_transfer"};
    r.expires_at = in.now + 90s;
    in.consent = std::move(r);
    in.approve_wait = std::chrono::seconds(3);
  }
  return in;
}

}  // namespace qv::desktop
