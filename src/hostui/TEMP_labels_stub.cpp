// TEMP(issue 46): see TEMP_labels_stub.h. Plain catalogue lookups, without
// the grouping, clocks and countdown forms of the real labels.
#include "hostui/TEMP_labels_stub.h"

#include "core/format.h"
#include "foundation/i18n/i18n.h"

namespace qv::hostlabels {

Labels For(std::string_view code) {
  for (const auto& l : i18n::Languages()) {
    if (l.code == code) return Labels{std::string(code)};
  }
  return Labels{"ru"};
}

std::string Labels::Text(std::string_view key) const { return i18n::T(lang, key); }

std::string Labels::StatusText(const StatusView& v) const {
  if (v.pending) return Text("host.status.incomingRequest");
  if (v.state == "ended") {
    return v.error.empty() ? Text("host.status.ended")
                           : i18n::T(lang, "host.status.endedWithError", {{"error", v.error}});
  }
  if (v.state == "active" || v.state == "approving") return Text("host.status.connected");
  if (v.state == "waiting" || v.state == "requesting" || v.state == "restart_pending") {
    return Text(v.pre_approval_armed ? "host.preApproval.armedStatus" : "host.status.waiting");
  }
  if (v.state == "suspended" || v.state == "recovering") return Text("host.status.recovering");
  if (v.connected) return Text("host.status.waiting");
  return Text(v.error.empty() ? "host.status.connecting" : "host.status.noServer");
}

std::string Labels::CodeText(const std::string& code) const {
  return code.empty() ? Text("host.code.empty") : code;
}

std::string Labels::OperatorLine(const std::string& name) const {
  return name.empty() ? Text("host.operator.connected")
                      : i18n::T(lang, "host.operator.named", {{"name", name}});
}

std::string Labels::AllowedText(const std::vector<std::string>& permissions) const {
  if (permissions.empty()) return "";
  std::string joined;
  for (const auto& p : permissions) joined += (joined.empty() ? "" : ", ") + p;
  return i18n::T(lang, "host.allowed", {{"permissions", joined}});
}

std::string Labels::AudioIndicatorText(bool capturing, bool paused, bool off) const {
  if (off) return Text("host.audio.off");
  if (capturing) return Text("host.audio.capturing");
  if (paused) return Text("host.audio.paused");
  return "";
}

std::string Labels::FileAccessText(const FileView& v) const {
  return i18n::T(lang, "host.file.access", {{"text", v.error.empty() ? v.name : v.error}});
}

std::pair<std::string, bool> Labels::RecoveryLine(const std::string& deadline, Time now) const {
  auto at = ParseRFC3339(deadline);
  if (!at) return {Text("host.recovery.waiting"), false};
  if (*at <= now) return {Text("host.recovery.expired"), true};
  const auto s = std::chrono::ceil<std::chrono::seconds>(*at - now).count();
  return {i18n::T(lang, "host.recovery.remaining", {{"seconds", std::to_string(s)}}), true};
}

std::string Labels::ReattachNoticesText(const std::vector<ReattachNotice>& notices, Time) const {
  std::string out;
  for (const auto& n : notices) {
    if (!out.empty()) out += "\n";
    out += i18n::T(lang, "host.reattach.line", {{"name", n.operator_name}, {"clock", n.until}});
  }
  return out;
}

std::string Labels::ReturnedText(const std::string& name, Time at, Time) const {
  if (at == Time{}) return "";
  return i18n::T(lang, "host.returned.line", {{"name", name}, {"clock", FormatRFC3339(at)}});
}

std::string Labels::DiagUploadText(Time at, Time) const {
  if (at == Time{}) return "";
  return i18n::T(lang, "host.diag.uploaded", {{"clock", FormatRFC3339(at)}});
}

std::string Labels::PreApprovalArmedUntilText(const std::string& expiry, Time) const {
  return i18n::T(lang, "host.preApproval.armedUntil", {{"clock", expiry}});
}

std::string Labels::PreApprovalSessionText(const std::string&, const std::string&) const {
  return Text("host.preApproval.sessionUsed");
}

std::string Labels::PreApprovalReceiptText(const std::string& name, const std::string&,
                                           const std::string&) const {
  return i18n::T(lang, "host.preApproval.receipt", {{"name", name}});
}

std::string Labels::DetailsToggleLabel(bool expanded) const {
  return Text(expanded ? "host.action.detailsExpanded" : "host.action.detailsCollapsed");
}

std::string Labels::InstallActionLabel(bool installed, bool recovery_pending) const {
  if (installed) return Text("host.action.uninstall");
  return Text(recovery_pending ? "host.action.recoveryInstall" : "host.action.installPortable");
}

std::string Labels::UpdateBannerText(const std::string&) const {
  return Text("host.update.availableNoDate");
}

std::string Labels::VersionLine(const std::string& version, const std::string&, bool installed,
                                bool service) const {
  const char* kind = !installed ? "host.version.portable"
                     : service  ? "host.version.installedService"
                                : "host.version.installedNoService";
  return i18n::T(lang, "host.version.label", {{"version", version}}) + " · " + Text(kind);
}

}  // namespace qv::hostlabels
