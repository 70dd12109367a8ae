#include "foundation/hostfacts/windows_version.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::hostfacts {
namespace {

TEST(WindowsVersionTest, FormatPicksTheFirstCandidateThatFits) {
  const std::string long_product = "Windows 10 Enterprise LTSC Edition";  // 34 bytes
  const struct {
    const char* name;
    std::string product, release, build, want;
  } kCases[] = {
      {"all parts", "Windows 11 Pro", "23H2", "22631.3155", "Windows 11 Pro 23H2 (22631.3155)"},
      {"product without the prefix", "Server 2022", "", "20348", "Windows Server 2022 (20348)"},
      {"no product", "", "22H2", "19045", "Windows 22H2 (19045)"},
      {"nothing", "", "", "", "Windows"},
      {"release with a blank does not count", "Windows 10 Home", "22 H2", "19045",
       "Windows 10 Home (19045)"},
      {"release longer than 8 bytes does not count", "Windows 10 Home", "123456789", "19045",
       "Windows 10 Home (19045)"},
      {"three build groups do not count", "Windows 10 Home", "22H2", "10.0.19045",
       "Windows 10 Home 22H2"},
      {"build with letters does not count", "Windows 10 Home", "22H2", "19045a",
       "Windows 10 Home 22H2"},
      {"build with a trailing dot does not count", "Windows 10", "", "19045.", "Windows 10"},
      {"product is cleaned", "  Windows\t10 /Pro ", "22H2", "", "Windows 10 Pro 22H2"},
      {"release dropped first to fit", long_product, "22H2", "19044.12",
       long_product + " (19044.12)"},
      {"then build dropped", long_product, "22H2", "19044.123456", long_product + " 22H2"},
      {"then base alone", long_product + "XXXXXXXXXX", "22H2", "19044",
       long_product + "XXXXXXXXXX"},
      {"long base loses words", "Windows Server 2022 Datacenter Azure Edition Core Hotpatch", "",
       "20348", "Windows Server 2022 Datacenter Azure Edition"},
      {"one long word", std::string(60, 'W'), "", "", "Windows"},
      {"product over 64 bytes is dropped", "Windows " + std::string(60, 'x'), "22H2", "",
       "Windows 22H2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string got = FormatWindowsOSVersion(c.product, c.release, c.build);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), 48u);
  }
}

TEST(WindowsVersionTest, FromRegistryValues) {
  const struct {
    const char* name;
    WindowsVersionInputs in;
    std::string want;
  } kCases[] = {
      {"Windows 11 still says 10",
       {.product_name = "Windows 10 Pro",
        .installation_type = "Client",
        .display_version = "23H2",
        .current_build_number = "22631",
        .ubr = 3155},
       "Windows 11 Pro 23H2 (22631.3155)"},
      {"Windows 10 stays 10",
       {.product_name = "Windows 10 Pro",
        .display_version = "22H2",
        .current_build_number = "19045"},
       "Windows 10 Pro 22H2 (19045)"},
      {"server product is not renamed",
       {.product_name = "Windows 10 Server Thing", .current_build_number = "26100"},
       "Windows 10 Server Thing (26100)"},
      {"server installation is not renamed",
       {.product_name = "Windows 10 Enterprise",
        .installation_type = "sErVeR",
        .current_build_number = "22000"},
       "Windows 10 Enterprise (22000)"},
      {"second build candidate when the first is not a positive number",
       {.product_name = "Windows 10 Pro", .current_build_number = "0", .current_build = "22000"},
       "Windows 11 Pro (22000)"},
      {"no build number at all",
       {.product_name = "Windows 10 Pro", .current_build_number = "x", .current_build = "-1"},
       "Windows 10 Pro"},
      {"release id when the display version has a blank",
       {.product_name = "Windows 10 Pro",
        .display_version = "22 H2",
        .release_id = "2009",
        .current_build_number = "19042"},
       "Windows 10 Pro 2009 (19042)"},
      {"fallback name",
       {.fallback_name = "Professional", .current_build_number = "19045"},
       "Windows Professional (19045)"},
      {"nothing", {}, "Windows"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WindowsOSVersionFrom(c.in), c.want);
  }
  EXPECT_EQ(WindowsOSVersion(), "Windows");
}

}  // namespace
}  // namespace qv::hostfacts
