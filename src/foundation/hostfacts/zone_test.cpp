#include "foundation/hostfacts/zone.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/scoped_temp_dir.h"

namespace qv::hostfacts {
namespace {

namespace fs = std::filesystem;

TEST(ZoneNameTest, Validity) {
  const struct {
    std::string_view name;
    bool want;
  } kCases[] = {
      {"UTC", true},
      {"Europe/Berlin", true},
      {"America/Argentina/Buenos_Aires", true},
      {"Etc/GMT+5", true},
      {"America/Port-au-Prince", true},
      {"", false},
      {"Local", false},
      {"local", true},  // only the exact word stands for "the local zone"
      {"a/b/c/d", false},
      {"/Europe/Berlin", false},
      {"Europe//Berlin", false},
      {"Europe/Berlin/", false},
      {"..", false},
      {"Europe/../../etc/passwd", false},
      {"Europe/Ber lin", false},
      {"EST5EDT,M3.2.0,M11.1.0", false},
      {"Europe/Berl\xc3\xadn", false},
      {std::string_view("UTC\0x", 5), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidZoneName(c.name), c.want);
  }
  EXPECT_TRUE(IsValidZoneName(std::string(64, 'a')));
  EXPECT_FALSE(IsValidZoneName(std::string(65, 'a')));
}

TEST(ZoneNameTest, FromLinkTarget) {
  const struct {
    std::string_view target;
    std::string want;
  } kCases[] = {
      {"/usr/share/zoneinfo/Europe/Berlin", "Europe/Berlin"},
      {"../usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
      {"/var/db/timezone/zoneinfo/posix/Asia/Tokyo", "Asia/Tokyo"},
      {"/usr/share/zoneinfo/right/UTC", "UTC"},
      {"/usr/share/zoneinfo/posix/right/UTC", "UTC"},
      {"/usr/share/zoneinfo/right/posix/UTC", "posix/UTC"},     // posix/ only before right/
      {"/a/zoneinfo/b/zoneinfo/Europe/Paris", "Europe/Paris"},  // after the last one
      {"/usr/share/zoneinfo/", ""},
      {"/usr/share/zoneinfo/posix/", ""},
      {"/usr/share/zoneinfo/Local", ""},
      {"/etc/timezone-file", ""},
      {"/usr/share/zoneinfo/Europe/Berlin/../../../../etc/shadow", ""},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(ZoneFromLinkTarget(c.target), c.want);
  }
}

TEST(LocalIANATest, EnvironmentThenLink) {
  auto dir = ScopedTempDir::Create(fs::temp_directory_path());
  ASSERT_TRUE(dir.has_value()) << dir.error().Text();
  const fs::path link = dir->path() / "localtime";
  const fs::path plain = dir->path() / "plain";
  std::ofstream(plain) << "TZif2";
  fs::create_symlink("../usr/share/zoneinfo/posix/Asia/Tokyo", link);

  const struct {
    const char* name;
    std::optional<std::string> tz;
    fs::path localtime;
    std::string want;
  } kCases[] = {
      {"TZ with a leading colon", ":Europe/Berlin", link, "Europe/Berlin"},
      {"TZ plain", "America/New_York", link, "America/New_York"},
      {"only one colon is dropped", "::Europe/Berlin", link, "Asia/Tokyo"},
      {"TZ as a path falls back", "/usr/share/zoneinfo/Europe/Berlin", link, "Asia/Tokyo"},
      {"TZ Local falls back", "Local", link, "Asia/Tokyo"},
      {"TZ as a POSIX rule falls back", "CET-1CEST,M3.5.0,M10.5.0/3", link, "Asia/Tokyo"},
      {"TZ empty falls back", "", link, "Asia/Tokyo"},
      {"TZ unset", std::nullopt, link, "Asia/Tokyo"},
      {"no link", std::nullopt, dir->path() / "missing", ""},
      {"a copied zone file is not a link", std::nullopt, plain, ""},
      {"no localtime path", std::nullopt, fs::path(), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EnvLookup env = [&c](const std::string& name) -> std::optional<std::string> {
      EXPECT_EQ(name, "TZ");
      return c.tz;
    };
    EXPECT_EQ(LocalIANA(env, c.localtime), c.want);
  }
  EXPECT_EQ(LocalIANA(nullptr, link), "Asia/Tokyo");
}

TEST(LocalIANATest, LinkOutsideZoneinfoGivesEmpty) {
  auto dir = ScopedTempDir::Create(fs::temp_directory_path());
  ASSERT_TRUE(dir.has_value()) << dir.error().Text();
  const fs::path link = dir->path() / "localtime";
  fs::create_symlink("/etc/UTC", link);
  EXPECT_EQ(LocalIANA(nullptr, link), "");

  // A target as long as the kernel allows still reads whole or not at all.
  fs::remove(link);
  std::string longest = "/usr/share/zoneinfo/" + std::string(4000, 'a') + "/UTC";
  fs::create_symlink(longest, link);
  EXPECT_EQ(LocalIANA(nullptr, link), "");
}

}  // namespace
}  // namespace qv::hostfacts
