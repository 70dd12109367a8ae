#include "foundation/hostfacts/hostfacts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>

#include "core/scoped_temp_dir.h"

namespace qv::hostfacts {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(CleanTextTest, KeepsAllowedPartsAndNeverShortens) {
  const struct {
    const char* name;
    std::string_view in;
    std::size_t limit;
    std::string want;
  } kCases[] = {
      {"plain version", "13.4.1", 16, "13.4.1"},
      {"every allowed character", "aZ09()-._", 16, "aZ09()-._"},
      {"runs and ends of blanks", "  Ventura \t 13  ", 16, "Ventura 13"},
      {"disallowed characters become one blank", "Debian GNU/Linux", 64, "Debian GNU Linux"},
      {"quotes and shell characters", "12\";rm -rf $HOME`", 64, "12 rm -rf HOME"},
      {"non-ASCII bytes", "R\xc3\xa9sum\xc3\xa9 2", 16, "R sum 2"},
      {"control bytes", std::string_view("a\0b\nc", 5), 16, "a b c"},
      {"only disallowed", "/// ***", 16, ""},
      {"empty", "", 16, ""},
      {"exactly at the limit", "0123456789abcdef", 16, "0123456789abcdef"},
      {"one past the limit is dropped, not cut", "0123456789abcdefg", 16, ""},
      {"limit applies after collapsing", "a        b", 3, "a b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CleanText(c.in, c.limit), c.want);
  }
}

TEST(FormatOffsetTest, SignHoursMinutes) {
  const struct {
    const char* name;
    seconds offset;
    std::string want;
  } kCases[] = {
      {"UTC", seconds(0), "+00:00"},
      {"three and a half hours west", -(hours(3) + minutes(30)), "-03:30"},
      {"Nepal", hours(5) + minutes(45), "+05:45"},
      {"Kiribati", hours(14), "+14:00"},
      {"leftover seconds dropped", hours(1) + minutes(1) + seconds(59), "+01:01"},
      {"negative under a minute keeps its sign", seconds(-59), "-00:00"},
      {"negative with leftover seconds", -(hours(9) + minutes(30) + seconds(12)), "-09:30"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatOffset(c.offset), c.want);
  }
}

TEST(FormatOffsetTest, ExtremeOffsetsDoNotOverflow) {
  std::string most_negative = FormatOffset(seconds(std::numeric_limits<seconds::rep>::min()));
  ASSERT_FALSE(most_negative.empty());
  EXPECT_EQ(most_negative.front(), '-');
  EXPECT_EQ(FormatOffset(seconds(std::numeric_limits<seconds::rep>::max())).front(), '+');
}

TEST(FormatOffsetTest, LocalTimeHasAnOffset) {
  // The zone of the machine running the test is unknown; the form is not.
  std::string got = FormatOffset(std::chrono::system_clock::now());
  ASSERT_EQ(got.size(), 6u) << got;
  EXPECT_TRUE(got[0] == '+' || got[0] == '-');
  EXPECT_EQ(got[3], ':');
}

TEST(ArchTest, MachineNames) {
  const struct {
    std::string_view machine;
    std::string_view want;
  } kCases[] = {
      {"x86_64", "amd64"}, {"aarch64", "arm64"},   {"arm64", "arm64"}, {"i686", "386"},
      {"armv7l", "arm"},   {"riscv64", "riscv64"}, {"", ""},           {"vax", ""},
      {"X86_64", ""},  // uname never says this; not guessed
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.machine);
    EXPECT_EQ(ArchFromMachine(c.machine), c.want);
  }
}

TEST(InstallModeTest, OnlyAnAppBundlePathIsABundle) {
  const struct {
    std::string_view path;
    std::string_view want;
  } kCases[] = {
      {"/Applications/Quorvane.app/Contents/MacOS/Quorvane", kAppBundle},
      {"/home/u/Downloads/quorvane", kPortable},
      {"/opt/quorvane.app/quorvane", kPortable},  // looks like a bundle, is not one
      {"", kPortable},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(InstallModeForPath(c.path), c.want);
  }
  EXPECT_EQ(BundleMode(), kPortable);  // this test binary sits in no bundle
}

// Collect against files in a temporary folder and scripted lookups.
class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = ScopedTempDir::Create(fs::temp_directory_path());
    ASSERT_TRUE(dir.has_value()) << dir.error().Text();
    dir_.emplace(std::move(*dir));
    sources_.build_arch = "amd64";
    sources_.os_release = {Path("os-release"), Path("usr-lib-os-release")};
    sources_.localtime = Path("localtime");
    sources_.getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    sources_.uname = [] { return UnameInfo{"x86_64", "6.1.0-18-amd64"}; };
    sources_.utc_offset = [] { return std::optional<seconds>(hours(2)); };
  }

  fs::path Path(const std::string& name) const { return dir_->path() / name; }

  void Write(const std::string& name, std::string_view text) const {
    std::ofstream(Path(name), std::ios::binary) << text;
  }

  void Link(const std::string& target) const {
    std::error_code ec;
    fs::remove(Path("localtime"), ec);
    fs::create_symlink(target, Path("localtime"));
  }

  std::optional<ScopedTempDir> dir_;
  std::map<std::string, std::string> env_;
  Sources sources_;
};

