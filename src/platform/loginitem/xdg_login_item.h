// The login start as an XDG autostart entry: "<application id>.desktop" in
// $XDG_CONFIG_HOME/autostart (~/.config/autostart), whose Exec line starts
// the running binary with "--autostart". Written whole (0600, atomic
// replace); the entry of another copy of the program at the same name is
// reported as `other`, and one the user switched off in the desktop's list
// (Hidden=true, X-GNOME-Autostart-enabled=false) as `user_disabled`.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/loginitem/login_item.h"

namespace qv::platform {

// `autostart_dir` holds the entry; `executable` is the binary it starts.
std::unique_ptr<LoginItem> NewXdgLoginItem(std::filesystem::path autostart_dir,
                                           std::string executable);

// The one place that picks this platform's login item: the user's autostart
// folder and the binary behind /proc/self/exe.
Result<std::unique_ptr<LoginItem>> NewSystemLoginItem();

// The entry's file name.
std::string AutostartFileName();

// The whole entry for `executable`.
std::string AutostartEntry(std::string_view executable);

// One argument of an Exec line, quoted by the Desktop Entry rules (double
// quotes when it holds a reserved character, with '"', '`', '$' and '\'
// escaped inside; '%' doubled), before the value's own escaping.
std::string QuoteExecArgument(std::string_view arg);

// The program an entry's Exec value (as stored in the file) starts, or
// nullopt when the value is not a well-formed Exec line.
std::optional<std::string> ExecProgram(std::string_view stored_value);

}  // namespace qv::platform
