// The installer's command-line modes. An installer (or an installed copy)
// would start the executable with one of them for installed-mode work; this
// build is portable only, so the modes are recognised and refused, and every
// other command line goes on to a normal start. The process entry calls
// Dispatch before anything else runs. Stateless; any thread.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::desktopinstall {

// Numbered as the installer names them; kNone is an ordinary start.
enum class Mode {
  kNone = 0,
  kInstallElevated = 1,
  kUninstallElevated = 2,
  kUninstallCleanup = 3,
  kUpgradeElevated = 4,
  kMSIApply = 5,
  kMSIUninstall = 6,
};

// "installer modes require exactly one fixed argument": a mode name beside
// other arguments.
const Error& ErrModeNotAlone();
// "unsupported installer argument": an argument of the installer family that
// names no mode.
const Error& ErrUnsupportedArgument();

// Whether `token` may follow "--quorvane-msi-apply": 4 to 1024 bytes, "qvrj"
// first, only printable ASCII without space.
bool ValidJoinToken(std::string_view token);

// The mode of the arguments after the program path.
Result<Mode> ParseMode(std::span<const std::string> args);

struct DispatchResult {
  bool handled = false;
  int status = 0;  // the process's exit status when handled
};

// Refuses installer modes: a malformed installer command line prints
// "Quorvane: <error>" and ends with 2, a valid mode prints that installed
// mode is only supported on Windows and ends with 1. `err` receives the
// lines (standard error in the product).
DispatchResult Dispatch(std::span<const std::string> args, std::FILE* err = stderr);

}  // namespace qv::desktopinstall