TEST_F(CollectTest, ReadsEveryFact) {
  Write("os-release",
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
        "VERSION_ID=\"12\"\nID=debian\n");
  Link("../usr/share/zoneinfo/Europe/Berlin");

  Facts f = Collect("portable", sources_);
  EXPECT_EQ(f.arch, "amd64");
  EXPECT_EQ(f.process_arch, "");
  EXPECT_EQ(f.install_mode, "portable");
  EXPECT_EQ(f.os_product, "Debian GNU Linux");
  EXPECT_EQ(f.os_display_version, "12");
  EXPECT_EQ(f.os_build, "6.1.0-18-amd64");
  EXPECT_EQ(f.time_zone, "Europe/Berlin");
  EXPECT_EQ(f.time_zone_windows, "");
  EXPECT_EQ(f.utc_offset, "+02:00");
}

TEST_F(CollectTest, ProcessOfAnotherArchitectureReportsBoth) {
  sources_.uname = [] { return UnameInfo{"aarch64", "6.1.0"}; };
  Facts f = Collect("", sources_);
  EXPECT_EQ(f.arch, "arm64");
  EXPECT_EQ(f.process_arch, "amd64");

  sources_.uname = [] { return UnameInfo{"pdp11", "6.1.0"}; };
  f = Collect("", sources_);
  EXPECT_EQ(f.arch, "amd64") << "an unknown machine must not displace the build's architecture";
  EXPECT_EQ(f.process_arch, "");
}

TEST_F(CollectTest, NothingReadableLeavesFactsEmpty) {
  sources_.getenv = nullptr;
  sources_.uname = nullptr;
  sources_.utc_offset = nullptr;
  Facts f = Collect("app_bundle", sources_);  // no files were written
  EXPECT_EQ(f.arch, "amd64");
  EXPECT_EQ(f.process_arch, "");
  EXPECT_EQ(f.install_mode, "app_bundle");
  EXPECT_EQ(f.os_product, "Linux");
  EXPECT_EQ(f.os_display_version, "");
  EXPECT_EQ(f.os_build, "");
  EXPECT_EQ(f.time_zone, "");
  EXPECT_EQ(f.utc_offset, "");

  sources_.uname = [] { return std::optional<UnameInfo>(); };
  sources_.utc_offset = [] { return std::optional<seconds>(); };
  f = Collect("", sources_);
  EXPECT_EQ(f.os_build, "");
  EXPECT_EQ(f.utc_offset, "");
}

TEST_F(CollectTest, OSReleaseFallbacks) {
  const struct {
    const char* name;
    std::optional<std::string> etc;  // nullopt: no /etc file
    std::optional<std::string> usr_lib;
    std::string want_product;
    std::string want_version;
  } kCases[] = {
      {"first file wins", "NAME=Fedora\nVERSION_ID=40\n", "NAME=Other\nVERSION_ID=1\n", "Fedora",
       "40"},
      {"second file when the first is missing", std::nullopt, "NAME='Arch Linux'\n", "Arch Linux",
       ""},
      {"no NAME gives the os-release default", "VERSION_ID=3.19\n", std::nullopt, "Linux", "3.19"},
      {"NAME that cleans to nothing", "NAME=\"///\"\n", std::nullopt, "Linux", ""},
      {"NAME longer than 64 bytes", "NAME=" + std::string(65, 'x') + "\n", std::nullopt, "Linux",
       ""},
      {"version longer than 16 bytes", "VERSION_ID=2024.01.01.0000000\n", std::nullopt, "Linux",
       ""},
      {"unclosed quote is skipped", "NAME=\"Debian\nVERSION_ID=\"12\"\n", std::nullopt, "Linux",
       "12"},
      {"binary junk",
       std::string("\x7f"
                   "ELF\0\0\x01\x02",
                   8),
       std::nullopt, "Linux", ""},
      {"larger than the cap", std::string(65 * 1024, '#'), "NAME=Cap\n", "Cap", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(Path("os-release"), ec);
    fs::remove(Path("usr-lib-os-release"), ec);
    if (c.etc) Write("os-release", *c.etc);
    if (c.usr_lib) Write("usr-lib-os-release", *c.usr_lib);
    Facts f = Collect("", sources_);
    EXPECT_EQ(f.os_product, c.want_product);
    EXPECT_EQ(f.os_display_version, c.want_version);
  }
}

TEST_F(CollectTest, KernelReleaseFollowsTheCleaningRule) {
  sources_.uname = [] { return UnameInfo{"x86_64", "5.15.0-1057-azure"}; };  // 17 bytes
  EXPECT_EQ(Collect("", sources_).os_build, "");
  sources_.uname = [] { return UnameInfo{"x86_64", "6.8.0+deb13 #1"}; };
  EXPECT_EQ(Collect("", sources_).os_build, "6.8.0 deb13 1");
}

TEST(SystemCollectTest, RunningSystemGivesItsBasicFacts) {
  Facts f = Collect("portable", RealClock());
  EXPECT_FALSE(f.arch.empty());
  EXPECT_FALSE(f.os_product.empty());
  EXPECT_EQ(f.install_mode, "portable");
  EXPECT_EQ(f.utc_offset.size(), 6u) << f.utc_offset;
  if (f.process_arch.empty()) {
    EXPECT_EQ(f.arch, BuildArch());
  }
}

}  // namespace
}  // namespace qv::hostfacts
