#include "platform/loginitem/xdg_login_item.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/files.h"
#include "core/folders.h"
#include "core/format.h"
#include "core/log.h"
#include "platform/hostnative/app_identity.h"

namespace qv::platform {

namespace {

constexpr std::size_t kMaxEntryBytes = 64 * 1024;
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// A desktop entry "string" value: '\' written as "\\", and the controls that
// cannot stand in a line as \n, \t, \r.
std::string EscapeValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> UnescapeValue(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    switch (s[i]) {
      case 's':
        out.push_back(' ');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

// Makes the folder and its missing parents 0700; folders that exist keep
// their mode (the autostart folder is the desktop's, not ours).
Result<void> MakeFolders(const std::filesystem::path& dir) {
  if (dir.empty() || std::filesystem::is_directory(dir)) return {};
  if (auto parent = MakeFolders(dir.parent_path()); !parent) return parent;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(FilesError("mkdir", dir, errno));
  }
  return {};
}

// "autostart: SMAppService change failed (1)" around the cause, which is
// logged: the controller shows the text, the log keeps why.
Error ChangeFailed(const Error& cause) {
  log::Printf("[AUTOSTART] login start change failed: %v", cause);
  return Error::Wrap("autostart: SMAppService change failed (1)", {cause});
}

class XdgLoginItem final : public LoginItem {
 public:
  XdgLoginItem(std::filesystem::path dir, std::string executable)
      : path_(std::move(dir) / AutostartFileName()), executable_(std::move(executable)) {}

  // LoginItem:
  Result<LoginStatus> Status() override {
    auto fd = OpenNoFollow(path_, O_RDONLY);
    if (!fd) {
      const SysError* sys = As<SysError>(fd.error());
      if (sys != nullptr && sys->code == ENOENT) return LoginStatus{};
      return Fail(fd.error());
    }
    auto text = ReadAll(fd->get(), kMaxEntryBytes);
    if (!text) return Fail(text.error());
    return Parse(*text);
  }

  Result<void> Enable() override {
    if (auto made = MakeFolders(path_.parent_path()); !made)
      return Fail(ChangeFailed(made.error()));
    if (auto written = AtomicReplace(path_, AutostartEntry(executable_), 0600); !written) {
      return Fail(ChangeFailed(written.error()));
    }
    log::Print("[AUTOSTART] login start registered (agent=false)");
    return {};
  }

  Result<void> Disable() override {
    if (unlink(path_.c_str()) != 0 && errno != ENOENT) {
      return Fail(ChangeFailed(FilesError("remove", path_, errno)));
    }
    return {};
  }

 private:
  LoginStatus Parse(std::string_view text) const {
    bool in_entry = false;
    bool disabled = false;
    std::optional<std::string> program;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      start = end + 1;
      if (line.starts_with('[')) {
        in_entry = line == "[Desktop Entry]";
        continue;
      }
      if (!in_entry) continue;
      const std::size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = line.substr(0, eq);
      while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
      std::string_view value = line.substr(eq + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (key == "Hidden" && value == "true") disabled = true;
      if (key == "X-GNOME-Autostart-enabled" && value == "false") disabled = true;
      if (key == "Exec") program = ExecProgram(value);
    }
    LoginStatus status;
    status.user_disabled = disabled;
    if (program && *program != executable_) {
      status.other = *program;
    } else {
      status.on = program.has_value() && !disabled;
    }
    return status;
  }

  const std::filesystem::path path_;
  const std::string executable_;
};

}  // namespace

std::string AutostartFileName() { return std::string(kApplicationId) + ".desktop"; }

std::string QuoteExecArgument(std::string_view arg) {
  const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (quote) out.push_back('"');
  for (char c : arg) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
    out.push_back(c);
  }
  if (quote) out.push_back('"');
  return out;
}

std::optional<std::string> ExecProgram(std::string_view stored_value) {
  auto value = UnescapeValue(stored_value);
  if (!value || value->empty()) return std::nullopt;
  std::string program;
  std::size_t i = 0;
  const std::string& v = *value;
  const bool quoted = v[0] == '"';
  if (quoted) ++i;
  for (; i < v.size(); ++i) {
    const char c = v[i];
    if (quoted && c == '"') return program;
    if (!quoted && c == ' ') return program;
    if (quoted && c == '\\') {
      if (++i == v.size()) return std::nullopt;
      program.push_back(v[i]);
      continue;
    }
    if (c == '%') {
      if (++i == v.size() || v[i] != '%') return std::nullopt;  // a field code is not a path
      program.push_back('%');
      continue;
    }
    program.push_back(c);
  }
  if (quoted) return std::nullopt;  // no closing quote
  return program;
}

std::string AutostartEntry(std::string_view executable) {
  std::string entry = "[Desktop Entry]\nType=Application\nName=";
  entry += kApplicationName;
  entry += "\nExec=";
  entry += EscapeValue(QuoteExecArgument(executable) + " --autostart");
  entry += "\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
  return entry;
}

std::unique_ptr<LoginItem> NewXdgLoginItem(std::filesystem::path autostart_dir,
                                           std::string executable) {
  return std::make_unique<XdgLoginItem>(std::move(autostart_dir), std::move(executable));
}

Result<std::unique_ptr<LoginItem>> NewSystemLoginItem() {
  auto config = UserConfigDir();
  if (!config) return Fail(config.error());
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(ErrnoError("autostart: read /proc/self/exe", ec.value()));
  return NewXdgLoginItem(*config / "autostart", exe.string());
}

}  // namespace qv::platform
