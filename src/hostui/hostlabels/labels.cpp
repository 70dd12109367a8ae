#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/strings.h"
#include "foundation/i18n/i18n.h"
#include "hostui/hostlabels/hostlabels.h"

namespace qv::hostlabels {
namespace {

// The permissions of the signaling protocol that the window names. "audio"
// has no row: the consent dialog gives it a line of its own and the window
// shows its state through the audio indicator.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kPermissionKeys = {{
    {"view", "host.permission.view"},
    {"control", "host.permission.control"},
    {"file_transfer", "host.permission.fileTransfer"},
    {"run_commands", "host.permission.runCommands"},
}};

// The mark an unverified company label carries in the service's own
// language; the window replaces it with its translated mark.
constexpr std::string_view kUnverifiedFirm = "Компания (не проверена)";

const std::vector<std::string>& DefaultPermissions() {
  static const std::vector<std::string> permissions = {"view", "control"};
  return permissions;
}

std::string JoinTexts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

Labels For(std::string_view lang) {
  // Computed once: the language list is fixed when the program is built.
  static const std::vector<std::string> codes = [] {
    std::vector<std::string> out;
    for (const i18n::Language& l : i18n::Languages()) out.push_back(l.code);
    return out;
  }();
  if (std::ranges::find(codes, lang) != codes.end()) return Labels{std::string(lang)};
  return Labels{"ru"};
}

Labels Source() { return For("ru"); }

std::string Labels::Text(std::string_view key) const { return i18n::T(lang, key); }

std::string Labels::Format(std::string_view key, const i18n::Params& params) const {
  return i18n::T(lang, key, params);
}

std::string Labels::Count(std::string_view key, std::int64_t count) const {
  return i18n::TN(lang, key, count);
}

std::string Labels::PermissionLabel(std::string_view permission) const {
  for (const auto& [name, key] : kPermissionKeys) {
    if (name == permission) return Text(key);
  }
  return std::string(permission);
}

std::string Labels::PermissionLabelForPlatform(std::string_view platform,
                                               std::string_view permission) const {
  // Only the macOS build runs commands in Terminal; every other platform
  // (this one's "linux" included) keeps the plain label.
  if (platform == "darwin" && permission == "run_commands") {
    return Text("host.permission.runCommandsTerminal");
  }
  return PermissionLabel(permission);
}

std::vector<std::string> Labels::PermissionLines(
    const std::vector<std::string>& permissions) const {
  const std::vector<std::string>& names = permissions.empty() ? DefaultPermissions() : permissions;
  std::vector<std::string> lines;
  lines.reserve(names.size());
  for (const std::string& name : names) {
    lines.push_back(std::string(kLineBullet) + PermissionLabel(name));
  }
  return lines;
}

std::string Labels::DescribePermissions(const std::vector<std::string>& permissions) const {
  const std::vector<std::string>& names = permissions.empty() ? DefaultPermissions() : permissions;
  std::vector<std::string> labels;
  labels.reserve(names.size());
  for (const std::string& name : names) labels.push_back(PermissionLabel(name));
  return JoinTexts(labels, kListJoiner);
}

std::string Labels::DescribePermissionsForPlatform(
    std::string_view platform, const std::vector<std::string>& permissions) const {
  const std::vector<std::string>& names = permissions.empty() ? DefaultPermissions() : permissions;
  std::vector<std::string> labels;
  labels.reserve(names.size());
  for (const std::string& name : names)
    labels.push_back(PermissionLabelForPlatform(platform, name));
  return JoinTexts(labels, kListJoiner);
}

std::vector<std::string> ApprovePermissionsAudio(std::vector<std::string> permissions,
                                                 bool allow_audio) {
  if (!allow_audio) std::erase(permissions, "audio");
  return permissions;
}

std::vector<std::string> WithoutAudio(const std::vector<std::string>& permissions) {
  std::vector<std::string> out = permissions;
  std::erase(out, "audio");
  // A request for sound alone still names what was asked for.
  if (out.empty()) return permissions;
  return out;
}

std::string Labels::AllowedText(const std::vector<std::string>& permissions) const {
  if (permissions.empty()) return "";
  return Format("host.allowed", {{"permissions", DescribePermissions(WithoutAudio(permissions))}});
}

std::string Labels::ConsentAccessText(std::string_view platform,
                                      const std::vector<std::string>& permissions) const {
  return Format(
      "host.consent.access",
      {{"permissions", DescribePermissionsForPlatform(platform, WithoutAudio(permissions))}});
}

std::string Labels::ConsentAudioText() const { return Text("host.consent.audio"); }

std::string Labels::ConsentDisclosureText(std::string_view platform) const {
  if (platform == "darwin") return Text("host.consent.disclosureDarwin");
  if (platform == "windows" || platform.empty()) return Text("host.consent.disclosureWindows");
  return Text("host.consent.disclosureOther");
}

std::string Labels::AudioIndicatorText(bool capturing, bool paused, bool off) const {
  if (off) return Text("host.audio.off");
  if (capturing) return Text("host.audio.capturing");
  if (paused) return Text("host.audio.paused");
  return "";
}

std::string Labels::AudioOffLabel() const { return Text("host.action.audioOff"); }

std::string Labels::OperatorName(std::string_view email) const {
  if (!email.empty()) return std::string(email);
  return Text("host.operator.unknown");
}

std::string Labels::OperatorConnectedText() const { return Text("host.operator.connected"); }

