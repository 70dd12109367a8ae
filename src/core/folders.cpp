#include "core/folders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>

#include "core/files.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// user-dirs.dirs is a handful of lines; anything far bigger is not one.
constexpr std::size_t kUserDirsMaxBytes = 64 * 1024;

// Go treats an empty variable as unset; so do we.
std::optional<std::string> NonEmpty(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> value = env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// The shared shape of the cache and config lookups.
Result<fs::path> XdgBaseDir(const EnvLookup& env, std::string_view var,
                            std::string_view home_suffix) {
  if (auto dir = NonEmpty(env, var)) {
    if (dir->front() != '/') {
      return Fail(Error::New("path in $" + std::string(var) + " is relative"));
    }
    return fs::path(*dir);
  }
  if (auto home = NonEmpty(env, "HOME")) return fs::path(*home) / home_suffix;
  return Fail(Error::New("neither $" + std::string(var) + " nor $HOME are defined"));
}

Result<fs::path> PrivateAppDir(Result<fs::path> base) {
  if (!base) return base;
  fs::path dir = *base / kAppFolderName;
  if (auto ok = EnsurePrivateDir(dir); !ok) return Fail(ok.error());
  return dir;
}

// The file's text, or nullopt when it is missing, unreadable, not a regular
// file or too big: any of those just means "no entry".
std::optional<std::string> ReadSmallFile(const fs::path& path) {
  // O_NONBLOCK so a FIFO planted there cannot hang the open; the file may be
  // a symlink into a dotfiles checkout, which is fine for the user's own file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = ReadAll(fd.get(), kUserDirsMaxBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The value of a `"..."` string at the start of `s`, with backslash escapes
// undone; nullopt when the closing quote is missing.
std::optional<std::string> UnquoteShellString(std::string_view s) {
  if (s.empty() || s.front() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return out;
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    out += c;
  }
  return std::nullopt;
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// "$HOME/x", "$HOME" or "/x" as a path; nullopt for anything else.
std::optional<fs::path> UserDirValue(std::string_view value, const fs::path& home) {
  constexpr std::string_view kHome = "$HOME";
  fs::path out;
  if (value.starts_with(kHome)) {
    std::string_view rest = value.substr(kHome.size());
    if (!rest.empty() && rest.front() != '/') return std::nullopt;  // "$HOMEX"
    if (home.empty()) return std::nullopt;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    out = rest.empty() ? home : home / rest;
  } else if (value.starts_with('/')) {
    out = fs::path(value);
  } else {
    return std::nullopt;
  }
  // "/x/" and "/x" name one folder; keep the shorter spelling.
  std::string text = out.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

Result<fs::path> UserCacheDir(const EnvLookup& env) {
  return XdgBaseDir(env, "XDG_CACHE_HOME", ".cache");
}
Result<fs::path> UserCacheDir() { return UserCacheDir(ProcessEnv()); }

Result<fs::path> UserConfigDir(const EnvLookup& env) {
  return XdgBaseDir(env, "XDG_CONFIG_HOME", ".config");
}
Result<fs::path> UserConfigDir() { return UserConfigDir(ProcessEnv()); }

Result<fs::path> AppCacheDir(const EnvLookup& env) { return PrivateAppDir(UserCacheDir(env)); }
Result<fs::path> AppCacheDir() { return AppCacheDir(ProcessEnv()); }

Result<fs::path> AppConfigDir(const EnvLookup& env) { return PrivateAppDir(UserConfigDir(env)); }
Result<fs::path> AppConfigDir() { return AppConfigDir(ProcessEnv()); }

std::optional<fs::path> ParseUserDirsDownload(std::string_view text, const fs::path& home) {
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR";
  std::optional<fs::path> found;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);

    line = TrimLeft(line);
    if (!line.starts_with(kKey)) continue;  // comments and other folders
    line = TrimLeft(line.substr(kKey.size()));
    if (!line.starts_with('=')) continue;  // e.g. XDG_DOWNLOAD_DIRS=
    line = TrimLeft(line.substr(1));
    auto value = UnquoteShellString(line);
    if (!value) continue;
    // As in a shell, a later assignment overrides an earlier one, but an
    // unusable line does not erase a good one before it.
    if (auto dir = UserDirValue(*value, home)) found = std::move(dir);
  }
  return found;
}

Result<fs::path> UserDownloadsDir(const EnvLookup& env) {
  if (auto dir = NonEmpty(env, "XDG_DOWNLOAD_DIR"); dir && dir->front() == '/') {
    return fs::path(*dir);
  }
  std::optional<std::string> home = NonEmpty(env, "HOME");
  if (auto config = UserConfigDir(env)) {
    if (auto text = ReadSmallFile(*config / "user-dirs.dirs")) {
      if (auto dir = ParseUserDirsDownload(*text, home ? fs::path(*home) : fs::path())) {
        return *dir;
      }
    }
  }
  if (!home) return Fail(Error::New("$HOME is not defined"));
  return fs::path(*home) / "Downloads";
}
Result<fs::path> UserDownloadsDir() { return UserDownloadsDir(ProcessEnv()); }

}  // namespace qv
