#include "hostui/capture_source.h"

#include "core/log.h"
#include "signaling/client.h"

namespace qv::hostui {

bool ScreenLock::Locked() {
  if (source_ == nullptr) {
    std::call_once(no_source_logged_,
                   [] { log::Print("[CAPTURE] lock_source reason=none locked=false"); });
    return false;
  }
  return source_->Locked().value_or(true);
}

void CaptureSourceControl::ConfigureDesktopBackend(signaling::Client& client,
                                                   const desktopinstall::State& state) {
  // Only an installed copy has a broker to capture through, and this build
  // has no installed mode: desktopinstall never reports one running.
  (void)state;
  {
    std::lock_guard lock(mu_);
    broker_installed_ = false;
  }
  client.SetCaptureSourcePrepareHandler(nullptr);
  client.SetCaptureSourceAbortHandler(nullptr);
  broker_.SetGate(nullptr);
}

std::shared_ptr<webrtc::capturesource::DesktopBackend> CaptureSourceControl::PrepareCaptureSource(
    const std::string& source) {
  (void)source;
  return nullptr;
}

void CaptureSourceControl::AbortCaptureSource(const std::string& source) { (void)source; }

void CaptureSourceControl::ActivateCommittedBrokerTarget() {}

void CaptureSourceControl::ScheduleBrokerActivationThen(const std::string& target,
                                                        const Continuation& then) {
  (void)target;
  if (then) then(BrokerActivationOutcome::kNotActivated, 0);
}

bool CaptureSourceControl::RetireBrokerTo(const std::string& target) {
  auto retired = broker_.Retire(0, false, [&]() -> std::shared_ptr<hostbroker::Gate> {
    std::lock_guard lock(mu_);
    if (target == "console") {
      broker_target_ = "console";
    } else if (!target.empty()) {
      broker_target_ = "own";
    }
    // Without an installed broker there is no gate to select.
    return nullptr;
  });
  if (!retired) return false;
  if (retired->cancel) retired->cancel();
  if (retired->attachment) retired->attachment->Close();
  return true;
}

std::string CaptureSourceControl::BrokerTarget() const {
  std::lock_guard lock(mu_);
  return broker_target_;
}

bool CaptureSourceControl::BrokerInstalled() const {
  std::lock_guard lock(mu_);
  return broker_installed_;
}

void CaptureSourceControl::InstallLockProbes(signaling::Client& client) {
  client.SetPreApprovalLockProbe([this] { return ConsoleRequestLocked(); });
}

}  // namespace qv::hostui
