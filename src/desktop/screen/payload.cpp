#include "desktop/screen/payload.h"

#include <array>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/json.h"
#include "foundation/i18n/i18n.h"
#include "hostui/account.h"
#include "hostui/consent_texts.h"
#include "hostui/controller.h"
#include "hostui/hostlabels/hostlabels.h"
#include "hostui/uistate/view_model.h"

namespace qv::desktop {
namespace {

using json::Value;

constexpr std::array<int, 3> kPreApprovalHours = {2, 4, 8};

// The 17 fixed texts of the page, in the order the page reads them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kLabels = {{
    {"subtitle", "host.window.subtitle"},
    {"copyCode", "host.action.copy"},
    {"copyCodeAccessible", "host.action.copyAccessible"},
    {"copiedCode", "host.action.copied"},
    {"reconnect", "host.action.reconnect"},
    {"cancel", "host.action.cancel"},
    {"sendFile", "host.action.sendFile"},
    {"openFolder", "host.action.openFolder"},
    {"clearReattach", "host.reattach.clear"},
    {"preApprovalCancel", "host.preApproval.cancelLabel"},
    {"upgrade", "host.action.downloadVersion"},
    {"notNow", "host.action.notNow"},
    {"diagnosticsLine", "host.diagnostics.line"},
    {"relaunchFailed", "host.permission.relaunchFailed"},
    {"granted", "host.permission.granted"},
    {"notGranted", "host.permission.notGranted"},
    {"language", "host.action.language"},
}};

Value Strings(const std::vector<std::string>& list) {
  Value out = Value::array();
  for (const std::string& s : list) out.push_back(s);
  return out;
}

Value PermissionsCardJson(const uistate::PermissionsCard& c) {
  Value o = Value::object();
  o["show"] = c.show;
  json::PutIfNotEmpty(o, "title", c.title);
  json::PutIfNotEmpty(o, "locationNotice", c.location_notice);
  json::PutListIfNotEmpty(o, "rows", c.rows, [](const uistate::PermissionRow& r) {
    Value row = Value::object();
    row["key"] = r.key;
    row["label"] = r.label;
    row["granted"] = r.granted;
    row["showAction"] = r.show_action;
    json::PutIfNotEmpty(row, "actionLabel", r.action_label);
    json::PutIfNotEmpty(row, "hint", r.hint);
    return row;
  });
  o["showRelaunch"] = c.show_relaunch;
  json::PutIfNotEmpty(o, "relaunchHint", c.relaunch_hint);
  json::PutIfNotEmpty(o, "relaunchLabel", c.relaunch_label);
  o["pending"] = c.pending;
  return o;
}

Value PreApprovalJson(std::string_view lang) {
  const hostlabels::Labels l = hostlabels::For(lang);
  Value o = Value::object();
  o["title"] = l.Text("host.preApproval.confirmTitle");
  o["text"] = l.Text("host.preApproval.confirmText");
  o["access"] = l.Text("host.preApproval.confirmAccess");
  o["keepAwake"] = l.Text("host.preApproval.confirmKeepAwake");
  o["cancelHint"] = l.Text("host.preApproval.confirmCancelHint");
  o["durationLabel"] = l.Text("host.preApproval.durationHeading");
  o["action"] = l.Text("host.preApproval.confirmAction");
  Value hours = Value::array();
  Value labels = Value::array();
  for (int h : kPreApprovalHours) {
    hours.push_back(h);
    labels.push_back(l.PreApprovalDurationLabel(std::chrono::hours(h)));
  }
  o["durations"] = std::move(hours);
  o["durationLabels"] = std::move(labels);
  o["defaultHours"] = kPreApprovalHours.front();
  return o;
}

