#include "services/commandexec/retained_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::commandexec {
namespace {

// Appends `pieces`, then checks that the chunks join back to the text, each
// within the limit and ending on a character boundary.
void CheckRoundTrip(const std::vector<std::string>& pieces, std::size_t limit) {
  RetainedText t;
  std::string want;
  for (const std::string& p : pieces) {
    t.Append(p);
    want += p;
  }
  EXPECT_EQ(t.Size(), want.size());
  EXPECT_EQ(t.Joined(), want);
  std::string joined;
  std::size_t chunks = 0;
  t.Chunks(limit, [&](std::string_view c) {
    ++chunks;
    EXPECT_FALSE(c.empty());
    EXPECT_LE(c.size(), limit);
    // The next chunk never begins with a continuation byte.
    EXPECT_NE(static_cast<unsigned char>(c.front()) & 0xC0, 0x80);
    joined.append(c);
  });
  EXPECT_EQ(joined, want);
  EXPECT_GE(chunks, want.size() / limit);
}

TEST(RetainedTextTest, ChunksJoinBackAcrossBlocks) {
  const std::string euro = "\xe2\x82\xac";  // 3 bytes
  std::string euros;
  for (int i = 0; i < 1365; ++i) euros += euro;  // 4095 bytes
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::size_t limit;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, 4096},
      {"one short piece", {"hello\n"}, 4096},
      {"reads of 4096 ASCII bytes over several blocks",
       std::vector<std::string>(40, std::string(4096, 'x')), 4096},
      {"three-byte characters that never meet the limit evenly",
       std::vector<std::string>(40, euros), 4096},
      {"a piece longer than a block",
       {std::string(RetainedText::kBlockBytes * 2 + 5, 'y'), "tail"},
       4096},
      {"mixed sizes", {"a", euros, std::string(70000, 'b'), euro, "c"}, 4096},
      // Past the first huge page's worth, blocks change size and alignment.
      {"reads past the large-block threshold",
       std::vector<std::string>(RetainedText::kLargeBlockBytes * 3 / 4095 + 7, euros), 4096},
      {"a piece longer than a large block after the threshold",
       {std::string(RetainedText::kLargeBlockBytes + 1, 'p'), "q",
        std::string(RetainedText::kLargeBlockBytes + 3, 'r'), euros},
       4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckRoundTrip(c.pieces, c.limit);
  }
}

TEST(RetainedTextTest, ClearDropsEverything) {
  RetainedText t;
  t.Append(std::string(100000, 'z'));
  t.Clear();
  EXPECT_TRUE(t.Empty());
  EXPECT_EQ(t.Joined(), "");
  int calls = 0;
  t.Chunks(4096, [&](std::string_view) { ++calls; });
  EXPECT_EQ(calls, 0);
  t.Append("again");
  EXPECT_EQ(t.Joined(), "again");
}

// A frozen text reads as the text was when it was frozen, while the text
// goes on growing (in its last block and in new ones) or is cleared.
TEST(RetainedTextTest, FrozenTextKeepsWhatItTook) {
  const std::string big(RetainedText::kLargeBlockBytes + 100, 'L');
  struct Case {
    const char* name;
    std::vector<std::string> before, after;
    bool clear;
  };
  const std::vector<Case> cases = {
      {"nothing yet", {}, {"later"}, false},
      {"appends into the same block", {"abc"}, {"def", "ghi"}, false},
      {"appends into new blocks", {std::string(60000, 'a')}, {std::string(70000, 'b'), big}, false},
      {"past the large-block threshold", {big, "x"}, {"y", big}, false},
      {"cleared after", {"kept", std::string(70000, 'k')}, {}, true},
      {"cleared and written again", {"first"}, {"second"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RetainedText t;
    std::string want;
    for (const std::string& p : c.before) {
      t.Append(p);
      want += p;
    }
    const RetainedText::Frozen frozen = t.Freeze();
    if (c.clear) t.Clear();
    for (const std::string& p : c.after) t.Append(p);
    EXPECT_EQ(frozen.Size(), want.size());
    std::string joined;
    frozen.Chunks(4096, [&](std::string_view piece) {
      EXPECT_LE(piece.size(), 4096u);
      joined.append(piece);
    });
    EXPECT_EQ(joined, want);
  }
}

}  // namespace
}  // namespace qv::commandexec
