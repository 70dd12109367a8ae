// What the host tells the service about the computer when it registers:
// architecture, install mode, operating system, time zone and UTC offset.
//
// Where each fact comes from on Linux (the service's field names were made
// for macOS, so several have a stand-in):
//   arch, process_arch   uname(2) machine, mapped to Go's names ("x86_64" ->
//                        "amd64"), against the architecture this binary was
//                        built for. They differ only when the process runs as
//                        another architecture than the kernel's (a 32-bit build
//                        on a 64-bit kernel, an emulated build); then arch is
//                        the machine's and process_arch the build's, as for a
//                        translated process on a Mac.
//   os_product           NAME= of os-release(5) ("Debian GNU Linux" once
//                        cleaned: '/' is not in the allowed set); "Linux", the
//                        default os-release(5) gives NAME, when the file or
//                        the key is missing.
//   os_display_version   VERSION_ID= of os-release(5) ("12"), in place of the
//                        product-version system control. Rolling releases have
//                        none, and the fact stays empty.
//   os_build             uname(2) release, the kernel build ("6.1.0-18-amd64"),
//                        in place of the OS build system control. PRETTY_NAME=
//                        is not used: it repeats the product and version.
//   time_zone            "TZ", then the target of the /etc/localtime link
//                        below a "zoneinfo/" folder.
//   utc_offset           the C library's offset of local time now (tm_gmtoff).
// Linux has no "system control by name" for any of these; uname(2) and
// os-release(5) are what distributions and systemd themselves report.
//
// Every function here is safe to call from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"

namespace qv::hostfacts {

// Host facts; a fact that could not be read is empty.
struct Facts {
  std::string arch;
  std::string process_arch;
  std::string install_mode;
  std::string os_product;
  std::string os_display_version;
  std::string os_build;
  std::string time_zone;
  std::string time_zone_windows;  // always empty off Windows
  std::string utc_offset;
};

inline constexpr std::string_view kAppBundle = "app_bundle";
inline constexpr std::string_view kPortable = "portable";

// The parts of uname(2) that Collect reads.
struct UnameInfo {
  std::string machine;
  std::string release;
};

// Looks up an environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Where Collect reads each fact. A missing function or an unreadable file
// leaves its facts empty (or at their fallback); nothing here can make
// Collect fail. Tests point these at fixtures.
struct Sources {
  std::string build_arch;                         // the architecture of this binary
  std::vector<std::filesystem::path> os_release;  // the first that opens is read
  std::filesystem::path localtime;                // a symlink into a zoneinfo folder
  EnvLookup getenv;                               // for "TZ"
  std::function<std::optional<UnameInfo>()> uname;
  std::function<std::optional<std::chrono::seconds>()> utc_offset;  // local offset now
};

// The running system: BuildArch(), /etc/os-release then /usr/lib/os-release,
// /etc/localtime, the process environment, uname(2), and the C library's
// offset of local time at `clock`'s present (the clock must outlive the
// sources).
Sources SystemSources(const Clock& clock);

// The Go name of the architecture this binary was built for ("amd64").
std::string_view BuildArch();

// Go's name for a uname(2) machine ("x86_64" -> "amd64", "aarch64" ->
// "arm64"); empty for a machine we do not know.
std::string_view ArchFromMachine(std::string_view machine);

// The facts of this computer. Never fails.
Facts Collect(std::string_view install_mode, const Clock& clock);
Facts Collect(std::string_view install_mode, const Sources& sources);

// "app_bundle" when the running program sits inside an app bundle, else
// "portable" (also when its path cannot be read). On Linux there are no
// bundles, so in practice this answers "portable".
std::string BundleMode();

// The install mode of a program at `exe_path`, which should be absolute.
std::string_view InstallModeForPath(std::string_view exe_path);

// A zone offset in the registration's form: sign, two-digit hours, ':' and
// two-digit minutes ("+05:30", "-03:30", "+00:00"). Leftover seconds are
// dropped.
std::string FormatOffset(std::chrono::seconds east_of_utc);

// FormatOffset of the local zone's offset at `t`; empty when the C library
// cannot convert `t`.
std::string FormatOffset(std::chrono::system_clock::time_point t);

// The local zone's offset from UTC at `t` (positive east), from the C
// library's tm_gmtoff; nullopt when `t` cannot be converted.
std::optional<std::chrono::seconds> LocalOffset(std::chrono::system_clock::time_point t);

// Keeps ASCII letters, digits and "()-._"; every other byte becomes a blank,
// runs of blanks collapse to one and blanks at the ends go. A result longer
// than `limit` bytes gives empty text: a fact is never cut short.
std::string CleanText(std::string_view text, std::size_t limit);

}  // namespace qv::hostfacts
