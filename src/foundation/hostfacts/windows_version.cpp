#include "foundation/hostfacts/windows_version.h"

#include <charconv>
#include <cstddef>
#include <string>
#include <vector>

#include "foundation/hostfacts/hostfacts.h"

namespace qv::hostfacts {
namespace {

constexpr std::size_t kMaxVersionLine = 48;
constexpr std::size_t kWindowsProductLimit = 64;
constexpr std::size_t kFallbackLimit = 32;
constexpr std::size_t kReleaseLimit = 8;
constexpr std::size_t kBuildLimit = 24;
constexpr std::uint64_t kFirstWindows11Build = 22000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One or two groups of ASCII digits separated by '.'.
bool IsBuildText(std::string_view s) {
  int groups = 0;
  while (true) {
    std::size_t n = 0;
    while (n < s.size() && IsDigit(s[n])) ++n;
    if (n == 0 || ++groups > 2) return false;
    s.remove_prefix(n);
    if (s.empty()) return true;
    if (s.front() != '.') return false;
    s.remove_prefix(1);
  }
}

// A positive decimal number written with digits only.
std::optional<std::uint64_t> PositiveNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v == 0) return std::nullopt;
  return v;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string FormatWindowsOSVersion(std::string_view product, std::string_view release,
                                   std::string_view build) {
  const std::string p = CleanText(product, kWindowsProductLimit);
  const std::string r = CleanText(release, kReleaseLimit);
  const std::string b = CleanText(build, kBuildLimit);

  std::string base = p.empty() ? "Windows" : p.starts_with("Windows") ? p : "Windows " + p;
  const bool release_counts = !r.empty() && r.find(' ') == std::string::npos;
  const bool build_counts = IsBuildText(b);
  const std::string with_release = release_counts ? " " + r : "";
  const std::string with_build = build_counts ? " (" + b + ")" : "";

  for (const std::string& candidate :
       {base + with_release + with_build, base + with_build, base + with_release, base}) {
    if (candidate.size() <= kMaxVersionLine) return candidate;
  }
  // CleanText leaves single blanks between words, so cutting at the last
  // blank drops exactly one word.
  while (base.size() > kMaxVersionLine) {
    std::size_t blank = base.rfind(' ');
    if (blank == std::string::npos) return "Windows";
    base.resize(blank);
  }
  return base.empty() ? "Windows" : base;
}

std::string WindowsOSVersionFrom(const WindowsVersionInputs& in) {
  std::string build;
  std::optional<std::uint64_t> build_number;
  for (const std::string* candidate : {&in.current_build_number, &in.current_build}) {
    if ((build_number = PositiveNumber(*candidate))) {
      build = std::to_string(*build_number);
      if (in.ubr) build += "." + std::to_string(*in.ubr);
      break;
    }
  }

  std::string release;
  for (const std::string* candidate : {&in.display_version, &in.release_id}) {
    std::string cleaned = CleanText(*candidate, kReleaseLimit);
    if (!cleaned.empty() && cleaned.find(' ') == std::string::npos) {
      release = std::move(cleaned);
      break;
    }
  }

  std::string product = CleanText(in.product_name, kWindowsProductLimit);
  if (product.empty()) product = "Windows " + CleanText(in.fallback_name, kFallbackLimit);
  constexpr std::string_view kWindows10 = "Windows 10";
  const bool server =
      product.find("Server") != std::string::npos || EqualFoldAscii(in.installation_type, "Server");
  if (product.starts_with(kWindows10) && !server && build_number &&
      *build_number >= kFirstWindows11Build) {
    product.replace(0, kWindows10.size(), "Windows 11");
  }
  return FormatWindowsOSVersion(product, release, build);
}

std::string WindowsOSVersion() { return FormatWindowsOSVersion("", "", ""); }

}  // namespace qv::hostfacts
