// Installed mode and the start question as the controller runs them. Only
// the portable way exists here: install actions are disabled in the product,
// the start question is never asked, and every installed-mode operation
// answers with its fixed refusal.
#include "core/log.h"
#include "hostui/controller.h"
#include "hostui/desktopinstall/ops.h"
#include "hostui/hostlabels/hostlabels.h"

namespace qv::hostui {

void Controller::SetAskAtStart(bool ask) {
  start_.SetAskAtStart(ask, desktopinstall::RunsFromInstallRoot(), install_disabled_,
                       effects_ != nullptr);
}

void Controller::DecideStartQuestion() {
  const desktopinstall::State state = install_state_();
  {
    std::unique_lock lock(mu_);
    install_ = state;
  }
  const std::string kind = StartKind(state, updates_->UpdateOffered().has_value());
  const bool ask = start_.Decided(kind);
  log::Printf("[START] start question: %q (installed=%t running_installed=%t msi=%t)", kind,
              state.installed, state.running_installed, state.managed_by_msi);
  if (ask) {
    Notify();
  } else {
    StartNow();
  }
}

std::optional<StartQuestion> Controller::StartQuestionView() { return start_.View(Language()); }

void Controller::AnswerStartQuestion(bool yes) {
  std::string kind;
  switch (start_.Respond(yes, &kind)) {
    case StartGate::Answer::kNothing:
      return;
    case StartGate::Answer::kRelease:
      ReleaseStart();
      return;
    case StartGate::Answer::kRun:
      break;
  }
  Notify();
  Spawn([this, kind](std::stop_token) {
    Result<desktopinstall::Result> done = Fail(desktopinstall::ErrInstalledModeUnsupported());
    if (kind == "open") {
      done = desktopinstall::LaunchInstalled();
    } else if (kind == "update") {
      done = desktopinstall::Upgrade();
    } else if (kind == "install") {
      done = desktopinstall::Install();
    }
    const bool handed = done && done->launched;
    if (!done) log::Printf("[START] start question %s: %v", kind, done.error());
    log::Printf("[START] start question %s: handed over to the installed app=%t", kind, handed);
    if (!handed) ReleaseStart();
  });
}

void Controller::ReleaseStart() {
  if (start_.Release()) StartNow();
}

void Controller::InstallOrUninstall() {
  desktopinstall::State install;
  {
    std::shared_lock lock(mu_);
    install = install_;
  }
  if (install_disabled_ || install.managed_by_msi) return;
  // An installed copy is removed only from itself, and there is none here.
  if (install.installed) return;
  Install();
}

void Controller::Install() {
  if (!effects_) return;
  const std::string lang = Language();
  const auto l = hostlabels::For(lang);
  if (!effects_->Confirm(l.Text("host.install.confirmTitle"), l.Text("host.install.confirmText"),
                         false)) {
    return;
  }
  auto installed = desktopinstall::Install();
  if (!installed) {
    log::Printf("[INSTALL] install outcome: error: %v", installed.error());
    account_.RefuseStep("install", InstallFailureKey(installed.error()));
  }
  Notify();
}

}  // namespace qv::hostui
