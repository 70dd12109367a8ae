#include "foundation/hostfacts/os_release.h"

#include <fcntl.h>

#include <cstddef>

#include "core/files.h"

namespace qv::hostfacts {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The value of one assignment's right-hand side, or nullopt when malformed.
std::optional<std::string> ParseValue(std::string_view raw) {
  raw = TrimBlanks(raw);
  if (raw.empty()) return std::string();
  const char quote = raw.front();
  if (quote != '"' && quote != '\'') return std::string(raw);

  std::string value;
  std::size_t i = 1;
  for (; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == quote) break;
    if (quote == '"' && c == '\\' && i + 1 < raw.size()) {
      char next = raw[i + 1];
      if (next == '"' || next == '\\' || next == '$' || next == '`') {
        value.push_back(next);
        ++i;
        continue;
      }
    }
    value.push_back(c);
  }
  if (i >= raw.size()) return std::nullopt;                         // never closed
  if (!TrimBlanks(raw.substr(i + 1)).empty()) return std::nullopt;  // junk after it
  return value;
}

}  // namespace

OSRelease ParseOSRelease(std::string_view text) {
  OSRelease out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = TrimBlanks(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);

    if (line.empty() || line.front() == '#') continue;
    std::size_t eq = line.find('=');
    if (eq == 0 || eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    bool key_ok = true;
    for (char c : key) key_ok = key_ok && IsKeyChar(c);
    if (!key_ok) continue;
    if (std::optional<std::string> value = ParseValue(line.substr(eq + 1))) {
      out.insert_or_assign(std::string(key), std::move(*value));
    }
  }
  return out;
}

std::optional<OSRelease> ReadOSRelease(const std::vector<std::filesystem::path>& paths) {
  for (const auto& path : paths) {
    // Not OpenNoFollow: /etc/os-release is a symlink to /usr/lib/os-release
    // on most distributions, and the file is only read, never trusted.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    Result<std::string> text = ReadAll(fd.get(), kMaxOSReleaseBytes);
    if (!text) continue;
    return ParseOSRelease(*text);
  }
  return std::nullopt;
}

}  // namespace qv::hostfacts