Value AccountRowJson(const AccountView& a, const AutostartView& autostart) {
  Value o = Value::object();
  o["visible"] = a.visible;
  o["line"] = a.line;
  o["action"] = a.action;
  o["actionLabel"] = a.action_label;
  o["actionEnabled"] = a.action_enabled;
  o["note"] = a.note;
  json::PutIfNotEmpty(o, "ownerChange", a.owner_change);
  json::PutIfNotEmpty(o, "ownerChangeDismiss", a.owner_change_dismiss);
  if (a.confirm) {
    const AccountConfirmView& q = *a.confirm;
    Value c = Value::object();
    c["question"] = q.question;
    c["lead"] = q.lead;
    c["email"] = q.email;
    c["isYours"] = q.is_yours;
    c["scam"] = q.scam;
    c["since"] = q.since;
    c["yesLabel"] = q.yes_label;
    c["noLabel"] = q.no_label;
    c["yesEnabled"] = q.yes_enabled;
    o["confirm"] = std::move(c);
  } else if (autostart.visible) {
    Value r = Value::object();
    r["visible"] = autostart.visible;
    r["label"] = autostart.label;
    r["checked"] = autostart.checked;
    r["enabled"] = autostart.enabled;
    r["note"] = autostart.note;
    o["autostart"] = std::move(r);
  }
  return o;
}

Value ConsentJson(std::string_view lang, const PayloadInput& in) {
  const signaling::ConsentRequest& r = *in.consent;
  const hostlabels::Labels l = hostlabels::For(lang);
  const std::vector<std::string> permissions = r.permissions.value_or(std::vector<std::string>{});
  const auto [operator_line, operator_note] = hostui::ConsentOperatorLines(lang, &r);
  const auto [approve_label, approve_enabled] = hostui::ConsentApproveLabel(lang, in.approve_wait);
  const auto [badge, transfer] =
      hostui::ConsentBadgeLines(std::string(lang), in.consent, in.now, in.zone);
  Value o = Value::object();
  o["requestId"] = r.request_id;
  o["operator"] = operator_line;
  o["accessText"] = l.ConsentAccessText(kPayloadPlatform, permissions);
  o["remainingText"] = l.ConsentRemainingText(r.expires_at, in.now);
  o["disclosure"] = l.ConsentDisclosureText(kPayloadPlatform);
  o["approveLabel"] = approve_label;
  o["denyLabel"] = l.Text("host.consent.deny");
  // Always a list: a request that names no permissions sends [].
  o["permissions"] = Strings(permissions);
  json::PutIfNotEmpty(o, "ownerBadge", badge);
  json::PutIfNotEmpty(o, "transferLine", transfer);
  json::PutIfNotEmpty(o, "operatorNote", operator_note);
  json::PutListIfNotEmpty(o, "identityLines", hostui::ConsentIdentityLines(lang, &r));
  if (uistate::kScamWarning) o["scamWarning"] = l.Text("host.consent.scamWarning");
  o["approveEnabled"] = approve_enabled;
  if (in.approve_delay_on) o["approveReadyText"] = l.Text("host.consent.approveReady");
  if (uistate::kFraudReports) o["reportLabel"] = l.Text("host.fraud.report");
  return o;
}

}  // namespace

std::string DeclaredLanguage(std::string_view code) {
  const std::string lang = uistate::NormalizeLanguage(code);
  // The fallback code has no texts of its own; what the page shows is English.
  return lang == "ru" ? std::string("en") : lang;
}

std::string CardNameOf(uistate::Card card) {
  const int n = static_cast<int>(card);
  if (n < 0 || n > static_cast<int>(uistate::Card::kError)) return "unknown";
  return std::string(uistate::CardName(card));
}

