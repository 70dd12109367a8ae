// The card state machine and the update strip.
#include <string>

#include "core/format.h"
#include "hostui/hostlabels/hostlabels.h"
#include "hostui/uistate/view_model.h"

namespace qv::uistate {

namespace {

using hostlabels::Labels;

std::string ReattachTextFor(const Labels& l, const Status& s, Time now) {
  std::vector<hostlabels::ReattachNotice> notices;
  for (const auto& n : s.reattach_notices) {
    if (n.until == Time{}) continue;
    notices.push_back({n.operator_name, FormatRFC3339(n.until)});
  }
  if (notices.empty()) return "";
  return l.ReattachNoticesText(notices, now);
}

PermissionsCard PermissionCard(const Labels& l, const PermissionState& p, bool request_pending,
                               bool session_active) {
  PermissionsCard card;
  if (!p.Missing()) return card;
  card.show = true;
  card.title = l.Text("host.permission.cardTitle");
  card.relaunch_label = l.Text("host.permission.relaunch");
  card.pending = request_pending;
  if (p.unstable_location) card.location_notice = l.Text("host.permission.locationNotice");

  PermissionRow access;
  access.key = "accessibility";
  access.label = l.Text("host.permission.accessibilityRow");
  access.granted = p.accessibility;
  if (!p.accessibility) {
    access.show_action = true;
    access.action_label = l.Text("host.permission.openSettings");
  }
  card.rows.push_back(std::move(access));

  const bool relaunch = p.screen_recording_needs_relaunch || p.screen_recording_relaunch_suggested;
  PermissionRow screen;
  screen.key = "screen";
  screen.label = l.Text("host.permission.screenRow");
  screen.granted = p.screen_recording;
  if (!p.screen_recording) {
    if (relaunch) {
      screen.hint = l.Text("host.permission.relaunchRowHint");
    } else {
      screen.show_action = true;
      screen.action_label = l.Text("host.permission.openSettings");
      screen.hint = l.Text("host.permission.listHint");
    }
  }
  card.rows.push_back(std::move(screen));

  if (!session_active && !p.screen_recording) {
    if (p.screen_recording_needs_relaunch) {
      card.show_relaunch = true;
      card.relaunch_hint = l.Text("host.permission.relaunchHint");
    } else if (p.screen_recording_relaunch_suggested) {
      card.show_relaunch = true;
      card.relaunch_hint = l.Text("host.permission.relaunchNeutralHint");
    }
  }
  return card;
}

// Operator lines, what the operator may do and the file row of cards 3 and 4.
void SessionParts(const Labels& l, const Status& s, View& v) {
  v.operator_line = l.OperatorLine(s.active_admin);
  if (const auto name = s.ActiveAdminName(); !name.empty()) {
    v.operator_detail = l.Format("host.consent.nameSelfEnteredLine", {{"name", name}});
  }
  v.allowed = l.AllowedText(s.permissions);
  if (s.file.granted) {
    v.show_send_file = true;
    v.show_file = true;
    v.file_line = l.FileAccessText({.active = s.file.active,
                                    .direction = s.file.direction,
                                    .name = s.file.name,
                                    .bytes = s.file.bytes,
                                    .total = s.file.total,
                                    .destination = s.file.destination,
                                    .error = s.file.error});
  }
  v.show_end = true;
  v.actions.push_back("end_session");
  if (v.show_send_file) v.actions.push_back("send_file");
}

// Within the first second of a restoration the card stays on the session
// and only notes that the video is coming back: short hiccups should not
// flash the recovery card.
bool RecoveryHeld(const Status& s, Time now) {
  if (s.recovering_since == Time{} || s.recovering_since > now) return false;
  return now - s.recovering_since < std::chrono::seconds(1);
}

void ApplyAudio(const Labels& l, const Status& s, View& v) {
  if (s.audio.granted || s.audio.off) {
    v.audio_text = l.AudioIndicatorText(s.audio.capturing, s.audio.paused, s.audio.off);
  }
  if (s.audio.granted && !s.audio.off) {
    v.show_audio_off = true;
    v.audio_off_label = l.Text("host.action.audioOff");
    v.actions.push_back("audio_off");
  }
}

void ApplyFraudReport(const Labels& l, const Status& s, View& v) {
  const auto& f = s.fraud_report;
  switch (v.card) {
    case Card::kConnecting:
    case Card::kCode:
    case Card::kEnded:
    case Card::kError:
      if (!f.recent_operator.empty()) {
        v.show_fraud_report = true;
        v.fraud_report_text = l.Format("host.fraud.recent", {{"name", f.recent_operator}});
      }
      break;
    case Card::kActive:
    case Card::kRecovery:
      v.show_fraud_report = f.active;
      break;
    case Card::kPending:
      break;
  }
  if (v.show_fraud_report) {
    v.fraud_report_label = l.Text("host.fraud.report");
    v.actions.push_back("report_fraud");
  }
  if (f.receipt == "sending") {
    v.show_fraud_receipt = true;
    v.fraud_receipt_text = l.Text("host.fraud.sending");
  } else if (f.receipt == "sent" || f.receipt == "failed") {
    v.show_fraud_receipt = true;
    v.fraud_receipt_text = l.Text(f.receipt == "sent" ? "host.fraud.sent" : "host.fraud.failed");
    v.fraud_receipt_dismiss = l.Text("host.fraud.dismiss");
    v.actions.push_back("dismiss_fraud_receipt");
  }
}

void ApplyNotices(const Labels& l, const Status& s, Time now, const std::string& reattach,
                  View& v) {
  if (v.show_restart) v.restart_text = l.Text("host.restart.notice");
  if (v.show_reattach) v.reattach_text = reattach;
  if (s.returned && s.returned->at != Time{}) {
    v.show_returned = true;
    v.returned_text = l.ReturnedText(s.returned->operator_name, s.returned->at, now);
  }
  if (s.diag_uploaded_at != Time{}) {
    v.show_diag_upload = true;
    v.diag_upload_text = l.DiagUploadText(s.diag_uploaded_at, now);
  }
  if (v.show_network_hint) v.network_hint_text = l.Text("host.network.hint");
  if (v.show_emergency_notice) v.emergency_text = l.Text("host.session.emergency.notice");
  if (v.show_pre_approval_armed) {
    v.window_title = l.Text("host.app.preApprovalArmedTitle");
    v.pre_approval_armed_title = l.Text("host.preApproval.armedTitle");
    v.pre_approval_armed_text = l.Text("host.preApproval.armedText");
    v.pre_approval_armed_until = l.PreApprovalArmedUntilText(s.pre_approval_expires_at, now);
  }
  if (v.show_pre_approval_session) {
    v.pre_approval_session_title = l.Text("host.preApproval.sessionTitle");
    v.pre_approval_session_text =
        l.PreApprovalSessionText(s.pre_approval_session_connected_at, s.pre_approval_granted_at);
  }
  if (v.show_pre_approval_receipt) {
    const auto& r = *s.pre_approval_receipt;
    v.pre_approval_receipt_title = l.Text("host.preApproval.receiptTitle");
    v.pre_approval_receipt_text =
        l.PreApprovalReceiptText(r.operator_name, r.started_at, r.ended_at);
    v.pre_approval_receipt_action = l.Text("host.preApproval.receiptDismiss");
  }
}

void ApplyCard(const Labels& l, const Status& s, Time now, View& v) {
  if (s.pending) {
    v.card = Card::kPending;
    v.title = l.Text("host.card.pendingTitle");
    v.body = l.Text("host.card.pendingBody");
    v.hint = l.Text("host.card.pendingHint");
    v.status_text = l.Text("host.status.incomingRequest");
    v.actions = {"approve", "deny"};
  } else if (s.recovering && s.active && RecoveryHeld(s, now)) {
    v.card = Card::kActive;
    v.title = l.Text("host.card.activeTitle");
    v.hint = l.Text("host.card.activeHint");
    v.countdown = l.Text("host.card.recoveryNote");
    v.show_recovery_note = true;
    SessionParts(l, s, v);
  } else if (s.recovering && s.active) {
    v.card = Card::kRecovery;
    v.title = l.Text("host.card.recoveryTitle");
    v.hint = l.Text("host.card.recoveryHint");
    v.countdown = l.RecoveryLine(s.resume_deadline, now).text;
    SessionParts(l, s, v);
  } else if (s.active) {
    v.card = Card::kActive;
    v.title = l.Text("host.card.activeTitle");
    v.hint = l.Text("host.card.activeHint");
    SessionParts(l, s, v);
  } else if (s.state == "ended" || (!s.connected && !s.error.empty())) {
    if (s.error.empty()) {
      v.card = Card::kEnded;
      v.title = l.Text("host.card.endedTitle");
      v.hint = l.Text("host.card.endedHint");
    } else {
      v.card = Card::kError;
      v.title = l.Text("host.card.errorTitle");
      v.hint = s.error;
    }
    v.show_reconnect = true;
    v.actions = {"reconnect"};
  } else if (s.connected && !s.session_code.empty()) {
    v.card = Card::kCode;
    v.title = l.Text("host.card.codeTitle");
    v.hint = l.Text("host.card.codeHint");
    v.code = l.CodeText(s.session_code);
    v.show_code = true;
    v.show_copy = true;
    if (kScamWarning) v.code_warning = l.Text("host.card.codeScamWarning");
    v.actions = {"copy_code"};
    if (kPreApprovalOffer && !s.pre_approval_armed) {
      v.show_pre_approval_offer = true;
      v.pre_approval_offer_label = l.Text("host.preApproval.offer");
      v.actions.push_back("arm_preapproval");
    }
  } else {
    v.card = Card::kConnecting;
    v.title = l.Text("host.card.connectingTitle");
    v.body = l.Text("host.card.connectingBody");
    v.hint = l.Text("host.card.connectingHint");
  }
}

}  // namespace

std::string_view CardName(Card card) {
  switch (card) {
    case Card::kConnecting:
      return "connecting";
    case Card::kCode:
      return "code";
    case Card::kPending:
      return "pending";
    case Card::kActive:
      return "active";
    case Card::kRecovery:
      return "recovery";
    case Card::kEnded:
      return "ended";
    case Card::kError:
      return "error";
  }
  return "connecting";
}

std::string NormalizeLanguage(std::string_view code) { return hostlabels::For(code).lang; }

View ComputeLang(const Status& s, Time now, std::string_view code) {
  const Labels l = hostlabels::For(code);
  const std::string reattach = ReattachTextFor(l, s, now);

  View v;
  v.status_text = l.StatusText({.connected = s.connected,
                                .state = s.state,
                                .session_code = s.session_code,
                                .active_admin = s.active_admin,
                                .error = s.error,
                                .pending = s.pending,
                                .pre_approval_armed = s.pre_approval_armed});
  v.end_label = l.Text("host.action.endSession");
  v.show_restart = s.restarting;
  v.show_reattach = !reattach.empty();
  v.show_network_hint = s.local_network_blocked && !s.pending;
  v.show_emergency_notice = s.active && s.emergency_active;
  v.show_pre_approval_armed = s.pre_approval_armed;
  v.show_pre_approval_session = s.pre_approval_session_active;
  v.show_pre_approval_receipt = s.pre_approval_receipt.has_value() && !s.pre_approval_armed;
  v.permissions = PermissionCard(l, s.local_permissions, s.permission_pending, s.active);
  ApplyNotices(l, s, now, reattach, v);

  ApplyCard(l, s, now, v);
  if (v.card == Card::kActive || v.card == Card::kRecovery) ApplyAudio(l, s, v);
  if (kFraudReports) ApplyFraudReport(l, s, v);
  if (v.show_restart) v.actions.push_back("cancel_restart");
  if (v.show_reattach) v.actions.push_back("clear_reattach");
  if (v.show_pre_approval_armed) v.actions.push_back("cancel_preapproval");
  if (v.show_pre_approval_receipt) v.actions.push_back("dismiss_preapproval");
  return v;
}

Chrome ChromeForLang(const ChromeInput& in) {
  const Labels l = hostlabels::For(in.lang);
  Chrome c;
  c.details_expanded = in.details_expanded;
  c.toggle_label = l.DetailsToggleLabel(in.details_expanded);
  c.install_label = l.InstallActionLabel(in.installed, in.recovery_pending);
  c.version_line = in.version_line;
  c.install_enabled = !in.action_in_flight && !in.install_disabled;
  c.dismiss_enabled = !in.action_in_flight;

  if (in.managed_by_msi) {
    c.show_managed_by_msi = true;
    c.managed_by_msi_text = l.Text("host.managedByMSI");
  } else if (in.installed || in.recovery_pending) {
    c.show_install_action = true;
  } else {
    c.show_main_install = true;
  }
  if (in.install_disabled) {
    c.show_install_action = false;
    c.show_main_install = false;
  }

  if (!in.update_mode.empty() && !in.update_dismissed) {
    c.show_banner = true;
    c.can_upgrade = in.update_mode == "install";
    c.update_action_label =
        l.Text(c.can_upgrade ? "host.action.installUpdate" : "host.action.downloadVersion");
    c.upgrade_blocked_text =
        l.Text(c.can_upgrade ? "host.update.installBlocked" : "host.update.blocked");
    if (in.upgrade_in_flight) {
      c.banner_busy = true;
      c.banner_text = l.Text("host.update.inProgress");
    } else if (c.can_upgrade) {
      c.banner_text = l.Text("host.update.newerBuild");
    } else {
      c.banner_text = l.UpdateBannerText(in.update_version);
    }
    c.upgrade_enabled = !in.action_in_flight && !in.consent_busy;
    c.show_upgrade_blocked = in.consent_busy && !in.action_in_flight;
  }
  if (!in.update_error_text.empty()) {
    c.show_update_error = true;
    c.update_error_text = in.update_error_text;
  }
  if (!in.panel_status_text.empty()) {
    c.show_panel_status = true;
    c.panel_status_text = in.panel_status_text;
  }
  if (in.update_mode.empty() && in.update_check_done) {
    c.show_update_check_line = true;
    c.update_check_line =
        l.Text(in.update_check_ok ? "host.update.noUpdates" : "host.update.checkFailed");
  }
  return c;
}

SessionCardVisibility SessionCardLayout(const View& v, Card card) {
  SessionCardVisibility vis;
  if (v.card != card || (card != Card::kActive && card != Card::kRecovery)) return vis;
  vis.operator_line = !v.operator_line.empty();
  vis.operator_detail = vis.operator_line && !v.operator_detail.empty();
  vis.allowed = !v.allowed.empty();
  vis.audio = !v.audio_text.empty() || v.show_audio_off;
  vis.countdown = !v.countdown.empty() && (card == Card::kRecovery || v.show_recovery_note);
  vis.file_row = v.show_file;
  vis.send = v.show_send_file;
  vis.hint = !v.hint.empty();
  vis.end = v.show_end;
  vis.report = v.show_fraud_report;
  return vis;
}

std::vector<std::string> VisibleChildren(const SessionCardVisibility& vis) {
  const std::pair<bool, const char*> kChildren[] = {
      {vis.operator_line, "operator"},
      {vis.operator_detail, "operator-detail"},
      {vis.allowed, "allowed"},
      {vis.audio, "audio"},
      {vis.countdown, "countdown"},
      {vis.file_row, "file-row"},
      {vis.send, "send"},
      {vis.hint, "hint"},
      {vis.end, "end"},
      {vis.report, "report"},
  };
  std::vector<std::string> out;
  for (const auto& [on, name] : kChildren) {
    if (on) out.emplace_back(name);
  }
  return out;
}

bool FraudRecentVisible(const View& v) {
  return v.show_fraud_report && !v.fraud_report_text.empty();
}

bool NoticeRowsVisible(const View& v) {
  return v.show_network_hint || v.show_restart || v.show_reattach || v.show_returned ||
         v.show_diag_upload || v.show_emergency_notice || FraudRecentVisible(v) ||
         v.show_fraud_receipt;
}

}  // namespace qv::uistate
