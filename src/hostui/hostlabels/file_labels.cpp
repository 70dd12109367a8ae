// The file-transfer line and the readable name of the folder a received file
// went to. Destinations come from the file host and may be written with
// either separator, so the path rules here read both.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hostui/hostlabels/hostlabels.h"

namespace qv::hostlabels {
namespace {

// The folder inside Downloads where the file host saves received files, one
// subfolder per session.
constexpr std::string_view kDownloadFolder = "Zelmiranth";

// Byte counts near the 64-bit limit, times 100, must not wrap.
__extension__ typedef __int128 Wide;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsAbsolutePath(std::string_view p) {
  if (p.starts_with("\\\\") || p.starts_with("/")) return true;
  return p.size() > 2 && IsASCIILetter(p[0]) && p[1] == ':' && IsSeparator(p[2]);
}

// A drive such as "C:".
bool IsVolumeSegment(std::string_view s) {
  return s.size() == 2 && IsASCIILetter(s[0]) && s[1] == ':';
}

// A session id: 8-4-4-4-12 hexadecimal digits.
bool LooksLikeSessionID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? s[i] != '-' : !IsHexDigit(s[i])) return false;
  }
  return true;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return lower(x) == lower(y);
  });
}

// The destination's folder: without trailing separators, cut before the last
// separator; a name without separators stays whole.
std::string_view FolderOf(std::string_view destination) {
  while (!destination.empty() && IsSeparator(destination.back())) destination.remove_suffix(1);
  const std::size_t cut = destination.find_last_of("/\\");
  if (cut == std::string_view::npos) return destination;
  return destination.substr(0, cut);
}

std::vector<std::string_view> PathSegments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    if (!seg.empty() && seg != ".") out.push_back(seg);
    start = end + 1;
  }
  return out;
}

bool IsDefaultDestination(const std::vector<std::string_view>& segments) {
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    if (EqualFoldASCII(segments[i], kDownloadFolder) && LooksLikeSessionID(segments[i + 1])) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string Labels::FileText(const FileView& view) const {
  if (!view.error.empty()) return Text("host.file.error");
  if (view.active) {
    const std::string action =
        Text(view.direction == "download" ? "host.file.sending" : "host.file.receiving");
    const std::string name = view.name.empty() ? Text("host.file.unnamed") : view.name;
    if (view.total <= 0) {
      return Format("host.file.progressNoTotal", {{"action", action}, {"name", name}});
    }
    const std::int64_t held = std::clamp<Wide>(Wide{view.bytes} * 100 / view.total, 0, 100);
    return Format("host.file.progress",
                  {{"action", action}, {"name", name}, {"percent", std::to_string(held)}});
  }
  return Format("host.file.idle", {{"folder", FileFolderText(view.destination)}});
}

std::string Labels::FileAccessText(const FileView& view) const {
  return Format("host.file.access", {{"text", FileText(view)}});
}

std::string Labels::FileFolderText(std::string_view destination) const {
  if (destination.empty() || !IsAbsolutePath(destination)) return Text("host.file.folderDefault");
  const std::vector<std::string_view> segments = PathSegments(FolderOf(destination));
  if (IsDefaultDestination(segments)) return Text("host.file.folderDefault");
  std::vector<std::string_view> named;
  for (std::string_view seg : segments) {
    if (!IsVolumeSegment(seg) && !LooksLikeSessionID(seg)) named.push_back(seg);
  }
  if (named.empty()) return Text("host.file.folderSelected");
  if (named.size() == 1) return std::string(named.back());
  std::string out(named[named.size() - 2]);
  out += kFolderJoiner;
  out += named.back();
  return out;
}

}  // namespace qv::hostlabels