std::string Labels::OperatorLine(std::string_view name) const {
  if (name.empty()) return Text("host.operator.connected");
  return Format("host.operator.named", {{"name", std::string(name)}});
}

std::string Labels::SpecialistLabel() const { return Text("host.operator.specialist"); }

std::string Labels::StatusText(const StatusView& view) const {
  if (view.pending) return Text("host.status.incomingRequest");
  const std::string_view state = view.state;
  if (state == "ended") {
    if (view.error.empty()) return Text("host.status.ended");
    return Format("host.status.endedWithError", {{"error", view.error}});
  }
  if (state == "active" || state == "approving") return Text("host.status.connected");
  if (state == "waiting" || state == "requesting" || state == "restart_pending") {
    if (view.pre_approval_armed) return Text("host.preApproval.armedStatus");
    return Text("host.status.waiting");
  }
  if (state == "suspended" || state == "recovering") return Text("host.status.recovering");
  if (view.connected) return Text("host.status.waiting");
  if (!view.error.empty()) return Text("host.status.noServer");
  return Text("host.status.connecting");
}

std::string Labels::CodeText(std::string_view code) const {
  if (code.empty()) return Text("host.code.empty");
  return FormatCode(code);
}

std::string FormatCode(std::string_view code) {
  if (code.size() < 8 || code.find_first_of(" \t") != std::string_view::npos) {
    return std::string(code);
  }
  // Groups of at most five, as even as the length allows, longer ones first.
  const std::size_t n = code.size();
  const std::size_t groups = (n + 4) / 5;
  const std::size_t base = n / groups;
  const std::size_t longer = n % groups;
  std::string out;
  out.reserve(n + groups - 1);
  std::size_t at = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t len = base + (g < longer ? 1 : 0);
    if (g > 0) out += ' ';
    out += code.substr(at, len);
    at += len;
  }
  return out;
}

std::string Labels::FirmTitle(std::string_view label) const {
  const std::string_view trimmed = TrimSpace(label);
  if (trimmed.empty() || trimmed == kUnverifiedFirm) {
    return Format("host.firm.title", {{"name", Text("host.firm.unverifiedMark")}});
  }
  return Format("host.firm.title",
                {{"name", Format("host.firm.quoted", {{"name", std::string(trimmed)}})}});
}

std::string Labels::DetailsToggleLabel(bool expanded) const {
  return Text(expanded ? "host.action.detailsExpanded" : "host.action.detailsCollapsed");
}

std::string Labels::InstallActionLabel(bool installed, bool recovery_pending) const {
  if (installed) return Text("host.action.uninstall");
  if (recovery_pending) return Text("host.action.recoveryInstall");
  return Text("host.action.installPortable");
}

const std::vector<std::pair<std::string_view, std::string>>& DefaultTexts() {
  static const auto texts = [] {
    constexpr std::string_view kKeys[] = {
        "host.operator.unknown",
        "host.diagnostics.line",
        "host.network.hint",
        "host.reattach.clear",
        "host.action.sendFile",
        "host.file.folderDefault",
        "host.file.folderSelected",
        "host.action.openFolder",
        "host.action.detailsCollapsed",
        "host.action.detailsExpanded",
        "host.action.installPortable",
        "host.action.uninstall",
        "host.managedByMSI",
        "host.action.recoveryInstall",
        "host.action.downloadVersion",
        "host.action.installUpdate",
        "host.action.notNow",
        "host.update.inProgress",
        "host.update.blocked",
        "host.update.installBlocked",
        "host.update.noUpdates",
        "host.update.checkFailed",
        "host.window.subtitle",
        "host.action.copy",
        "host.action.copyAccessible",
        "host.action.copied",
        "host.action.reconnect",
        "host.action.cancel",
        "host.restart.notice",
        "host.action.close",
        "host.action.confirmYes",
        "host.action.confirmNo",
        "host.action.sendFileTitle",
        "host.consent.title",
        "host.consent.approve",
        "host.consent.deny",
        "host.preApproval.offer",
        "host.preApproval.confirmTitle",
        "host.preApproval.confirmText",
        "host.preApproval.confirmAccess",
        "host.preApproval.confirmKeepAwake",
        "host.preApproval.confirmCancelHint",
        "host.preApproval.durationHeading",
        "host.preApproval.confirmAction",
        "host.preApproval.armedTitle",
        "host.preApproval.armedText",
        "host.preApproval.cancelLabel",
        "host.preApproval.armedStatus",
        "host.app.preApprovalArmedTitle",
        "host.preApproval.sessionTitle",
        "host.preApproval.receiptTitle",
        "host.preApproval.receiptDismiss",
        "host.preApproval.lockedMessage",
        "host.permission.cardTitle",
        "host.permission.screenRow",
        "host.permission.accessibilityRow",
        "host.permission.openSettings",
        "host.permission.relaunch",
        "host.permission.relaunchHint",
        "host.permission.relaunchNeutralHint",
        "host.permission.relaunchRowHint",
        "host.permission.relaunchFailed",
        "host.permission.listHint",
        "host.permission.locationNotice",
        "host.update.newerBuild",
    };
    const Labels source = Source();
    std::vector<std::pair<std::string_view, std::string>> out;
    out.reserve(std::size(kKeys));
    for (std::string_view key : kKeys) out.emplace_back(key, source.Text(key));
    return out;
  }();
  return texts;
}

}  // namespace qv::hostlabels
