#include "foundation/hostfacts/hostfacts.h"

#include <fmt/format.h>
#include <limits.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "foundation/hostfacts/os_release.h"
#include "foundation/hostfacts/zone.h"

namespace qv::hostfacts {
namespace {

constexpr std::size_t kVersionLimit = 16;
constexpr std::size_t kProductLimit = 64;
// os-release(5): "If not set, a default of "NAME=Linux" may be used."
constexpr std::string_view kDefaultOSProduct = "Linux";

bool IsKept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '(' ||
         c == ')' || c == '-' || c == '.' || c == '_';
}

std::optional<UnameInfo> SystemUname() {
  struct utsname u {};
  if (::uname(&u) != 0) return std::nullopt;
  return UnameInfo{u.machine, u.release};
}

std::optional<std::string> SystemGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
#error "unknown build architecture: add its Go name here"
#endif
}

std::string_view ArchFromMachine(std::string_view machine) {
  struct Name {
    std::string_view machine;
    std::string_view arch;
  };
  static constexpr Name kNames[] = {
      {"x86_64", "amd64"},    {"amd64", "amd64"},     {"aarch64", "arm64"}, {"arm64", "arm64"},
      {"i386", "386"},        {"i486", "386"},        {"i586", "386"},      {"i686", "386"},
      {"riscv64", "riscv64"}, {"ppc64le", "ppc64le"}, {"s390x", "s390x"},
  };
  for (const Name& n : kNames) {
    if (machine == n.machine) return n.arch;
  }
  // Every 32-bit ARM kernel names its version ("armv7l", "armv6l").
  if (machine.starts_with("armv")) return "arm";
  return "";
}

Sources SystemSources(const Clock& clock) {
  Sources s;
  s.build_arch = std::string(BuildArch());
  s.os_release = {"/etc/os-release", "/usr/lib/os-release"};
  s.localtime = "/etc/localtime";
  s.getenv = SystemGetenv;
  s.uname = SystemUname;
  s.utc_offset = [&clock] { return LocalOffset(clock.Now()); };
  return s;
}

Facts Collect(std::string_view install_mode, const Clock& clock) {
  return Collect(install_mode, SystemSources(clock));
}

Facts Collect(std::string_view install_mode, const Sources& sources) {
  Facts f;
  f.arch = sources.build_arch;
  f.install_mode = std::string(install_mode);

  std::optional<UnameInfo> un;
  if (sources.uname) un = sources.uname();
  if (un) {
    // The kernel's architecture differs from ours only when this process is
    // run as another one (compat mode, emulation): the Linux counterpart of
    // a translated process.
    std::string_view machine = ArchFromMachine(un->machine);
    if (!machine.empty() && machine != sources.build_arch) {
      f.arch = std::string(machine);
      f.process_arch = sources.build_arch;
    }
  }

  f.os_product = std::string(kDefaultOSProduct);
  if (std::optional<OSRelease> rel = ReadOSRelease(sources.os_release)) {
    if (auto it = rel->find("NAME"); it != rel->end()) {
      if (std::string name = CleanText(it->second, kProductLimit); !name.empty()) {
        f.os_product = std::move(name);
      }
    }
    if (auto it = rel->find("VERSION_ID"); it != rel->end()) {
      f.os_display_version = CleanText(it->second, kVersionLimit);
    }
  }
  if (un) f.os_build = CleanText(un->release, kVersionLimit);

  f.time_zone = LocalIANA(sources.getenv, sources.localtime);
  if (sources.utc_offset) {
    if (std::optional<std::chrono::seconds> off = sources.utc_offset()) {
      f.utc_offset = FormatOffset(*off);
    }
  }
  return f;
}

std::string BundleMode() {
  std::array<char, PATH_MAX> buf;
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::string(kPortable);
  return std::string(InstallModeForPath(std::string_view(buf.data(), static_cast<std::size_t>(n))));
}

std::string_view InstallModeForPath(std::string_view exe_path) {
  return exe_path.find(".app/Contents/MacOS/") == std::string_view::npos ? kPortable : kAppBundle;
}

std::string FormatOffset(std::chrono::seconds east_of_utc) {
  const std::int64_t secs = east_of_utc.count();
  const char sign = secs >= 0 ? '+' : '-';
  // Through unsigned so that the most negative count has a magnitude too.
  const std::uint64_t mag =
      secs >= 0 ? static_cast<std::uint64_t>(secs) : 0 - static_cast<std::uint64_t>(secs);
  return fmt::format("{}{:02}:{:02}", sign, mag / 3600, (mag % 3600) / 60);
}

std::string FormatOffset(std::chrono::system_clock::time_point t) {
  std::optional<std::chrono::seconds> off = LocalOffset(t);
  return off ? FormatOffset(*off) : "";
}

std::optional<std::chrono::seconds> LocalOffset(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (::localtime_r(&tt, &tm) == nullptr) return std::nullopt;
  return std::chrono::seconds(tm.tm_gmtoff);
}

std::string CleanText(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  for (char c : text) {
    if (!IsKept(c)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    out.push_back(c);
  }
  if (out.size() > limit) return "";
  return out;
}

}  // namespace qv::hostfacts
