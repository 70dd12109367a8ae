#include "hostui/desktopinstall/ops.h"

namespace qv::desktopinstall {

const Error& ErrInstalledModeUnsupported() {
  static const Error e = Error::New("installed mode is only supported on Windows");
  return e;
}
const Error& ErrUpgradeUnsupported() {
  static const Error e = Error::New("installed-mode upgrade is only supported on Windows");
  return e;
}
const Error& ErrElevationCancelled() {
  static const Error e = Error::New("desktopinstall: UAC elevation cancelled by the user");
  return e;
}
const Error& ErrExistingInstallation() {
  static const Error e = Error::New(
      "a different or unverified installation already exists in the install folder; nothing was "
      "changed");
  return e;
}

qv::Result<Result> Install() { return Fail(ErrInstalledModeUnsupported()); }
qv::Result<Result> Uninstall() { return Fail(ErrInstalledModeUnsupported()); }
qv::Result<Result> LaunchInstalled() { return Fail(ErrInstalledModeUnsupported()); }
qv::Result<Result> Upgrade() { return Fail(ErrUpgradeUnsupported()); }
bool RunsFromInstallRoot() { return false; }
bool CanLaunchInstalled() { return false; }

}  // namespace qv::desktopinstall