Value ViewJson(const uistate::View& v) {
  Value o = Value::object();
  o["card"] = static_cast<int>(v.card);
  o["statusText"] = v.status_text;
  o["title"] = v.title;
  o["body"] = v.body;
  o["hint"] = v.hint;
  o["code"] = v.code;
  o["operator"] = v.operator_line;
  json::PutIfNotEmpty(o, "operatorDetail", v.operator_detail);
  o["allowed"] = v.allowed;
  o["countdown"] = v.countdown;
  o["fileLine"] = v.file_line;
  json::PutIfNotEmpty(o, "codeWarning", v.code_warning);
  o["showCode"] = v.show_code;
  o["showCopy"] = v.show_copy;
  o["showRecoveryNote"] = v.show_recovery_note;
  o["showEnd"] = v.show_end;
  o["showReconnect"] = v.show_reconnect;
  o["showSendFile"] = v.show_send_file;
  o["showFile"] = v.show_file;
  o["showRestart"] = v.show_restart;
  o["showReattach"] = v.show_reattach;
  json::PutIfTrue(o, "showReturned", v.show_returned);
  json::PutIfTrue(o, "showDiagUpload", v.show_diag_upload);
  o["showNetworkHint"] = v.show_network_hint;
  o["showEmergencyNotice"] = v.show_emergency_notice;
  o["showPreApprovalOffer"] = v.show_pre_approval_offer;
  json::PutIfNotEmpty(o, "preApprovalOfferLabel", v.pre_approval_offer_label);
  o["showPreApprovalArmed"] = v.show_pre_approval_armed;
  json::PutIfNotEmpty(o, "preApprovalArmedTitle", v.pre_approval_armed_title);
  json::PutIfNotEmpty(o, "preApprovalArmedText", v.pre_approval_armed_text);
  json::PutIfNotEmpty(o, "preApprovalArmedUntil", v.pre_approval_armed_until);
  o["showPreApprovalSession"] = v.show_pre_approval_session;
  json::PutIfNotEmpty(o, "preApprovalSessionTitle", v.pre_approval_session_title);
  json::PutIfNotEmpty(o, "preApprovalSessionText", v.pre_approval_session_text);
  o["showPreApprovalReceipt"] = v.show_pre_approval_receipt;
  json::PutIfNotEmpty(o, "preApprovalReceiptTitle", v.pre_approval_receipt_title);
  json::PutIfNotEmpty(o, "preApprovalReceiptText", v.pre_approval_receipt_text);
  json::PutIfNotEmpty(o, "preApprovalReceiptAction", v.pre_approval_receipt_action);
  json::PutIfNotEmpty(o, "windowTitle", v.window_title);
  o["endLabel"] = v.end_label;
  json::PutIfTrue(o, "showFraudReport", v.show_fraud_report);
  json::PutIfNotEmpty(o, "fraudReportLabel", v.fraud_report_label);
  json::PutIfNotEmpty(o, "fraudReportText", v.fraud_report_text);
  json::PutIfTrue(o, "showFraudReceipt", v.show_fraud_receipt);
  json::PutIfNotEmpty(o, "fraudReceiptText", v.fraud_receipt_text);
  json::PutIfNotEmpty(o, "fraudReceiptDismiss", v.fraud_receipt_dismiss);
  json::PutIfNotEmpty(o, "audioText", v.audio_text);
  json::PutIfTrue(o, "showAudioOff", v.show_audio_off);
  json::PutIfNotEmpty(o, "audioOffLabel", v.audio_off_label);
  json::PutIfNotEmpty(o, "restartText", v.restart_text);
  json::PutIfNotEmpty(o, "reattachText", v.reattach_text);
  json::PutIfNotEmpty(o, "returnedText", v.returned_text);
  json::PutIfNotEmpty(o, "diagUploadText", v.diag_upload_text);
  json::PutIfNotEmpty(o, "networkHintText", v.network_hint_text);
  json::PutIfNotEmpty(o, "emergencyText", v.emergency_text);
  o["permissions"] = PermissionsCardJson(v.permissions);
  // Never null: the page iterates it.
  o["actions"] = Strings(v.actions);
  return o;
}

Value ChromeJson(const uistate::Chrome& c) {
  Value o = Value::object();
  o["detailsExpanded"] = c.details_expanded;
  o["toggleLabel"] = c.toggle_label;
  o["installLabel"] = c.install_label;
  o["versionLine"] = c.version_line;
  o["showBanner"] = c.show_banner;
  o["bannerText"] = c.banner_text;
  o["canUpgrade"] = c.can_upgrade;
  o["updateActionLabel"] = c.update_action_label;
  o["bannerBusy"] = c.banner_busy;
  o["upgradeEnabled"] = c.upgrade_enabled;
  o["installEnabled"] = c.install_enabled;
  o["dismissEnabled"] = c.dismiss_enabled;
  o["showUpgradeBlocked"] = c.show_upgrade_blocked;
  o["upgradeBlockedText"] = c.upgrade_blocked_text;
  o["showUpdateError"] = c.show_update_error;
  o["updateErrorText"] = c.update_error_text;
  o["showPanelStatus"] = c.show_panel_status;
  o["panelStatusText"] = c.panel_status_text;
  o["showUpdateCheckLine"] = c.show_update_check_line;
  o["updateCheckLine"] = c.update_check_line;
  o["showInstallAction"] = c.show_install_action;
  o["showMainInstall"] = c.show_main_install;
  o["showManagedByMSI"] = c.show_managed_by_msi;
  json::PutIfNotEmpty(o, "managedByMSIText", c.managed_by_msi_text);
  return o;
}

