#include "hostui/desktopinstall/modes.h"

#include <array>
#include <cstdio>
#include <utility>

namespace qv::desktopinstall {
namespace {

constexpr std::string_view kMSIApply = "--quorvane-msi-apply";

constexpr std::array<std::pair<std::string_view, Mode>, 6> kModes{{
    {"--quorvane-install-elevated", Mode::kInstallElevated},
    {"--quorvane-uninstall-elevated", Mode::kUninstallElevated},
    {"--quorvane-uninstall-cleanup", Mode::kUninstallCleanup},
    {"--quorvane-upgrade-elevated", Mode::kUpgradeElevated},
    {kMSIApply, Mode::kMSIApply},
    {"--quorvane-msi-uninstall", Mode::kMSIUninstall},
}};

// Prefixes of the installer family: an argument under one of them is meant
// for the installer even when it names no mode, so it is never ignored.
constexpr std::array<std::string_view, 4> kFamily{"--quorvane-install", "--quorvane-uninstall",
                                                  "--quorvane-upgrade", "--quorvane-msi"};

const Mode* ModeNamed(std::string_view arg) {
  for (const auto& [name, mode] : kModes) {
    if (arg == name) return &mode;
  }
  return nullptr;
}

bool InFamily(std::string_view arg) {
  for (std::string_view prefix : kFamily) {
    if (arg.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

const Error& ErrModeNotAlone() {
  static const Error e = Error::New("installer modes require exactly one fixed argument");
  return e;
}

const Error& ErrUnsupportedArgument() {
  static const Error e = Error::New("unsupported installer argument");
  return e;
}

bool ValidJoinToken(std::string_view token) {
  if (token.size() < 4 || token.size() > 1024 || !token.starts_with("qvrj")) return false;
  for (char c : token) {
    if (c < '!' || c > '~') return false;
  }
  return true;
}

Result<Mode> ParseMode(std::span<const std::string> args) {
  if (args.empty()) return Mode::kNone;
  if (args.size() == 2 && args[0] == kMSIApply && ValidJoinToken(args[1])) return Mode::kMSIApply;
  if (args.size() == 1) {
    if (const Mode* mode = ModeNamed(args[0])) return *mode;
  }
  for (const std::string& arg : args) {
    if (ModeNamed(arg) != nullptr) return Fail(ErrModeNotAlone());
    if (InFamily(arg)) return Fail(ErrUnsupportedArgument());
  }
  return Mode::kNone;
}

DispatchResult Dispatch(std::span<const std::string> args, std::FILE* err) {
  auto mode = ParseMode(args);
  if (!mode) {
    std::fprintf(err, "Quorvane: %s\n", mode.error().Text().c_str());
    return {.handled = true, .status = 2};
  }
  if (*mode == Mode::kNone) return {};
  std::fputs("Quorvane installed mode is only supported on Windows\n", err);
  return {.handled = true, .status = 1};
}

}  // namespace qv::desktopinstall
