// Where the program keeps its state: a "Zelmiranth" folder inside the user's
// configuration folder and inside the user's cache folder, following the XDG
// base-directory rules the way Go's os.UserConfigDir and os.UserCacheDir do.
//
// Each lookup takes the environment as a function, so tests can describe any
// environment without touching the process's own; the overloads without one
// read the real environment.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/files.h"  // EnsurePrivateDir, for callers making folders below these

namespace qv {

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment (getenv). Like getenv, not safe against a
// concurrent setenv, which this program never calls after start-up.
EnvLookup ProcessEnv();

// The folder name below the user's configuration and cache folders.
inline constexpr std::string_view kAppFolderName = "Zelmiranth";

// $XDG_CACHE_HOME when set and non-empty, else $HOME/.cache. A relative
// $XDG_CACHE_HOME is an error ("path in $XDG_CACHE_HOME is relative") rather
// than being resolved against whatever the working folder happens to be.
// Errors: "neither $XDG_CACHE_HOME nor $HOME are defined".
Result<std::filesystem::path> UserCacheDir(const EnvLookup& env);
Result<std::filesystem::path> UserCacheDir();

// $XDG_CONFIG_HOME when set and non-empty, else $HOME/.config, with the same
// rule for a relative value ("path in $XDG_CONFIG_HOME is relative").
// Errors: "neither $XDG_CONFIG_HOME nor $HOME are defined".
Result<std::filesystem::path> UserConfigDir(const EnvLookup& env);
Result<std::filesystem::path> UserConfigDir();

// The program's own folder below UserCacheDir / UserConfigDir, created with
// any missing parents as 0700 and reset to 0700 if it existed wider.
Result<std::filesystem::path> AppCacheDir(const EnvLookup& env);
Result<std::filesystem::path> AppCacheDir();
Result<std::filesystem::path> AppConfigDir(const EnvLookup& env);
Result<std::filesystem::path> AppConfigDir();

// Where received files go, by the XDG user-dirs rules: an absolute
// $XDG_DOWNLOAD_DIR, else XDG_DOWNLOAD_DIR from user-dirs.dirs in the user's
// configuration folder, else $HOME/Downloads. Nothing is created.
// Errors: "$HOME is not defined" when the answer needs $HOME.
Result<std::filesystem::path> UserDownloadsDir(const EnvLookup& env);
Result<std::filesystem::path> UserDownloadsDir();

// The XDG_DOWNLOAD_DIR entry of a user-dirs.dirs text, or nullopt when it has
// none that is usable. Values are "$HOME/<relative>", "$HOME" or an absolute
// path, in double quotes, with backslash escapes; the last entry wins. With an
// empty `home` the "$HOME" forms are unusable.
std::optional<std::filesystem::path> ParseUserDirsDownload(std::string_view text,
                                                           const std::filesystem::path& home);

}  // namespace qv