Value BuildViewPayload(const PayloadInput& in) {
  const std::string lang = uistate::NormalizeLanguage(in.screen.lang);
  const Screen screen = BuildScreen(in.screen);
  const hostlabels::Labels l = hostlabels::For(lang);

  Value o = Value::object();
  o["view"] = ViewJson(in.screen.view);
  o["chrome"] = ChromeJson(in.screen.chrome);
  o["card"] = CardNameOf(in.screen.view.card);
  if (in.consent) o["consent"] = ConsentJson(lang, in);
  o["preApproval"] = PreApprovalJson(lang);
  o["copied"] = in.screen.copied;
  o["platform"] = kPayloadPlatform;
  o["installSupported"] = false;
  Value labels = Value::object();
  for (const auto& [name, key] : kLabels) labels[std::string(name)] = l.Text(key);
  o["labels"] = std::move(labels);
  o["language"] = DeclaredLanguage(in.screen.lang);
  Value languages = Value::array();
  for (const i18n::Language& language : i18n::Languages()) {
    Value option = Value::object();
    option["code"] = language.code;
    option["nativeName"] = language.native_name;
    languages.push_back(std::move(option));
  }
  o["languages"] = std::move(languages);
  o["account"] = AccountRowJson(in.screen.account, in.screen.autostart);
  o["screen"] = ScreenJson(screen);
  return o;
}

Value GetView(ViewSource& c) {
  hostui::Snapshot snap = c.GetSnapshot();
  PayloadInput in;
  in.now = c.Now();
  in.screen.lang = c.Language();
  in.screen.view = std::move(snap.view);
  in.screen.chrome = std::move(snap.chrome);
  in.screen.copied = snap.copied;
  in.screen.file_busy = c.FileBusy();
  in.screen.caps.consent_in_window = c.ConsentInWindow();
  in.screen.account = c.AccountRow();
  in.screen.autostart = c.AutostartRow();
  in.screen.start = c.StartQuestionView();
  if (snap.pending && !c.ConsentDecided(snap.pending->request_id)) {
    const std::string& id = snap.pending->request_id;
    // Marked before the wait is read: the delay runs from this first showing.
    c.MarkConsentShown(id);
    in.approve_wait = c.ConsentApproveWait(id);
    in.approve_delay_on = c.ConsentApproveDelay() > std::chrono::nanoseconds::zero();
    in.screen.consent = true;
    in.consent = std::move(snap.pending);
  }
  return BuildViewPayload(in);
}

namespace {

class ControllerSource final : public ViewSource {
 public:
  explicit ControllerSource(hostui::Controller& c) : c_(c) {}
  hostui::Snapshot GetSnapshot() override { return c_.GetSnapshot(); }
  std::string Language() override { return c_.Language(); }
  bool FileBusy() override { return c_.Status().file.active; }
  bool ConsentInWindow() override { return c_.ConsentInWindow(); }
  bool ConsentDecided(const std::string& id) override { return c_.ConsentDecided(id); }
  void MarkConsentShown(const std::string& id) override { c_.MarkConsentShown(id); }
  std::chrono::nanoseconds ConsentApproveWait(const std::string& id) override {
    return c_.ConsentApproveWait(id);
  }
  std::chrono::nanoseconds ConsentApproveDelay() override { return c_.ConsentApproveDelay(); }
  std::chrono::system_clock::time_point Now() override { return c_.Now(); }
  hostui::AccountView AccountRow() override { return c_.AccountRow(); }
  hostui::AutostartView AutostartRow() override { return c_.AutostartRow(); }
  std::optional<hostui::StartQuestion> StartQuestionView() override {
    return c_.StartQuestionView();
  }

 private:
  hostui::Controller& c_;
};

}  // namespace

Value GetView(hostui::Controller& controller) {
  ControllerSource source(controller);
  return GetView(source);
}

}  // namespace qv::desktop
