#include "platform/clipboard/fake_pasteboard.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "platform/clipboard/lock_source.h"
#include "platform/clipboard/pasteboard_contract.h"

namespace qv::platform {
namespace {

TEST(FakePasteboardTest, KeepsTheContract) {
  FakePasteboard board;
  ExpectPasteboardContract(board);
}

TEST(ValidUtf8Test, Table) {
  const struct {
    std::string_view in;
    bool valid;
  } kCases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // cut short
      {"\x80", false},              // stray continuation
      {std::string_view("a\0b", 3), true},
  };
  for (const auto& c : kCases) EXPECT_EQ(ValidUtf8(c.in), c.valid) << c.in;
}

// Whatever this machine has: logind answers, or there is no lock source,
// which counts as unlocked and is said once.
TEST(SystemLockSourceTest, AnswersAndLogsAMissingSourceOnce) {
  int lines = 0;
  auto previous = log::SetOutput([&](std::string_view line) {
    if (line.find("[CLIPBOARD] lock_source reason=none") != std::string_view::npos) ++lines;
  });
  auto source = NewSystemLockSource();
  const auto first = source->Locked();
  const auto second = source->Locked();
  log::SetOutput(previous);
  ASSERT_TRUE(first.has_value());
  EXPECT_LE(lines, 1);
  if (lines == 1) {
    EXPECT_EQ(first, false);
    EXPECT_EQ(second, false);
  }
}

}  // namespace
}  // namespace qv::platform
