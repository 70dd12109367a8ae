#include "rtc/sctp/message_assembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::rtc::sctp {
namespace {

std::vector<uint8_t> Fill(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

// One read as usrsctp hands it over.
struct Read {
  uint16_t stream;
  std::vector<uint8_t> bytes;
  bool eor;
};

// What Add answered, in a comparable form: "" for nothing yet, "ok <stream>
// <size>" for a message, "oversize" for the error.
std::string Outcome(const std::optional<Result<IncomingMessage>>& r) {
  if (!r) return "";
  if (!r->has_value()) return Is(r->error(), ErrMessageOversize()) ? "oversize" : r->error().Text();
  return "ok " + std::to_string((*r)->stream) + " " + std::to_string((*r)->bytes.size());
}

TEST(MessageAssemblerTest, JoinsPiecesAndBoundsTheSize) {
  constexpr size_t kMax = 100;
  const struct {
    const char* name;
    std::vector<Read> reads;
    std::vector<std::string> want;
  } kCases[] = {
      {"whole message", {{1, Fill(10, 1), true}}, {"ok 1 10"}},
      {"three pieces",
       {{1, Fill(40, 1), false}, {1, Fill(40, 2), false}, {1, Fill(20, 3), true}},
       {"", "", "ok 1 100"}},
      {"exactly the limit in one read", {{1, Fill(kMax, 1), true}}, {"ok 1 100"}},
      {"one byte over in one read", {{1, Fill(kMax + 1, 1), true}}, {"oversize"}},
      {"over the limit while growing, rest skipped, next message fine",
       {{1, Fill(60, 1), false},
        {1, Fill(60, 1), false},
        {1, Fill(60, 1), false},
        {1, Fill(5, 1), true},
        {1, Fill(7, 1), true}},
       {"", "oversize", "", "", "ok 1 7"}},
      {"over at the last piece",
       {{1, Fill(60, 1), false}, {1, Fill(41, 1), true}, {1, Fill(3, 1), true}},
       {"", "oversize", "ok 1 3"}},
      {"streams interleaved",
       {{1, Fill(30, 1), false},
        {2, Fill(50, 2), false},
        {1, Fill(30, 1), true},
        {2, Fill(1, 2), true}},
       {"", "", "ok 1 60", "ok 2 51"}},
      {"first read over the limit without end of record",
       {{3, Fill(kMax + 1, 1), false}, {3, Fill(10, 1), true}, {3, Fill(2, 1), true}},
       {"oversize", "", "ok 3 2"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MessageAssembler assembler(kMax);
    ASSERT_EQ(c.reads.size(), c.want.size());
    for (size_t i = 0; i < c.reads.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(Outcome(assembler.Add(c.reads[i].stream, 53, c.reads[i].bytes, c.reads[i].eor)),
                c.want[i]);
      EXPECT_LE(assembler.held_bytes(), kMax);
    }
  }
}

TEST(MessageAssemblerTest, KeepsThePpidAndBytesOfTheFirstPiece) {
  MessageAssembler assembler(1000);
  EXPECT_FALSE(assembler.Add(5, 51, std::vector<uint8_t>{'a', 'b'}, false).has_value());
  auto whole = assembler.Add(5, 51, std::vector<uint8_t>{'c'}, true);
  ASSERT_TRUE(whole && whole->has_value());
  EXPECT_EQ((*whole)->ppid, 51u);
  EXPECT_EQ((*whole)->bytes, (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(assembler.held_bytes(), 0u);
}

TEST(MessageAssemblerTest, AbortForgetsTheMessageInProgress) {
  MessageAssembler assembler(1000);
  EXPECT_FALSE(assembler.Add(5, 53, Fill(300, 1), false).has_value());
  EXPECT_EQ(assembler.held_bytes(), 300u);
  assembler.Abort(5);
  EXPECT_EQ(assembler.held_bytes(), 0u);
  auto next = assembler.Add(5, 53, Fill(4, 1), true);
  ASSERT_TRUE(next && next->has_value());
  EXPECT_EQ((*next)->bytes.size(), 4u);
}

}  // namespace
}  // namespace qv::rtc::sctp
