#include "hostui/company_access.h"

#include <array>

#include "core/log.h"
#include "hostui/account.h"

namespace qv::hostui {

AccessCaps BuildAccessCaps() { return AccessCaps{}; }

bool IsAccessAction(std::string_view action) {
  static constexpr std::array<std::string_view, 4> kActions = {"join", "own", "leave", "manage"};
  for (auto a : kActions) {
    if (a == action) return true;
  }
  return false;
}

const Error& ErrCompanyAccessUnavailable() {
  static const Error e = Error::New("hostui: company access unavailable here");
  return e;
}
const Error& ErrListSessionLive() {
  static const Error e = Error::New("hostui: a company list session is live");
  return e;
}
const Error& ErrHelperOpen() {
  static const Error e = Error::New("hostui: the helper window is open");
  return e;
}
const Error& ErrNoUACPrompt() {
  static const Error e = Error::New("hostui: no UAC prompt on this system");
  return e;
}
const Error& ErrPermanentSetupUnavailable() {
  static const Error e = Error::New("hostui: permanent access set-up is not available now");
  return e;
}

Error SetupRefused(std::string reason) {
  std::string text = ErrPermanentSetupUnavailable().Text() + " (" + reason + ")";
  return Error::WithValue(std::move(text), SetupRefusal{std::move(reason)},
                          {ErrPermanentSetupUnavailable()});
}

Result<void> CompanyAccess::Launch(std::string_view action,
                                   const std::optional<OwnJoinData>& join) {
  // The same refusal for an unknown action, for join data with the wrong
  // action, and for the missing service: none of them can open a window.
  (void)action;
  (void)join;
  return Fail(ErrCompanyAccessUnavailable());
}

Result<void> CompanyAccess::DismissReceipt() { return Fail(ErrCompanyAccessUnavailable()); }

Result<std::string> CompanyAccess::StartPermanentSetup() {
  log::Print(
      "[ACCESS] set-up refused: reason=unavailable installed=false running_installed=false "
      "msi=false busy=false session=false");
  return Fail(SetupRefused("unavailable"));
}

Result<void> CompanyAccess::StartPermanentLink(bool copy) {
  return account_.StartPermanentLink(copy);
}

Result<void> CompanyAccess::LaunchSetupJoin() {
  auto launched = Launch("join", std::nullopt);
  if (!launched) {
    std::lock_guard lock(mu_);
    note_ = "host.access.perm.openFailed";
  }
  return launched;
}

std::string CompanyAccess::Note() const {
  std::lock_guard lock(mu_);
  return note_;
}

}  // namespace qv::hostui
