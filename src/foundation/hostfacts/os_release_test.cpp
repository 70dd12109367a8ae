#include "foundation/hostfacts/os_release.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::hostfacts {
namespace {

TEST(ParseOSReleaseTest, ShellAssignments) {
  const struct {
    const char* name;
    std::string_view text;
    OSRelease want;
  } kCases[] = {
      {"debian",
       "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
       "VERSION_ID=\"12\"\nID=debian\n",
       {{"PRETTY_NAME", "Debian GNU/Linux 12 (bookworm)"},
        {"NAME", "Debian GNU/Linux"},
        {"VERSION_ID", "12"},
        {"ID", "debian"}}},
      {"single quotes keep backslashes", "NAME='A\\\"B'\n", {{"NAME", "A\\\"B"}}},
      {"double-quote escapes", "NAME=\"a\\\"b\\\\c\\$d\\`e\\nf\"", {{"NAME", "a\"b\\c$d`e\\nf"}}},
      {"comments, blanks and CRLF", "# NAME=no\n\n  \r\nNAME=yes\r\n", {{"NAME", "yes"}}},
      {"later assignment wins", "NAME=a\nNAME=b\n", {{"NAME", "b"}}},
      {"empty value", "VERSION_ID=\nNAME=\"\"", {{"VERSION_ID", ""}, {"NAME", ""}}},
      {"unclosed quote skipped", "NAME=\"Debian\nID=x", {{"ID", "x"}}},
      {"text after the closing quote skipped", "NAME=\"a\"b\nID=x", {{"ID", "x"}}},
      {"bad key skipped", "=x\nNA ME=x\nNAME-2=x\nexport NAME=x\nID=y", {{"ID", "y"}}},
      {"no equals sign", "just text\n\x01\x02\n", {}},
      {"last line without newline", "ID=arch", {{"ID", "arch"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseOSRelease(c.text), c.want);
  }
}

TEST(ReadOSReleaseTest, NoReadableFile) {
  EXPECT_FALSE(ReadOSRelease({}).has_value());
  EXPECT_FALSE(ReadOSRelease({"/nonexistent/os-release", "/nonexistent/too"}).has_value());
  // A folder opens but does not read.
  EXPECT_FALSE(ReadOSRelease({"/"}).has_value());
}

}  // namespace
}  // namespace qv::hostfacts
