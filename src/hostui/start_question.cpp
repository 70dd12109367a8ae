#include "hostui/start_question.h"

#include "core/log.h"
#include "hostui/desktopinstall/ops.h"
#include "hostui/hostlabels/hostlabels.h"

namespace qv::hostui {

std::optional<StartQuestion> BuildStartQuestion(const std::string& lang, const std::string& kind,
                                                bool busy) {
  const auto l = hostlabels::For(lang);
  StartQuestion q;
  q.kind = kind;
  q.not_now = l.Text("host.action.notNow");
  q.busy = busy;
  if (kind == "install") {
    q.title = l.Text("host.start.installTitle");
    q.line = l.Text("host.start.installLine");
    q.action_label = l.Text("host.access.perm.stepInstallAction");
    q.shield = true;
  } else if (kind == "update") {
    q.title = l.Text("host.start.updateTitle");
    q.action_label = l.Text("host.start.update");
    q.shield = true;
  } else if (kind == "open") {
    q.title = l.Text("host.start.installedTitle");
    q.action_label = l.Text("host.start.open");
  } else {
    return std::nullopt;
  }
  return q;
}

std::string InstallFailureKey(const Error& err) {
  if (Is(err, desktopinstall::ErrElevationCancelled())) return "host.install.adminRequired";
  if (Is(err, desktopinstall::ErrExistingInstallation())) return "host.install.refusedExisting";
  return "host.install.failed";
}

std::string StartKind(const desktopinstall::State& s, bool update_offer) {
  if (s.running_installed || s.recovery_pending) return "";
  if (s.managed_by_msi && !s.installed) return "";
  if (!s.installed) return "install";
  return update_offer && !s.managed_by_msi ? "update" : "open";
}

void StartGate::SetAskAtStart(bool ask, bool runs_installed, bool install_disabled,
                              bool has_effects) {
  if (ask && runs_installed) return;
  std::lock_guard lock(mu_);
  ask_ = ask;
  if (ask && !install_disabled && has_effects) held_ = true;
}

bool StartGate::Hold(bool install_disabled, bool has_effects) {
  std::lock_guard lock(mu_);
  if (!ask_ || install_disabled || !has_effects) return false;
  held_ = true;
  return true;
}

bool StartGate::Decided(std::string kind) {
  std::lock_guard lock(mu_);
  if (declined_) kind.clear();
  kind_ = std::move(kind);
  if (kind_.empty()) held_ = false;
  return !kind_.empty();
}

std::optional<StartQuestion> StartGate::View(const std::string& lang) const {
  std::lock_guard lock(mu_);
  if (!held_ || kind_.empty()) return std::nullopt;
  return BuildStartQuestion(lang, kind_, busy_);
}

StartGate::Answer StartGate::Respond(bool yes, std::string* kind) {
  std::lock_guard lock(mu_);
  if (!held_) return Answer::kNothing;
  if (kind_.empty() && !yes) {
    declined_ = true;
    log::Print("[START] start question: not now (before it was shown)");
    return Answer::kNothing;
  }
  if (kind_.empty() || busy_) return Answer::kNothing;
  *kind = kind_;
  if (yes) {
    busy_ = true;
    return Answer::kRun;
  }
  log::Printf("[START] start question %s: not now", kind_);
  return Answer::kRelease;
}

bool StartGate::Release() {
  std::lock_guard lock(mu_);
  const bool was = held_;
  held_ = false;
  kind_.clear();
  busy_ = false;
  return was;
}

}  // namespace qv::hostui
