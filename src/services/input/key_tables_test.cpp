#include "services/input/key_tables.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <set>

namespace qv::input {
namespace {

TEST(KeyTablesTest, CodeTableHasEveryCodeOnceAndDistinctKeysyms) {
  const auto rows = CodeTable();
  ASSERT_EQ(rows.size(), 117u);
  std::set<std::string_view> codes;
  std::set<std::uint32_t> keysyms;
  for (const auto& [code, keysym] : rows) {
    EXPECT_TRUE(codes.insert(code).second) << code;
    EXPECT_TRUE(keysyms.insert(keysym).second) << code;
    EXPECT_EQ(CodeKeysym(code), keysym);
  }
}

TEST(KeyTablesTest, LooksUpCodesAndNames) {
  EXPECT_EQ(CodeKeysym("KeyA"), XK_a);
  EXPECT_EQ(CodeKeysym("NumpadEnter"), XK_KP_Enter);
  EXPECT_EQ(CodeKeysym("MetaLeft"), XK_Super_L);
  EXPECT_EQ(CodeKeysym("PrintScreen"), XK_Print);
  EXPECT_EQ(CodeKeysym("keya"), std::nullopt);
  EXPECT_EQ(CodeKeysym(""), std::nullopt);
  EXPECT_EQ(NameKeysym("Esc"), XK_Escape);
  EXPECT_EQ(NameKeysym("OS"), XK_Super_L);
  EXPECT_EQ(NameKeysym("Del"), XK_Delete);
  EXPECT_EQ(NameKeysym("F13"), std::nullopt);
}

TEST(KeyTablesTest, ClassifiesKeys) {
  const struct {
    std::string_view text;
    std::string_view want;
  } kCases[] = {
      {"ArrowUp", "navigation"}, {"Insert", "navigation"},   {"PrintScreen", "named"},
      {"Enter", "named"},        {"ShiftRight", "modifier"}, {"F1", "function"},
      {"F99", "function"},       {"F", "punctuation"},       {"F1a", "punctuation"},
      {"KeyQ", "letter"},        {"Keyq", "punctuation"},    {"KeyAB", "punctuation"},
      {"Digit0", "digit"},       {"Numpad9", "digit"},       {"NumpadAdd", "punctuation"},
      {"Space", "punctuation"},  {"", "punctuation"},        {"Shift", "punctuation"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(KeyClass(c.text), c.want) << c.text;
  }
}

TEST(KeyTablesTest, KeyLogRevealsNoPrintableKey) {
  EXPECT_EQ(FormatKeyLog("key_down", "a", "KeyA", 1), "key_down count=1 class=printable");
  EXPECT_EQ(FormatKeyLog("key_down", "7", "Numpad7", 2), "key_down count=1 class=printable");
  EXPECT_EQ(FormatKeyLog("key_up", "Shift", "ShiftLeft", 1), "key_up count=1 class=modifier mod=1");
  EXPECT_EQ(FormatKeyLog("key_down", "Enter", "Enter", 8),
            "key_down count=1 class=named name=Enter mod=8");
  EXPECT_EQ(FormatKeyLog("key_down", "F5", "F5", 0),
            "key_down count=1 class=function name=F5 mod=0");
}

TEST(KeyTablesTest, DecidesWhichKeysTravelAsText) {
  const struct {
    std::string_view key, code;
    int mods;
    bool want;
  } kCases[] = {
      {"a", "KeyA", 0, true},
      {"A", "KeyA", 1, true},         // Shift does not prevent text
      {"\xC3\xA5", "KeyA", 4, true},  // å with Alt
      {"c", "KeyC", 8, false},        // Meta: a shortcut
      {"c", "KeyC", 2, false},        // Control: a shortcut
      {"c", "KeyC", 4, false},        // Alt with ASCII: a shortcut here
      {"!", "Digit1", 1 | 4, false},
      {"Shift", "ShiftLeft", 1, false},  // modifier
      {"Enter", "NumpadEnter", 0, false},
      {"ab", "", 0, false},                // multi-letter ASCII
      {"\xC3\xA9t\xC3\xA9", "", 0, true},  // non-ASCII word
      {"Dead", "Quote", 0, false},
      {"", "KeyA", 0, false},
      {"\x7F", "", 0, false},
      {"\x01", "", 0, false},
      {"\xED\xA0\x80", "", 0, false},  // an encoded surrogate
      {"1", "F1", 0, false},           // function code
      {std::string_view("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"), "", 0,
       false},  // 65 bytes
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(KeyTravelsAsText(c.key, c.code, c.mods), c.want) << c.key << " " << c.code;
  }
}

TEST(KeyTablesTest, DecodesUtf8StrictlyAndCountsUtf16Units) {
  EXPECT_EQ(DecodeUtf8("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"), U"a\u00E9\u4E2D\U0001F600");
  EXPECT_EQ(Utf16Units(U"a\u00E9\u4E2D\U0001F600"), 5);
  const char32_t bad = kInvalidCodePoint;
  EXPECT_EQ(DecodeUtf8("\xC0\xAF"), (std::u32string{bad, bad}));           // overlong
  EXPECT_EQ(DecodeUtf8("\xED\xA0\x80"), (std::u32string{bad, bad, bad}));  // surrogate
  EXPECT_EQ(DecodeUtf8("\xF4\x90\x80\x80").front(), bad);                  // above U+10FFFF
  EXPECT_EQ(DecodeUtf8("a\xE4\xB8"), (std::u32string{U'a', bad, bad}));    // cut short
}

TEST(KeyTablesTest, NormalizesTypedText) {
  const struct {
    std::string_view in;
    std::string_view want;
  } kCases[] = {
      {"a\r\nb", "a\nb"},
      {"a\rb", "a\nb"},
      {"a\r\r\nb", "a\n\nb"},
      {"a\tb\n", "a\tb\n"},
      {std::string_view("a\0b\x1b\x7F", 5), "ab"},
      {"x\xED\xA0\x80y", "xy"},  // unpaired surrogate dropped
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(NormalizeText(c.in), c.want);
  }
}

}  // namespace
}  // namespace qv::input
