#include "services/commandexec/utf8.h"

#include <gtest/gtest.h>

#include <optional>

namespace qv::commandexec {
namespace {

TEST(Utf8Test, SplitsTextFromAnUnfinishedCharacter) {
  const struct {
    const char* name;
    std::string in;
    std::string text;
    std::string carry;
  } kCases[] = {
      {"ascii", "abc", "abc", ""},
      {"whole characters", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", ""},
      {"lead byte at the end", "a\xE2", "a", "\xE2"},
      {"two of three at the end", "a\xE2\x82", "a", "\xE2\x82"},
      {"three of four at the end", "\xF0\x9F\x98", "", "\xF0\x9F\x98"},
      {"second byte out of the lead's range", "\xE0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD", ""},
      {"surrogate half", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", ""},
      {"stray continuation",
       "a\x80"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       ""},
      {"invalid lead",
       "\xFF\xC0"
       "x",
       "\xEF\xBF\xBD\xEF\xBF\xBDx", ""},
      {"broken then text", "\xE2\x82x", "\xEF\xBF\xBD\xEF\xBF\xBDx", ""},
      {"nul is text", std::string("a\0b", 3), std::string("a\0b", 3), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Utf8Split got = SplitUtf8(c.in);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.carry, c.carry);
  }
}

TEST(Utf8Test, ReplacesRunsOfInvalidBytesOnce) {
  EXPECT_EQ(ReplaceInvalidRuns("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(ReplaceInvalidRuns("\xF0\x9F\x98"), "\xEF\xBF\xBD");
  EXPECT_EQ(ReplaceInvalidRuns("a\xFF\xFE"
                               "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Utf8Test, CutsOnlyAtCharacterBoundaries) {
  const std::string euro = "\xE2\x82\xAC\xE2\x82\xAC";
  EXPECT_EQ(CutAtBoundary(euro, 6), 6u);
  EXPECT_EQ(CutAtBoundary(euro, 5), 3u);
  EXPECT_EQ(CutAtBoundary(euro, 4), 3u);
  EXPECT_EQ(CutAtBoundary(euro, 3), 3u);
  EXPECT_EQ(CutAtBoundary(euro, 2), 0u);
}

}  // namespace
}  // namespace qv::commandexec
