#include "foundation/diaglog/line_cutter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::diaglog {
namespace {

class Recorder {
 public:
  LineCutter::Emit emit() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
  std::vector<std::string> lines;
};

TEST(LineCutterTest, CutsAtNewlinesAcrossWrites) {
  const struct {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> want;
    std::size_t pending;
  } kCases[] = {
      {"one line", {"a\n"}, {"a"}, 0},
      {"carriage return and newline split across writes", {"abc\r", "\ndef"}, {"abc"}, 3},
      {"line in pieces", {"he", "llo", "\n"}, {"hello"}, 0},
      {"empty lines stay lines", {"\n", "\r\n", "\n"}, {"", "", ""}, 0},
      {"only one carriage return is cut", {"a\r\r\n"}, {"a\r"}, 0},
      {"inner carriage return is kept", {"a\rb\n"}, {"a\rb"}, 0},
      {"several lines in one write", {"a\nb\nc"}, {"a", "b"}, 1},
      {"nothing without a newline", {"abc", "def"}, {}, 6},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LineCutter cutter;
    Recorder rec;
    for (const std::string& w : c.writes) cutter.Feed(w, rec.emit());
    EXPECT_EQ(rec.lines, c.want);
    EXPECT_EQ(cutter.pending(), c.pending);
  }
}

TEST(LineCutterTest, FlushEmitsOnlyAPendingLine) {
  LineCutter cutter;
  Recorder rec;
  cutter.Flush(rec.emit());
  EXPECT_TRUE(rec.lines.empty());

  cutter.Feed("done\nhalf\r", rec.emit());
  cutter.Flush(rec.emit());
  EXPECT_EQ(rec.lines, (std::vector<std::string>{"done", "half"}));
  EXPECT_EQ(cutter.pending(), 0u);
  cutter.Flush(rec.emit());
  EXPECT_EQ(rec.lines.size(), 2u);
}

TEST(LineCutterTest, PendingLineIsCappedAtOneMebibyte) {
  constexpr std::size_t kMax = LineCutter::kMaxLine;
  const std::string full(kMax, 'x');
  const struct {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> want;
    std::size_t pending;
  } kCases[] = {
      {"a line of exactly the cap stays whole", {full + "\n"}, {full}, 0},
      {"the cap then the newline in the next write", {full, "\n"}, {full}, 0},
      {"one byte over in one write", {full + "yz\n"}, {full, "yz"}, 0},
      {"one byte over in the next write", {full, "y"}, {full}, 1},
      {"carriage return at the cut is not a line end",
       {std::string(kMax - 1, 'x') + "\r", "y\n"},
       {std::string(kMax - 1, 'x') + "\r", "y"},
       0},
      {"more than twice the cap without a newline", {full + full + "q"}, {full, full}, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LineCutter cutter;
    Recorder rec;
    for (const std::string& w : c.writes) cutter.Feed(w, rec.emit());
    EXPECT_EQ(rec.lines.size(), c.want.size());
    EXPECT_TRUE(rec.lines == c.want);  // not printed: megabytes
    EXPECT_EQ(cutter.pending(), c.pending);
  }
}

TEST(LineCutterTest, EndlessLineInSmallWritesNeverHoldsMoreThanTheCap) {
  LineCutter cutter;
  Recorder rec;
  const std::string chunk(64 * 1024, 'z');
  std::size_t max_pending = 0;
  for (int i = 0; i < 40; ++i) {  // 2.5 MiB, no newline
    cutter.Feed(chunk, rec.emit());
    max_pending = std::max(max_pending, cutter.pending());
  }
  EXPECT_LE(max_pending, LineCutter::kMaxLine);
  ASSERT_EQ(rec.lines.size(), 2u);
  EXPECT_EQ(rec.lines[0].size(), LineCutter::kMaxLine);
  EXPECT_EQ(rec.lines[1].size(), LineCutter::kMaxLine);
  EXPECT_EQ(cutter.pending(), 40 * chunk.size() - 2 * LineCutter::kMaxLine);
}

TEST(LineCutterTest, WholeLineAgreesWithFeed) {
  const std::string at_cap(LineCutter::kMaxLine, 'x');
  const struct {
    const char* name;
    std::string bytes;
    bool whole;
  } kCases[] = {
      {"one line", "abc\n", true},
      {"carriage return cut", "abc\r\n", true},
      {"empty line", "\n", true},
      {"no newline", "abc", false},
      {"two lines", "a\nb\n", false},
      {"text after the newline", "a\nb", false},
      {"nothing", "", false},
      {"at the cap", at_cap + "\n", true},
      {"over the cap", at_cap + "y\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto whole = LineCutter::WholeLine(c.bytes);
    ASSERT_EQ(whole.has_value(), c.whole);
    if (!whole) continue;
    LineCutter cutter;
    Recorder rec;
    cutter.Feed(c.bytes, rec.emit());
    ASSERT_EQ(rec.lines.size(), 1u);
    EXPECT_TRUE(rec.lines[0] == *whole);
    EXPECT_EQ(cutter.pending(), 0u);
  }
}

}  // namespace
}  // namespace qv::diaglog
