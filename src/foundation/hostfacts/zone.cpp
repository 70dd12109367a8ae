#include "foundation/hostfacts/zone.h"

#include <limits.h>
#include <unistd.h>

#include <array>
#include <cstddef>

namespace qv::hostfacts {
namespace {

constexpr std::size_t kMaxZoneName = 64;
constexpr int kMaxZoneParts = 3;

bool IsZoneChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '+';
}

bool IsValidZonePart(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (char c : part) {
    if (!IsZoneChar(c)) return false;
  }
  return true;
}

void DropPrefix(std::string_view& s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
}

}  // namespace

bool IsValidZoneName(std::string_view name) {
  if (name.empty() || name.size() > kMaxZoneName || name == "Local") return false;
  int parts = 0;
  for (;;) {
    std::size_t slash = name.find('/');
    if (++parts > kMaxZoneParts) return false;
    if (!IsValidZonePart(name.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

std::string ZoneFromLinkTarget(std::string_view target) {
  constexpr std::string_view kZoneinfo = "zoneinfo/";
  std::size_t at = target.rfind(kZoneinfo);
  if (at == std::string_view::npos) return "";
  std::string_view zone = target.substr(at + kZoneinfo.size());
  DropPrefix(zone, "posix/");
  DropPrefix(zone, "right/");
  return IsValidZoneName(zone) ? std::string(zone) : "";
}

std::string LocalIANA(const EnvLookup& getenv, const std::filesystem::path& localtime) {
  if (getenv) {
    if (std::optional<std::string> tz = getenv("TZ")) {
      std::string_view name = *tz;
      DropPrefix(name, ":");
      if (IsValidZoneName(name)) return std::string(name);
    }
  }
  if (localtime.empty()) return "";
  // PATH_MAX bounds what we accept; a target that fills the buffer may have
  // been cut, and a cut target could name another zone.
  std::array<char, PATH_MAX> buf;
  ssize_t n = ::readlink(localtime.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return "";
  return ZoneFromLinkTarget(std::string_view(buf.data(), static_cast<std::size_t>(n)));
}

}  // namespace qv::hostfacts
