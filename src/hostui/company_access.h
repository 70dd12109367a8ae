// Company access as this platform ships it: a company's administrators
// reach a computer joined to the company's access list through an access
// service and a helper window. No access service exists here and the build's
// capabilities are both off, so every operation answers with the refusal or
// the empty value the controller would give without a service; the account
// row's sign-in is the one live path (StartPermanentLink).
//
// Stateless apart from the account it hands the sign-in to; any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace qv::hostui {

class Account;

// The company-access capabilities of the build.
struct AccessCaps {
  bool temporary = false;  // connections without confirmation for a while
  bool binding = false;    // the permanent-access card and the company join
  bool operator==(const AccessCaps&) const = default;
};
// Both off in this build.
AccessCaps BuildAccessCaps();

// The helper actions the controller may ask the access service to open.
bool IsAccessAction(std::string_view action);

// "hostui: company access unavailable here".
const Error& ErrCompanyAccessUnavailable();
// "hostui: a company list session is live".
const Error& ErrListSessionLive();
// "hostui: the helper window is open".
const Error& ErrHelperOpen();
// "hostui: no UAC prompt on this system".
const Error& ErrNoUACPrompt();
// "hostui: permanent access set-up is not available now".
const Error& ErrPermanentSetupUnavailable();
// A refused set-up: "hostui: permanent access set-up is not available now
// (<reason>)", Is() ErrPermanentSetupUnavailable; the reason rides along.
struct SetupRefusal {
  std::string reason;
};
Error SetupRefused(std::string reason);

// The data of an own-computer join (the company pin of a linking).
struct OwnJoinData {
  std::string firm;
  std::uint64_t seq = 0;
  std::string head, firm_name, account, nonce;
};

class CompanyAccess {
 public:
  explicit CompanyAccess(Account& account) : account_(account) {}

  AccessCaps Caps() const { return BuildAccessCaps(); }
  // Closing the window quits: no company list keeps the host running.
  bool KeepRunningOnClose() const { return false; }
  bool PermanentAccessOn() const { return false; }
  // Asked before an unlink and a key replacement; never joined here.
  bool JoinedNow() const { return false; }

  // Opens the helper window for `action`; refused without a service.
  Result<void> Launch(std::string_view action, const std::optional<OwnJoinData>& join);
  Result<void> DismissReceipt();
  // No helper run exists to cancel.
  Result<void> CancelHelper() { return {}; }
  // (prompt visible, error): there is no elevation prompt here.
  std::pair<bool, Error> UacPromptOpen() const { return {false, ErrNoUACPrompt()}; }
  // The set-up switch is off: refused with the reason "unavailable".
  Result<std::string> StartPermanentSetup();
  // The card's sign-in: goes to the running linking (opening the browser, or
  // copying the link); refused when no linking runs.
  Result<void> StartPermanentLink(bool copy);
  Result<void> LaunchSetupJoin();
  // The note of the helper line (a catalogue key); empty for none.
  std::string Note() const;

 private:
  Account& account_;
  mutable std::mutex mu_;
  std::string note_;  // guarded by mu_
};

}  // namespace qv::hostui
