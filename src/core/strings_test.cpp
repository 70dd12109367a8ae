#include "core/strings.h"

#include <gtest/gtest.h>

#include <string_view>

namespace qv {
namespace {

using namespace std::string_view_literals;

TEST(TrimSpaceTest, MatchesGo) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"only ascii space", " \t\n\v\f\r", ""},
      {"nothing to trim", "a b", "a b"},
      {"inner space kept", "  a \t b  ", "a \t b"},
      {"nul is no space", "\0a\0"sv, "\0a\0"sv},
      {"U+0085 and U+00A0", "\u0085\u00a0x\u00a0\u0085", "x"},
      {"U+1680", "\u1680x\u1680", "x"},
      {"U+2000 and U+200A", "\u2000x\u200a", "x"},
      {"U+200B is no space", "\u200bx\u200b", "\u200bx\u200b"},
      {"U+2028 U+2029 U+202F U+205F", "\u2028\u2029x\u202f\u205f", "x"},
      {"U+3000", "\u3000x\u3000", "x"},
      {"U+FEFF is no space", "\ufeffx\ufeff", "\ufeffx\ufeff"},
      {"only unicode space", "\u3000\u00a0 \u2003", ""},
      {"lone continuation byte stops", "\x80 x \x80", "\x80 x \x80"},
      {"truncated U+3000 at the start", "\xe3\x80x", "\xe3\x80x"},
      {"truncated U+3000 at the end", "x\xe3\x80", "x\xe3\x80"},
      {"space after a cut sequence", "x\xe2\x80 ", "x\xe2\x80"},
      {"overlong space is no space", "\xe0\x80\xa0x\xc0\xa0", "\xe0\x80\xa0x\xc0\xa0"},
      {"overlong U+00A0 is no space", "x\xe0\x82\xa0", "x\xe0\x82\xa0"},
      {"U+00A0 tail after a stray lead", "x\xe2\xc2\xa0", "x\xe2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(TrimSpaceTest, ReturnsAViewIntoTheInput) {
  const std::string_view in = " \u00a0key\u3000";
  const std::string_view out = TrimSpace(in);
  ASSERT_EQ(out, "key");
  EXPECT_EQ(out.data(), in.data() + 3);
}

}  // namespace
}  // namespace qv
