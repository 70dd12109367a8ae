#include "desktop/screen/blocks.h"

#include <string>
#include <utility>

#include "foundation/i18n/i18n.h"
#include "hostui/uistate/view_model.h"

namespace qv::desktop::blocks {
namespace {

constexpr std::string_view kDotPrefix = "● ";

std::string Tr(std::string_view lang, std::string_view key) { return i18n::T(lang, key); }

ScreenBlock Start(std::string id, std::string kind) {
  return ScreenBlock{.id = std::move(id), .kind = std::move(kind), .elements = {}};
}

void Add(ScreenBlock& b, ScreenElement e) { b.elements.push_back(std::move(e)); }

// A text element appended only when its text is set.
void AddText(ScreenBlock& b, std::string id, std::string style, const std::string& text) {
  if (text.empty()) return;
  Add(b, {.id = std::move(id), .kind = "text", .style = std::move(style), .text = text});
}

std::string WithoutDot(const std::string& text) {
  if (text.starts_with(kDotPrefix)) return text.substr(kDotPrefix.size());
  return text;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// The owner part of an account line: what follows its first ": ".
std::string OwnerPart(const std::string& line) {
  const auto at = line.find(": ");
  if (at == std::string::npos) return {};
  return line.substr(at + 2);
}

ScreenBlock PendingBlock(const uistate::View& v) {
  ScreenBlock b = Start("pending", "card");
  AddText(b, "pending.title", "title", v.title);
  AddText(b, "pending.body", "body", v.body);
  AddText(b, "pending.hint", "note", v.hint);
  return b;
}

ScreenBlock EndedBlock(std::string_view lang, const uistate::View& v) {
  ScreenBlock b = Start("ended", "card");
  AddText(b, "ended.title", "title", v.title);
  // The ended card shows the hint (on the error card the error text), never
  // the body.
  AddText(b, "ended.hint", "body", v.hint);
  if (v.show_reconnect) {
    Add(b, {.id = "ended.reconnect",
            .kind = "button",
            .text = Tr(lang, "host.action.reconnect"),
            .action = "reconnect",
            .emphasis = "filled"});
  }
  return b;
}

ScreenBlock ConnectingBlock(const uistate::View& v) {
  ScreenBlock b = Start("connecting", "card");
  AddText(b, "connecting.title", "title", v.title);
  AddText(b, "connecting.body", "body", v.body);
  return b;
}

ScreenElement OwnerChangeText(const AccountView& a) {
  return {.id = "account.ownerChange",
          .kind = "text",
          .style = "smallBold",
          .text = a.owner_change,
          .row = "account.ownerChange"};
}

ScreenElement OwnerChangeDismiss(const AccountView& a) {
  return {.id = "account.ownerChangeDismiss",
          .kind = "button",
          .text = a.owner_change_dismiss,
          .action = "dismiss_owner_change",
          .row = "account.ownerChange",
          .end = true};
}

void AddOwnerChange(ScreenBlock& b, const AccountView& a) {
  if (a.owner_change.empty()) return;
  Add(b, OwnerChangeText(a));
  Add(b, OwnerChangeDismiss(a));
}

}  // namespace

ScreenBlock StartBlock(const StartQuestion& q) {
  ScreenBlock b = Start("start", "card");
  AddText(b, "start.title", "title", q.title);
  AddText(b, "start.line", "body", q.line);
  Add(b, {.id = "start.action",
          .kind = "button",
          .text = q.action_label,
          .action = "start_run",
          .emphasis = "filled",
          .disabled = q.busy,
          .shield = q.shield,
          .row = "start.actions"});
  Add(b, {.id = "start.notNow",
          .kind = "button",
          .text = q.not_now,
          .action = "start_not_now",
          .disabled = q.busy,
          .row = "start.actions"});
  return b;
}

ScreenBlock UpdateBlock(std::string_view lang, const uistate::Chrome& c) {
  ScreenBlock b = Start("update", "banner");
  if (!c.show_banner) return b;
  AddText(b, "update.text", "line", c.banner_text);
  if (c.show_upgrade_blocked) AddText(b, "update.blocked", "note", c.upgrade_blocked_text);
  // While an upgrade is carried out the banner shows its text only.
  if (c.banner_busy) return b;
  Add(b, {.id = "update.action",
          .kind = "button",
          .text = c.update_action_label,
          .action = "upgrade",
          .emphasis = "brand",
          .disabled = !c.upgrade_enabled,
          .row = "update.actions",
          .end = true});
  Add(b, {.id = "update.dismiss",
          .kind = "button",
          .text = Tr(lang, "host.action.notNow"),
          .action = "dismiss_update",
          .disabled = !c.dismiss_enabled,
          .row = "update.actions",
          .end = true});
  return b;
}

ScreenBlock AdvanceBlock(const uistate::View& v) {
  ScreenBlock b = Start("advance", "amber");
  if (v.show_pre_approval_session) {
    AddText(b, "advance.title", "lineBold", v.pre_approval_session_title);
    AddText(b, "advance.text", "small", v.pre_approval_session_text);
  } else if (v.show_pre_approval_receipt) {
    AddText(b, "advance.title", "lineBold", v.pre_approval_receipt_title);
    AddText(b, "advance.text", "small", v.pre_approval_receipt_text);
    Add(b, {.id = "advance.dismiss",
            .kind = "button",
            .text = v.pre_approval_receipt_action,
            .action = "dismiss_preapproval"});
  }
  return b;
}

ScreenBlock StateBlock(std::string_view lang, const ScreenInput& in) {
  switch (in.view.card) {
    case uistate::Card::kCode:
      return CodeBlock(lang, in);
    case uistate::Card::kPending:
      return PendingBlock(in.view);
    case uistate::Card::kActive:
    case uistate::Card::kRecovery:
      return SessionBlock(lang, in);
    case uistate::Card::kEnded:
    case uistate::Card::kError:
      return EndedBlock(lang, in.view);
    case uistate::Card::kConnecting:
      break;
  }
  // Connecting, and any card number the model does not know.
  return ConnectingBlock(in.view);
}

ScreenBlock CodeBlock(std::string_view lang, const ScreenInput& in) {
  const uistate::View& v = in.view;
  const CodeOptions& o = in.access.code;
  ScreenBlock b = Start("code", "card");
  AddText(b, "code.title", "title", v.title);
  Add(b, {.id = "code.value", .kind = "code", .style = "code", .text = v.code, .row = "code"});
  const std::string copy = Tr(lang, "host.action.copyAccessible");
  Add(b, {.id = "code.copy",
          .kind = "icon",
          .text = copy,
          .action = "copy_code",
          .disabled = !v.show_copy || v.code.empty(),
          .checked = in.copied,
          .hint = in.copied ? Tr(lang, "host.action.copied") : copy,
          .row = "code",
          .end = true});
  AddText(b, "code.hint", "quiet", v.hint);
  AddText(b, "code.warning", "smallBold", v.code_warning);
  if (o.action.empty()) return b;
  if (o.armed) {
    Add(b, {.id = "code.armed.title",
            .kind = "text",
            .style = "lineBold",
            .text = o.armed_title,
            .box = "amber"});
    Add(b, {.id = "code.armed.text",
            .kind = "text",
            .style = "small",
            .text = o.armed_text,
            .box = "amber"});
    if (!o.armed_until.empty()) {
      Add(b, {.id = "code.armed.until",
              .kind = "text",
              .style = "small",
              .text = o.armed_until,
              .box = "amber"});
    }
  }
  Add(b, {.id = "code.option",
          .kind = "button",
          .text = o.action_label,
          .action = o.action == "cancel_temporary" ? "cancel_preapproval" : "arm_preapproval"});
  return b;
}

ScreenBlock SessionBlock(std::string_view lang, const ScreenInput& in) {
  const uistate::View& v = in.view;
  const uistate::SessionCardVisibility vis = uistate::SessionCardLayout(v, v.card);
  const std::string& list_session = in.access.list_session;
  ScreenBlock b = Start("session", "card");
  AddText(b, "session.title", "title", v.title);
  if (vis.operator_line) AddText(b, "session.operator", "operator", v.operator_line);
  if (!list_session.empty()) {
    AddText(b, "session.detail", "line", list_session);
  } else if (vis.operator_detail) {
    AddText(b, "session.detail", "quiet", v.operator_detail);
  }
  if (vis.allowed) AddText(b, "session.allowed", "body", v.allowed);
  if (vis.audio) {
    // Kept even without a text, so that the off button keeps its row.
    Add(b, {.id = "session.audio",
            .kind = "text",
            .style = "smallBold",
            .text = v.audio_text,
            .row = "session.audio"});
    if (v.show_audio_off) {
      Add(b, {.id = "session.audioOff",
              .kind = "button",
              .text = v.audio_off_label,
              .action = "audio_off",
              .row = "session.audio",
              .end = true});
    }
  }
  if (vis.countdown) AddText(b, "session.countdown", "countdown", v.countdown);
  if (vis.file_row) {
    Add(b, {.id = "session.file",
            .kind = "text",
            .style = "quiet",
            .text = v.file_line,
            .row = "session.file"});
    Add(b, {.id = "session.openFolder",
            .kind = "link",
            .text = Tr(lang, "host.action.openFolder"),
            .action = "open_folder",
            .row = "session.file",
            .end = true});
  }
  if (vis.send) {
    Add(b, {.id = "session.send",
            .kind = "button",
            .text = Tr(lang, "host.action.sendFile"),
            .action = "send_file",
            .disabled = in.file_busy});
  }
  if (vis.hint) AddText(b, "session.hint", "quiet", v.hint);
  // A company-access session offers no fraud report.
  if (vis.report && list_session.empty()) {
    Add(b, {.id = "session.report",
            .kind = "button",
            .text = v.fraud_report_label,
            .action = "report_fraud",
            .row = "session.actions"});
  }
  if (vis.end) {
    Add(b, {.id = "session.end",
            .kind = "button",
            .text = v.end_label,
            .action = "end_session",
            .emphasis = "danger",
            .row = "session.actions",
            .end = true});
  }
  return b;
}

ScreenBlock PermanentBlock(std::string_view lang, const PermanentCard& c) {
  ScreenBlock b = Start("permanent", "card");
  if (!c.visible || c.state == "session") return b;
  ScreenElement title{.id = "permanent.title",
                      .kind = "text",
                      .style = "title",
                      .text = Tr(lang, "host.access.title")};
  if (c.collapsible) {
    title.kind = "disclosure";
    title.action = "access:toggle";
    title.checked = c.expanded;
  }
  Add(b, std::move(title));
  Add(b, {.id = "permanent.text",
          .kind = "text",
          .style = "line",
          .text = WithoutDot(c.text),
          .dot = c.dot,
          .row = "permanent.status"});
  if (!c.action.empty()) {
    Add(b, {.id = "permanent.action",
            .kind = "button",
            .text = c.action_label,
            .action = "access:" + c.action,
            .disabled = !c.action_enabled,
            .shield = c.shield,
            .row = "permanent.status",
            .end = true});
  }
  AddText(b, "permanent.details", "quiet", JoinLines(c.details));
  int n = 0;
  for (const PermanentStep& step : c.steps) PermanentStepElements(b, ++n, step);
  return b;
}

void PermanentStepElements(ScreenBlock& b, int n, const PermanentStep& s) {
  const std::string row = "permanent." + s.id;
  const std::string control = row + ".control";
  const bool done = s.state == "done";
  Add(b, {.id = row,
          .kind = "step",
          .style = "line",
          .text = s.title,
          .disabled = s.state == "later",
          .checked = done,
          .row = row,
          .mark = done ? std::string("✓") : std::to_string(n)});
  if (!s.link.empty()) {
    Add(b, {.id = "permanent.unlink",
            .kind = "link",
            .text = s.link_label,
            .action = "access:" + s.link,
            .hint = s.link_hint,
            .row = row,
            .end = true});
  }
  if (!s.note.empty()) {
    Add(b, {.id = "permanent.waiting",
            .kind = "text",
            .style = "quiet",
            .text = s.note,
            .indent = true});
  }
  if (s.question) {
    const AccountConfirmView& q = *s.question;
    Add(b, {.id = "permanent.question",
            .kind = "text",
            .style = "lineBold",
            .text = q.question,
            .indent = true});
    if (!q.scam.empty()) {
      Add(b, {.id = "permanent.scam",
              .kind = "text",
              .style = "note",
              .text = q.scam,
              .indent = true});
    }
    if (!q.since.empty()) {
      Add(b, {.id = "permanent.since",
              .kind = "text",
              .style = "quiet",
              .text = q.since,
              .indent = true});
    }
    Add(b, {.id = "permanent.no",
            .kind = "button",
            .text = q.no_label,
            .action = "access:answer_no",
            .row = "permanent.answer",
            .indent = true});
    Add(b, {.id = "permanent.yes",
            .kind = "button",
            .text = q.yes_label,
            .action = "access:answer_yes",
            .disabled = !q.yes_enabled,
            .row = "permanent.answer",
            .indent = true});
  }
  if (!s.action.empty()) {
    std::string id = "permanent.action";
    if (s.id == "signin") id = "permanent.open";
    if (s.id == "install") id = "permanent.installAction";
    ScreenElement action{.id = std::move(id),
                         .kind = "button",
                         .text = s.action_label,
                         .action = "access:" + s.action,
                         .emphasis = s.filled ? "filled" : "",
                         .disabled = !s.action_enabled,
                         .shield = s.shield,
                         .row = control,
                         .indent = true};
    if (!s.menu.empty()) {
      action.kind = "split";
      action.menu.push_back({.text = s.menu_label, .action = "access:" + s.menu});
    }
    Add(b, std::move(action));
    if (!s.cancel.empty()) {
      Add(b, {.id = "permanent.cancel",
              .kind = "link",
              .text = s.cancel,
              .action = "access:signin_cancel",
              .row = control,
              .indent = true});
    }
  }
  if (!s.refusal.empty()) {
    Add(b, {.id = "permanent.refusal",
            .kind = "text",
            .style = "note",
            .text = s.refusal,
            .row = s.retry.empty() ? "" : row + ".refusal",
            .indent = true});
    if (!s.retry.empty()) {
      Add(b, {.id = "permanent.retry",
              .kind = "button",
              .text = s.retry,
              .action = "access:retry",
              .row = row + ".refusal",
              .indent = true});
    }
  }
}

ScreenBlock SessionAccessBlock(const PermanentCard& c) {
  ScreenBlock b = Start("access", "row");
  if (!c.visible || c.state != "session") return b;
  // Unlike the permanent card's status line, the access row shows the dot
  // also when only the text carried it.
  Add(b, {.id = "access.text",
          .kind = "text",
          .style = "small",
          .text = WithoutDot(c.text),
          .dot = c.dot || c.text.starts_with(kDotPrefix),
          .row = "access"});
  if (!c.link.empty()) {
    Add(b, {.id = "access.link",
            .kind = "link",
            .text = c.link_label,
            .action = "access:" + c.link,
            .row = "access",
            .end = true});
  }
  return b;
}

ScreenBlock HelperBlock(const std::optional<AccessHelperLine>& line) {
  ScreenBlock b = Start("helper", "row");
  if (!line) return b;
  Add(b,
      {.id = "helper.text", .kind = "text", .style = "small", .text = line->text, .row = "helper"});
  if (!line->cancel.empty()) {
    Add(b, {.id = "helper.cancel",
            .kind = "button",
            .text = line->cancel,
            .action = "helper_cancel",
            .row = "helper",
            .end = true});
  }
  return b;
}

bool AccountLineRepeatsCard(bool permanent_shown, std::string_view card_text,
                            const AccountView& a) {
  if (!permanent_shown || a.confirm || !a.copy_link.empty() || !a.cancel_link.empty()) {
    return false;
  }
  if (a.action == "enroll") return a.note.empty();
  if (a.action == "unenroll") {
    const std::string owner = OwnerPart(a.line);
    return !owner.empty() && card_text.find(owner) != std::string_view::npos;
  }
  return false;
}

ScreenBlock AccountBlock(std::string_view lang, bool compact, bool permanent_shown,
                         const AccountView& a, const PermanentCard& card) {
  ScreenBlock b = Start("account", "row");
  if (!a.visible || (compact && !a.confirm)) return b;
  if (permanent_shown && (card.collapsible || !card.steps.empty())) {
    // The card carries the account's steps; only the owner-change line stays.
    AddOwnerChange(b, a);
    return b;
  }
  if (a.confirm) {
    const AccountConfirmView& q = *a.confirm;
    AddText(b, "account.lead", "small", q.lead);
    AddText(b, "account.since", "quiet", q.since);
    AddText(b, "account.email", "email", q.email);
    AddText(b, "account.isYours", "lineBold", q.is_yours);
    AddText(b, "account.scam", "note", q.scam);
    Add(b, {.id = "account.no",
            .kind = "button",
            .text = q.no_label,
            .action = "account_no",
            .row = "account.question",
            .end = true});
    Add(b, {.id = "account.yes",
            .kind = "button",
            .text = q.yes_label,
            .action = "account_yes",
            .disabled = !q.yes_enabled,
            .row = "account.question",
            .end = true});
    // The question's own text is not repeated in the row.
    return b;
  }
  ScreenElement action{.id = "account.action",
                       .kind = "button",
                       .text = a.action_label,
                       .action = "account_action",
                       .disabled = !a.action_enabled,
                       .row = "account.line",
                       .end = true};
  if (a.action == "enroll") {
    action.kind = "split";
    action.action = "enroll_open";
    action.menu.push_back({.text = Tr(lang, "host.account.copyLink"), .action = "copy_link"});
    action.disabled = !a.action_enabled && !a.waiting;
  }
  const bool repeats = AccountLineRepeatsCard(permanent_shown, card.text, a);
  if (!repeats) {
    Add(b, {.id = "account.line",
            .kind = "text",
            .style = "small",
            .text = a.line,
            .row = "account.line"});
    // Unlinking is offered in the details instead.
    if (!a.action.empty() && a.action != "unenroll" && !a.waiting) Add(b, action);
  }
  std::string note = a.note;
  if (a.waiting && a.link_copied) note = Tr(lang, "host.account.linkCopied");
  const std::string owner = OwnerPart(a.line);
  const bool note_names_owner = repeats && a.action == "unenroll" && !owner.empty() &&
                                a.note.find(owner) != std::string::npos;
  if (!note.empty() && !note_names_owner) {
    Add(b, {.id = "account.note", .kind = "text", .style = "quiet", .text = note});
  }
  if (a.waiting) {
    action.row = "account.wait";
    action.end = false;
    Add(b, std::move(action));
    Add(b, {.id = "account.cancelLink",
            .kind = "link",
            .text = a.cancel_link,
            .action = "cancel_link",
            .row = "account.wait"});
  }
  AddOwnerChange(b, a);
  return b;
}

ScreenBlock NoticesBlock(std::string_view lang, const ScreenInput& in) {
  const uistate::View& v = in.view;
  const uistate::Chrome& c = in.chrome;
  ScreenBlock b = Start("notices", "notices");
  auto note = [&](std::string id, const std::string& text, std::string row = {}) {
    Add(b, {.id = std::move(id),
            .kind = "text",
            .style = "note",
            .text = text,
            .row = std::move(row),
            .edge = true});
  };
  if (v.show_network_hint) note("notice.network", v.network_hint_text);
  if (v.show_emergency_notice) note("notice.emergency", v.emergency_text);
  if (c.show_update_error) note("notice.updateError", c.update_error_text);
  if (v.show_restart) {
    note("notice.restart", v.restart_text, "notice.restart");
    Add(b, {.id = "notice.restartCancel",
            .kind = "button",
            .text = Tr(lang, "host.action.cancel"),
            .action = "cancel_restart",
            .row = "notice.restart",
            .end = true,
            .edge = true});
  }
  if (v.show_reattach) {
    note("notice.reattach", v.reattach_text, "notice.reattach");
    Add(b, {.id = "notice.reattachClear",
            .kind = "button",
            .text = Tr(lang, "host.reattach.clear"),
            .action = "clear_reattach",
            .row = "notice.reattach",
            .end = true,
            .edge = true});
  }
  if (v.show_returned) note("notice.returned", v.returned_text);
  if (v.show_diag_upload) note("notice.diagUpload", v.diag_upload_text);
  if (v.show_fraud_report && !v.fraud_report_text.empty()) {
    Add(b, {.id = "notice.fraudRecent",
            .kind = "text",
            .style = "small",
            .text = v.fraud_report_text,
            .row = "notice.fraudRecent"});
    Add(b, {.id = "notice.fraudReport",
            .kind = "button",
            .text = v.fraud_report_label,
            .action = "report_fraud",
            .row = "notice.fraudRecent",
            .end = true});
  }
  if (v.show_fraud_receipt) {
    Add(b, {.id = "notice.fraudReceipt",
            .kind = "text",
            .style = "small",
            .text = v.fraud_receipt_text,
            .row = "notice.fraudReceipt"});
    if (!v.fraud_receipt_text.empty()) {
      Add(b, {.id = "notice.fraudReceiptDismiss",
              .kind = "button",
              .text = v.fraud_receipt_dismiss,
              .action = "dismiss_fraud_receipt",
              .row = "notice.fraudReceipt",
              .end = true});
    }
  }
  const AccessReceipt& r = in.access.receipt;
  if (r.visible) {
    Add(b, {.id = "notice.receipt",
            .kind = "text",
            .style = "small",
            .text = r.title + "\n" + JoinLines(r.lines)});
    Add(b, {.id = "notice.receiptOK",
            .kind = "button",
            .text = r.dismiss,
            .action = "receipt_dismiss",
            .row = "notice.receipt"});
  }
  return b;
}

ScreenBlock MoreBlock(std::string_view lang, bool compact, const ScreenInput& in) {
  const uistate::Chrome& c = in.chrome;
  const AccountView& a = in.account;
  ScreenBlock b = Start("more", "card");
  if (c.show_install_action && !compact) {
    Add(b, {.id = "more.install",
            .kind = "button",
            .text = c.install_label,
            .action = "install",
            .disabled = !c.install_enabled});
  }
  if (c.show_managed_by_msi) AddText(b, "more.managed", "quiet", c.managed_by_msi_text);
  const bool account_row = a.visible && !a.confirm;
  if (account_row && in.autostart.visible) {
    Add(b, {.id = "more.autostart",
            .kind = "check",
            .text = in.autostart.label,
            .action = "set_autostart",
            .disabled = !in.autostart.enabled,
            .checked = in.autostart.checked});
    AddText(b, "more.autostartNote", "quiet", in.autostart.note);
  }
  if (account_row && a.action == "unenroll" && a.action_enabled && !in.caps.access.binding) {
    Add(b, {.id = "more.unlink",
            .kind = "link",
            .text = Tr(lang, "host.account.unlinkThis"),
            .action = "account_action"});
  }
  Add(b, {.id = "more.version",
          .kind = "text",
          .style = "quiet",
          .text = c.version_line,
          .box = "info"});
  if (c.show_update_check_line) {
    Add(b, {.id = "more.update",
            .kind = "text",
            .style = "quiet",
            .text = c.update_check_line,
            .box = "info"});
  }
  if (c.show_panel_status) {
    Add(b, {.id = "more.status",
            .kind = "text",
            .style = "quiet",
            .text = c.panel_status_text,
            .box = "info"});
  }
  return b;
}

}  // namespace qv::desktop::blocks
