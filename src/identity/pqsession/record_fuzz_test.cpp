// The record fuzz entry point, built into the ordinary tests and fed a table
// of scripts; it aborts when an opener opens anything but a sealed record
// with its own extra bytes, or one (epoch, counter) twice.
#define QV_FUZZ_NO_ENTRY_POINT
#include "identity/pqsession/record_fuzz.cc"

#include <gtest/gtest.h>

#include <vector>

namespace qv::pqsession {
namespace {

// Script steps: 0 seal(how, len, bytes), 1 deliver(i), 2 deliver-under(i,
// extra), 3 deliver-changed(i, at, flip, j), 4 raw(len, bytes, extra),
// 5 epoch(+n), 6 counter(a, b), 7 advance(250 ms x n).
TEST(RecordFuzzTest, ScriptsPassTheEntryPoint) {
  const std::vector<std::vector<uint8_t>> kScripts = {
      {},
      {1, 0, 2, 0, 0, 3, 0, 0, 0, 0},                 // nothing sealed yet
      {0, 0, 2, 'h', 'i', 1, 0, 1, 0, 1, 0},          // the same record three times
      {0, 2, 0, 2, 0, 0, 0, 2, 0, 1},                 // under another and the same extra
      {0, 1, 3, 'a', 'b', 'c', 3, 0, 12, 0x40, 0},    // a bit of the ciphertext flipped
      {0, 1, 1, 'x', 3, 0, 1, 1, 0},                  // the epoch byte changed
      {0, 0, 0, 0, 0, 0, 1, 1, 1, 0},                 // second before first
      {0, 0, 0, 6, 0x04, 0x01, 0, 0, 0, 1, 0, 1, 1},  // far ahead of the window, then behind
      {0, 0, 0, 6, 0x80, 0x00, 0, 0, 0, 1, 1, 1, 0},  // the last counters of the epoch
      {0, 0, 0, 5, 0, 0, 0, 0, 1, 0, 1, 1, 7, 4, 1, 0, 7, 40, 1, 0},  // old epoch in and past grace
      {5, 2, 5, 2, 0, 0, 0, 1, 0},
      {4, 27, 1, 1, 0, 0, 0,  0,  0,  0,  0,  0,  1,  2,  3,
       4, 5,  6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 0},  // a record-shaped string of bytes
      {4, 9, 1, 1},
  };
  for (const auto& script : kScripts) {
    EXPECT_EQ(fuzz::FuzzRecords(script.data(), script.size()), 0);
  }
}

TEST(RecordFuzzTest, GenuineRecordsOpenOnceAndChangedOnesNever) {
  struct Case {
    std::vector<uint8_t> script;
    size_t ordered;
    size_t unordered;
  };
  const Case kCases[] = {
      {{0, 0, 2, 'h', 'i', 1, 0, 1, 0, 1, 0}, 1, 1},              // replayed
      {{0, 0, 0, 0, 0, 0, 1, 1, 1, 0}, 1, 2},                     // reordered
      {{0, 2, 0, 2, 0, 0, 2, 0, 2, 2, 0, 3}, 0, 0},               // other extra bytes
      {{0, 1, 3, 'a', 'b', 'c', 3, 0, 12, 0x40, 0, 1, 0}, 1, 1},  // changed, then genuine
  };
  for (const auto& c : kCases) {
    const fuzz::Opened got = fuzz::RunRecords(c.script.data(), c.script.size());
    EXPECT_EQ(got.ordered, c.ordered);
    EXPECT_EQ(got.unordered, c.unordered);
  }
}

}  // namespace
}  // namespace qv::pqsession
