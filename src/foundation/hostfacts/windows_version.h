// The Windows agent's one-line OS version ("Windows 11 Pro 23H2 (22631.3155)").
// Kept beside the other host facts so every agent formats it the same way;
// the Linux host never reads these registry values and answers "Windows".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::hostfacts {

// The registry values of HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion
// that the version line is made from; an unread value is empty (or nullopt).
struct WindowsVersionInputs {
  std::string product_name{};          // ProductName
  std::string fallback_name{};         // EditionID, used when ProductName is empty
  std::string installation_type{};     // InstallationType ("Client", "Server")
  std::string display_version{};       // DisplayVersion ("23H2")
  std::string release_id{};            // ReleaseId ("2009"), older systems
  std::string current_build_number{};  // CurrentBuildNumber
  std::string current_build{};         // CurrentBuild
  std::optional<std::uint32_t> ubr{};  // UBR, the update revision
};

// At most 48 bytes: the cleaned product (prefixed "Windows " unless it
// starts with "Windows"), then the release when it has no blank, then the
// build in parentheses when it is one or two dot-separated digit groups.
// When that is too long it tries without the release, then without the
// build, then the base alone; a base that alone is too long loses words from
// its end; "Windows" when nothing fits.
std::string FormatWindowsOSVersion(std::string_view product, std::string_view release,
                                   std::string_view build);

// The version line from registry values, including the "Windows 10" ->
// "Windows 11" correction for client builds from 22000 on, which Windows 11
// itself still names "Windows 10" in ProductName.
std::string WindowsOSVersionFrom(const WindowsVersionInputs& in);

// This machine's version line: "Windows" here, where there is no registry.
std::string WindowsOSVersion();

}  // namespace qv::hostfacts
