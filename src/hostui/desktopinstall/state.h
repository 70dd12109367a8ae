// The installed-mode state. Only the portable way of running exists in this
// build: the state always describes a portable copy, and the controller's
// install actions stay switched off.
#pragma once

#include <string>
#include <string_view>

namespace qv::desktopinstall {

// Why the copy is not installed, as the window and the diagnostics say it.
inline constexpr std::string_view kPortableDetail =
    "Installed mode is only supported on Windows; this build is portable.";

struct State {
  bool installed = false;
  bool running_installed = false;
  std::string install_root;
  std::string installed_version;
  std::string service_name;
  bool service_installed = false;
  bool helper_available = false;
  bool recovery_pending = false;
  bool managed_by_msi = false;
  std::string detail;

  bool operator==(const State&) const = default;
};

// The state of this copy: portable, not installed, with the broker service's
// name and kPortableDetail.
State CurrentState();

}  // namespace qv::desktopinstall
