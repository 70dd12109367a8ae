// The controller operations of the account row, the login item, installed
// mode and the diagnostics that the page reaches through the application
// object. They live with the account half of the controller; the entry gives
// the application object an adapter over them. NoAccountPort stands in where
// there is none: every action refuses with the controller's "not available"
// error and changes nothing.
//
// Threads: any thread; the hooks may be called on any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace qv::desktop {

class AccountPort {
 public:
  virtual ~AccountPort() = default;

  virtual Result<void> AccountAction() = 0;
  virtual Result<void> AnswerOwnerConfirm(bool yes) = 0;
  virtual Result<void> CancelEnroll() = 0;
  virtual Result<void> EnrollCopyLink() = 0;
  virtual Result<void> EnrollOpenBrowser() = 0;
  virtual Result<void> SetAutostartOn(bool on) = 0;
  virtual void DismissOwnerChange() = 0;
  virtual void AnswerStartQuestion(bool yes) = 0;
  virtual void InstallOrUninstall() = 0;
  // The permanent-access card.
  virtual void TogglePermanentCard() = 0;
  virtual Result<void> StartPermanentLink(bool copy) = 0;
  virtual Result<void> Rekey() = 0;
  // Unlinks after asking the user (through the controller's Confirm).
  virtual Result<void> Unenroll() = 0;

  // The owner question of the account row; empty when none is asked.
  virtual std::string OwnerQuestion() = 0;

  // The sign-in link waiting to be put on the clipboard; nullopt when none.
  virtual std::optional<std::string> EnrollLink() = 0;
  // False when `link` is no longer the current one.
  virtual bool MarkEnrollLinkCopied(const std::string& link) = 0;
  virtual void EnrollLinkNotCopied(const Error& err) = 0;
  // `ready`: a link is ready to be copied; `ended`: the copied link ended.
  virtual void SetEnrollLinkHooks(std::function<void()> ready, std::function<void()> ended) = 0;
  // Company custody notices (title, text) for the system notifier.
  virtual void SetFirmNotifier(std::function<void(const std::string&, const std::string&)> fn) = 0;

  // The session diagnostics record as JSON text.
  virtual std::string Diagnostics() = 0;
};

// The controller's refusal of an account action it cannot run now.
const Error& ErrAccountActionNotAvailable();

std::shared_ptr<AccountPort> NoAccountPort();

}  // namespace qv::desktop
