// The installed-mode operations as this platform answers them: only the
// portable way of running exists, so installing, removing, launching and
// upgrading an installed copy are refused with fixed errors.
#pragma once

#include <string>

#include "core/error.h"

namespace qv::desktopinstall {

// The outcome of an install, launch, uninstall or upgrade.
struct Result {
  std::string message;
  bool launched = false;        // the installed copy was started
  bool needs_shortcut = false;  // the user must start it from the shortcut
  bool quit = false;            // this process should quit
  bool operator==(const Result&) const = default;
};

// "installed mode is only supported on Windows".
const Error& ErrInstalledModeUnsupported();
// "installed-mode upgrade is only supported on Windows".
const Error& ErrUpgradeUnsupported();
// "desktopinstall: UAC elevation cancelled by the user" (compared only).
const Error& ErrElevationCancelled();
// "a different or unverified installation already exists in the install
// folder; nothing was changed" (compared only).
const Error& ErrExistingInstallation();

qv::Result<Result> Install();
qv::Result<Result> Uninstall();
qv::Result<Result> LaunchInstalled();
qv::Result<Result> Upgrade();
bool RunsFromInstallRoot();
bool CanLaunchInstalled();

}  // namespace qv::desktopinstall
