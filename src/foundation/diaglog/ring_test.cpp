#include "foundation/diaglog/ring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::diaglog {
namespace {

using std::chrono::seconds;
using Time = RingBuffer::Time;

const Time kRingBase = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2};

Time RingAt(int s) { return kRingBase + seconds(s); }

TEST(RingBufferTest, TrimsOldestToBudget) {
  const struct {
    const char* name;
    std::int64_t max;
    std::vector<std::string> adds;
    std::string want;  // Read with no bound
    std::int64_t want_size;
  } kCases[] = {
      {"under budget keeps all", 100, {"aa", "bb"}, "aa\nbb\n", 6},
      {"exactly at budget keeps all", 6, {"aa", "bb"}, "aa\nbb\n", 6},
      {"one byte over drops the oldest", 5, {"aa", "bb"}, "bb\n", 3},
      {"drops as many as needed", 7, {"a", "b", "c", "dddd"}, "c\ndddd\n", 7},
      {"a line larger than the budget stays alone",
       4,
       {"a", "b", "0123456789"},
       "0123456789\n",
       11},
      {"a small line after an oversized one replaces it", 4, {"0123456789", "z"}, "z\n", 2},
      {"empty lines cost their newline", 2, {"", "", ""}, "\n\n", 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RingBuffer ring(c.max);
    int s = 0;
    for (const std::string& line : c.adds) ring.Add(RingAt(s++), line);
    EXPECT_EQ(ring.Read(Time{}, 0), c.want);
    EXPECT_EQ(ring.Size(), c.want_size);
  }
}

TEST(RingBufferTest, ReadsNewestFirstWithinSinceAndBudget) {
  struct Entry {
    int at;
    std::string line;
  };
  // Stamps out of order on purpose: "late" was stored after "b" but carries
  // an earlier time, as a summary or a clock step back can.
  const std::vector<Entry> kEntries = {
      {10, "aa"},
      {20, "bb"},
      {5, "late"},
      {30, "cc"},
  };
  const struct {
    const char* name;
    std::optional<int> since;  // nullopt: the zero time
    std::int64_t budget;
    std::string want;
  } kCases[] = {
      {"no bounds", std::nullopt, 0, "aa\nbb\nlate\ncc\n"},
      {"negative budget means none", std::nullopt, -5, "aa\nbb\nlate\ncc\n"},
      {"budget fits the newest two", std::nullopt, 8, "late\ncc\n"},
      {"budget one short of two", std::nullopt, 7, "cc\n"},
      {"newest line even over budget", std::nullopt, 1, "cc\n"},
      {"since skips an early entry and walks on", 10, 0, "aa\nbb\ncc\n"},
      {"since is inclusive", 20, 0, "bb\ncc\n"},
      {"skipped entries do not use budget", 10, 6, "bb\ncc\n"},
      {"since after everything", 31, 0, ""},
      {"since after everything with budget", 31, 3, ""},
  };
  RingBuffer ring(1 << 20);
  for (const Entry& e : kEntries) ring.Add(RingAt(e.at), e.line);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Time since = c.since ? RingAt(*c.since) : Time{};
    EXPECT_EQ(ring.Read(since, c.budget), c.want);
  }
}

TEST(RingBufferTest, ReadDoesNotConsume) {
  RingBuffer ring(100);
  ring.Add(RingAt(0), "one");
  ring.Add(RingAt(1), "two");
  EXPECT_EQ(ring.Read(Time{}, 0), "one\ntwo\n");
  EXPECT_EQ(ring.Read(Time{}, 0), "one\ntwo\n");
  EXPECT_EQ(ring.Len(), 2u);
  EXPECT_EQ(ring.Size(), 8);
}

}  // namespace
}  // namespace qv::diaglog
