#include "services/filetransfer/names.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "core/format.h"
#include "services/filetransfer/digest.h"

namespace qv::filetransfer {

namespace {

constexpr std::array<std::string_view, 23> kReserved = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",  "COM8",
    "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9", "CLOCK$"};

constexpr std::size_t kMaxNameBytes = 255;

// Length of the valid UTF-8 sequence at s[i], or 0 when there is none.
std::size_t Utf8SeqLen(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string MapComponents(std::string_view path, std::string (*fn)(std::string_view)) {
  std::string out;
  bool first = true;
  for (auto part : SplitPath(path)) {
    if (!first) out.push_back('/');
    first = false;
    out += part.empty() ? std::string() : fn(part);
  }
  return out;
}

}  // namespace

const Error& ErrInvalidFileName() {
  static const Error e = Error::New("invalid file name");
  return e;
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = Utf8SeqLen(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

Result<void> ValidateBasename(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxNameBytes) {
    return Fail(ErrInvalidFileName());
  }
  if (name.find_first_of("/\\:<>\"|?*") != std::string_view::npos) {
    return Fail(ErrInvalidFileName());
  }
  if (name.back() == '.' || name.back() == ' ') return Fail(ErrInvalidFileName());
  // Bytes below 32 and 127 are never part of a longer UTF-8 sequence, so a
  // byte test is the same as decoding first.
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) return Fail(ErrInvalidFileName());
  }
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper(stem);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (std::find(kReserved.begin(), kReserved.end(), upper) != kReserved.end()) {
    return Fail(ErrInvalidFileName());
  }
  return {};
}

namespace {

// The first `max` bytes of `s` at most, cut before a UTF-8 continuation
// byte rather than inside a character (stray continuation bytes of a name
// that is not UTF-8 are cut through after three).
std::string_view Utf8Prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t cut = max;
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80;
       ++back) {
    --cut;
  }
  return s.substr(0, cut);
}

}  // namespace

std::string SuffixedName(std::string_view name, int n) {
  const std::size_t dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  const std::string suffix = Sprintf(" (%d)", n);
  // A long name gives up the end of its stem to the suffix; an extension
  // that leaves no room at all is kept as part of the stem instead.
  if (suffix.size() + ext.size() > kMaxNameBytes) {
    stem = name;
    ext = "";
  }
  stem = Utf8Prefix(stem, kMaxNameBytes - suffix.size() - ext.size());
  std::string out(stem);
  out += suffix;
  out += ext;
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  for (auto part : SplitPath(path)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string result = rooted ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result.push_back('/');
    result += out[i];
  }
  return result.empty() ? "." : result;
}

std::string ParentPath(std::string_view p) {
  if (p == "/" || p.empty()) return "";
  const std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(p.substr(0, slash));
}

std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  if (p == "/") return "/";
  const std::size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string SafeArchiveTop(std::string_view path) {
  const std::string base = BaseName(CleanPath(path));
  if (base == "." || base == "/" || base.empty()) return "archive";
  std::string s = base;
  for (char& c : s) {
    if (c == '/' || c == ':' || c == '\\') c = '-';
  }
  const auto trim = [](char c) { return c == ' ' || c == '.' || c == '-'; };
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && trim(s[b])) ++b;
  while (e > b && trim(s[e - 1])) --e;
  s = s.substr(b, e - b);
  return s.empty() ? "archive" : s;
}

Result<std::string> NormalizeHash(std::string_view hash) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!hash.empty() && space(hash.front())) hash.remove_prefix(1);
  while (!hash.empty() && space(hash.back())) hash.remove_suffix(1);
  if (hash.size() != 64) return Fail(Error::New("invalid sha256"));
  std::string out(hash);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!std::isxdigit(static_cast<unsigned char>(c))) return Fail(Error::New("invalid sha256"));
  }
  return out;
}

namespace {

bool IsPlainId(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

constexpr std::string_view kTempPrefix = ".quorvane-";
constexpr std::string_view kTempSuffix = ".part";

}  // namespace

std::string TempIdPart(std::string_view id) {
  if (IsPlainId(id)) return std::string(id);
  Sha256 h;
  h.Update(id);
  return h.HexDigest().substr(0, 32);
}

std::string UploadTempName(std::string_view transfer_id) {
  return std::string(kTempPrefix) + TempIdPart(transfer_id) + std::string(kTempSuffix);
}

bool IsUploadTempName(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  name.remove_prefix(kTempPrefix.size());
  name.remove_suffix(kTempSuffix.size());
  return IsPlainId(name);
}

std::string EscapeName(std::string_view name) {
  if (IsValidUtf8(name)) return std::string(name);
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t n = Utf8SeqLen(name, i);
    if (n == 0) {
      out += Sprintf("%%%02X", static_cast<unsigned char>(name[i]));
      ++i;
    } else if (name[i] == '%') {
      out += "%25";
      ++i;
    } else {
      out.append(name.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string UnescapeName(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::string(text);
    const auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = hex(text[i + 1]);
    const int lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::string(text);
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Only the exact form EscapeName writes stands for other bytes.
  if (IsValidUtf8(out) || EscapeName(out) != text) return std::string(text);
  return out;
}

std::string EscapePath(std::string_view path) {
  return MapComponents(path, [](std::string_view p) { return EscapeName(p); });
}

std::string UnescapePath(std::string_view path) {
  return MapComponents(path, [](std::string_view p) { return UnescapeName(p); });
}

}  // namespace qv::filetransfer
