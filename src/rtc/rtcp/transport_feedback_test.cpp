#include "rtc/rtcp/transport_feedback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "rtc/rtcp/reader.h"
#include "rtc/rtcp/test_util.h"
#include "rtc/rtcp/writer.h"

namespace qv::rtc::rtcp {
namespace {

using std::chrono::microseconds;
using testing::Bytes;
using Kind = TwccChunk::Kind;

constexpr size_t kNoLimit = 65535;

// The content ParseTransportFeedback takes: the datagram after its 4-byte
// header, without padding.
std::span<const uint8_t> Content(const std::vector<uint8_t>& packet, size_t padding = 0) {
  return std::span(packet).subspan(4, packet.size() - 4 - padding);
}

std::vector<TwccArrival> Arrivals(const TransportFeedback& fb) { return ReceivedArrivals(fb); }

// The draft's run-length example 1 (221 x "not received") followed by its
// status-vector example 1 (N RRRRR NNN RRR NN), with a status count that
// leaves the vector's last two symbols as padding. Small deltas only.
const std::vector<uint8_t> kDraftRunAndOneBitVector = Bytes({
    0x8F, 0xCD, 0x00, 0x07,  // V=2, FMT 15, RTPFB, 7 words
    0x00, 0x00, 0x00, 0x01,  // sender SSRC
    0x12, 0x34, 0x56, 0x78,  // media SSRC
    0x01, 0x00, 0x00, 0xE9,  // base 256, 233 statuses
    0x00, 0x00, 0x10, 0x07,  // reference 16 x 64 ms, feedback #7
    0x00, 0xDD, 0x9F, 0x1C,  // run 221 x N; 1-bit vector
    0x04, 0x00, 0x01, 0xFF,  // small deltas
    0x10, 0x02, 0x03, 0x08,
});

// The draft's 2-bit example 2 with the large-delta symbol where the draft
// still shows the retired "received, w/o timestamp" one: N L S S S N N,
// across the sequence wrap, with a negative reference time and a negative
// large delta; one byte of zero padding.
const std::vector<uint8_t> kTwoBitVectorAcrossWrap = Bytes({
    0x8F, 0xCD, 0x00, 0x06,  //
    0x00, 0x00, 0x00, 0x01,  //
    0x9A, 0xBC, 0xDE, 0xF0,  //
    0xFF, 0xFE, 0x00, 0x07,  // base 65534, 7 statuses
    0xFF, 0xFF, 0xFF, 0xFF,  // reference -1 x 64 ms, feedback #255
    0xC9, 0x50, 0xFE, 0x0C,  // 2-bit vector; large delta -500 ticks
    0x02, 0x00, 0xC8, 0x00,  // small 2, 0, 200; zero padding
});

// Run-length chunks of received packets, small then large, and the padding
// bit with its count in the last byte, as Chromium pads its feedback.
const std::vector<uint8_t> kRunsWithPaddingBit = Bytes({
    0xAF, 0xCD, 0x00, 0x07,  // P=1
    0x00, 0x00, 0x00, 0x01,  //
    0x11, 0x11, 0x11, 0x11,  //
    0x00, 0x64, 0x00, 0x05,  // base 100, 5 statuses
    0x00, 0x00, 0x01, 0x2A,  // reference 1 x 64 ms, feedback #42
    0x20, 0x03, 0x40, 0x02,  // run 3 x small, run 2 x large
    0x01, 0x02, 0x03, 0x01,  // small 1, 2, 3; large 256 ticks...
    0x00, 0x80, 0x00, 0x01,  // ...; large -32768 ticks; padding count 1
});

TEST(TransportFeedbackTest, ReadsHandBuiltFixtures) {
  const struct {
    const char* name;
    const std::vector<uint8_t>& packet;
    size_t padding;
    uint16_t base;
    size_t count;
    int32_t reference_time;
    uint8_t fb_count;
    std::vector<Kind> kinds;
    std::vector<TwccArrival> arrivals;
    size_t not_received;
  } kCases[] = {
      {"draft run-length and 1-bit vector",
       kDraftRunAndOneBitVector,
       0,
       256,
       233,
       16,
       7,
       {Kind::kRunLength, Kind::kOneBitVector},
       {{478, microseconds(1025000)},
        {479, microseconds(1025000)},
        {480, microseconds(1025250)},
        {481, microseconds(1089000)},
        {482, microseconds(1093000)},
        {486, microseconds(1093500)},
        {487, microseconds(1094250)},
        {488, microseconds(1096250)}},
       225},
      {"2-bit vector across the wrap",
       kTwoBitVectorAcrossWrap,
       0,
       65534,
       7,
       -1,
       255,
       {Kind::kTwoBitVector},
       {{65535, microseconds(-189000)},
        {0, microseconds(-188500)},
        {1, microseconds(-188500)},
        {2, microseconds(-138500)}},
       3},
      {"run-length small and large, padding bit",
       kRunsWithPaddingBit,
       1,
       100,
       5,
       1,
       42,
       {Kind::kRunLength, Kind::kRunLength},
       {{100, microseconds(64250)},
        {101, microseconds(64750)},
        {102, microseconds(65500)},
        {103, microseconds(129500)},
        {104, microseconds(129500 - 8192000)}},
       0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto fb = ParseTransportFeedback(Content(c.packet, c.padding), kNoLimit);
    ASSERT_TRUE(fb.has_value()) << fb.error().Text();
    EXPECT_EQ(fb->base_sequence_number, c.base);
    ASSERT_EQ(fb->packets.size(), c.count);
    EXPECT_EQ(fb->reference_time, c.reference_time);
    EXPECT_EQ(fb->feedback_packet_count, c.fb_count);
    std::vector<Kind> kinds;
    for (const auto& chunk : fb->chunks) kinds.push_back(chunk.GetKind());
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(Arrivals(*fb), c.arrivals);
    EXPECT_EQ(std::count_if(fb->packets.begin(), fb->packets.end(),
                            [](const TwccPacketStatus& p) { return !p.received; }),
              static_cast<std::ptrdiff_t>(c.not_received));
    for (size_t i = 0; i < fb->packets.size(); ++i) {
      ASSERT_EQ(fb->packets[i].sequence_number, static_cast<uint16_t>(c.base + i));
    }

    // The compound reader finds the same feedback, padding bit and all.
    auto compound = ParseCompound(c.packet);
    ASSERT_FALSE(compound.error) << compound.error->Text();
    ASSERT_EQ(compound.packets.size(), 1u);
    EXPECT_EQ(std::get<TransportFeedback>(compound.packets[0]), *fb);

    // Written back: the same bytes, except that padding is zero bytes
    // inside the packet rather than the padding bit.
    std::vector<uint8_t> again;
    ASSERT_TRUE(WriteTransportFeedback(*fb, again).has_value());
    std::vector<uint8_t> want = c.packet;
    if (c.padding != 0) {
      want[0] &= ~0x20;
      std::fill(want.end() - static_cast<std::ptrdiff_t>(c.padding), want.end(), 0);
    }
    EXPECT_EQ(again, want);
  }
}

TEST(TransportFeedbackTest, SymbolsOfEachChunkKind) {
  const TwccChunk run{0x00DD};  // draft run-length example 1
  EXPECT_EQ(run.GetKind(), Kind::kRunLength);
  EXPECT_EQ(run.SymbolCount(), 221u);
  EXPECT_EQ(run.Symbol(220), TwccSymbol::kNotReceived);
  EXPECT_EQ(TwccChunk::RunLength(TwccSymbol::kNotReceived, 221), run);
  EXPECT_EQ(TwccChunk{0x6018}.SymbolCount(), 24u);  // draft run-length example 2
  EXPECT_EQ(TwccChunk{0x6018}.Symbol(0), TwccSymbol::kReserved);

  using S = TwccSymbol;
  const std::vector<S> one_bit = {S::kNotReceived, S::kSmallDelta, S::kSmallDelta,  S::kSmallDelta,
                                  S::kSmallDelta,  S::kSmallDelta, S::kNotReceived, S::kNotReceived,
                                  S::kNotReceived, S::kSmallDelta, S::kSmallDelta,  S::kSmallDelta,
                                  S::kNotReceived, S::kNotReceived};
  const TwccChunk vector1{0x9F1C};  // draft status-vector example 1
  EXPECT_EQ(vector1.GetKind(), Kind::kOneBitVector);
  ASSERT_EQ(vector1.SymbolCount(), 14u);
  for (size_t i = 0; i < 14; ++i) EXPECT_EQ(vector1.Symbol(i), one_bit[i]) << i;
  EXPECT_EQ(TwccChunk::OneBitVector(one_bit), vector1);

  const std::vector<S> two_bit = {S::kNotReceived, S::kLargeDelta,  S::kSmallDelta, S::kSmallDelta,
                                  S::kSmallDelta,  S::kNotReceived, S::kNotReceived};
  const TwccChunk vector2{0xC950};
  EXPECT_EQ(vector2.GetKind(), Kind::kTwoBitVector);
  ASSERT_EQ(vector2.SymbolCount(), 7u);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(vector2.Symbol(i), two_bit[i]) << i;
  EXPECT_EQ(TwccChunk::TwoBitVector(two_bit), vector2);
  // Short lists fill with "not received".
  EXPECT_EQ(TwccChunk::TwoBitVector(std::span(two_bit).first(5)), vector2);
}

// A well-formed header with `count` statuses, then `tail`.
std::vector<uint8_t> Feedback(uint16_t count, std::vector<uint8_t> tail) {
  auto out = Bytes({0, 0, 0, 1, 0, 0, 0, 2, 0x00, 0x10, count >> 8, count & 0xFF, 0, 0, 1, 0});
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(TransportFeedbackTest, RefusesContentThatLies) {
  const struct {
    const char* name;
    std::vector<uint8_t> content;
    size_t max_count;
  } kCases[] = {
      {"short of the fixed fields", Bytes({0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 1}), kNoLimit},
      {"65535 statuses, one vector chunk", Feedback(65535, Bytes({0x80, 0x00})), kNoLimit},
      {"1000 statuses, one run of 221", Feedback(1000, Bytes({0x00, 0xDD})), kNoLimit},
      {"statuses but no chunks", Feedback(3, {}), kNoLimit},
      {"14 received, no deltas", Feedback(14, Bytes({0xBF, 0xFF})), kNoLimit},
      {"run of 8000 small deltas, 2 bytes of them", Feedback(8000, Bytes({0x3F, 0x40, 1, 2})),
       kNoLimit},
      {"large delta cut in half", Feedback(1, Bytes({0x40, 0x01, 0x01})), kNoLimit},
      {"draft run-length example 2: reserved symbol", Feedback(24, Bytes({0x60, 0x18})), kNoLimit},
      {"reserved symbol in a 2-bit vector", Feedback(2, Bytes({0xF0, 0x00})), kNoLimit},
      {"run-length chunk of length 0", Feedback(1, Bytes({0x00, 0x00, 0x00, 0x01})), kNoLimit},
      {"four bytes after the deltas", Feedback(1, Bytes({0x20, 0x01, 5, 0, 0, 0, 0})), kNoLimit},
      {"more statuses than allowed", Feedback(8, Bytes({0x00, 0x08, 0, 0})), 7},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto fb = ParseTransportFeedback(c.content, c.max_count);
    ASSERT_FALSE(fb.has_value());
    EXPECT_TRUE(Is(fb.error(), ErrMalformed())) << fb.error().Text();
  }
}

TEST(TransportFeedbackTest, AcceptsTheLargestHonestCount) {
  // 65535 packets lost in a row take eight run-length chunks and no deltas:
  // legal, but refused under the default limit of the compound reader.
  std::vector<uint8_t> tail;
  for (int i = 0; i < 8; ++i) tail.insert(tail.end(), {0x1F, 0xFF});  // 8 x 8191
  tail.insert(tail.end(), {0x00, 0x07});
  const auto content = Feedback(65535, tail);
  auto fb = ParseTransportFeedback(content, kNoLimit);
  ASSERT_TRUE(fb.has_value()) << fb.error().Text();
  EXPECT_EQ(fb->packets.size(), 65535u);
  EXPECT_TRUE(Arrivals(*fb).empty());
  EXPECT_FALSE(ParseTransportFeedback(content, ParseOptions{}.max_twcc_status_count).has_value());
}

std::vector<TwccArrival> Seq(uint16_t first, std::initializer_list<int64_t> arrivals_us) {
  std::vector<TwccArrival> out;
  uint16_t seq = first;
  for (int64_t us : arrivals_us) out.push_back({seq++, microseconds(us)});
  return out;
}

TEST(TransportFeedbackTest, BuildWriteParseRoundTrips) {
  std::vector<TwccArrival> long_gap = Seq(10, {1000, 2000});
  long_gap.push_back({40, microseconds(3000)});
  std::vector<TwccArrival> twenty;
  for (int i = 0; i < 20; ++i)
    twenty.push_back({static_cast<uint16_t>(500 + i), microseconds(i * 1000)});
  std::vector<TwccArrival> alternating;
  for (int i = 0; i < 30; i += 2)
    alternating.push_back({static_cast<uint16_t>(i), microseconds(i * 700)});

  const struct {
    const char* name;
    std::vector<TwccArrival> in;
    std::optional<uint16_t> base;
    std::vector<Kind> kinds;  // empty: not checked
  } kCases[] = {
      {"one packet", Seq(7, {123456}), std::nullopt, {Kind::kRunLength}},
      {"a run of 20 small deltas", twenty, std::nullopt, {Kind::kRunLength}},
      {"a gap of 27 lost",
       long_gap,
       std::nullopt,
       {Kind::kOneBitVector, Kind::kRunLength, Kind::kRunLength}},
      {"every other packet lost",
       alternating,
       std::nullopt,
       {Kind::kOneBitVector, Kind::kOneBitVector, Kind::kRunLength}},
      {"reordered arrival: negative delta",
       Seq(100, {5000, 4000, 6000, 7000}),
       std::nullopt,
       {Kind::kTwoBitVector}},
      {"delta over 63.75 ms", Seq(100, {0, 64000, 64250}), std::nullopt, {Kind::kTwoBitVector}},
      {"across the wrap",
       Seq(65530, {100, 350, 600, 850, 1100, 1350, 1600, 1850, 2100}),
       std::nullopt,
       {Kind::kRunLength}},
      {"wrap with the first listed above the base",
       {{2, microseconds(900)}, {65534, microseconds(100)}, {0, microseconds(500)}},
       std::nullopt,
       {}},
      {"leading packets not received", Seq(20, {1000, 1250}), uint16_t{5}, {}},
      {"unrounded arrivals", Seq(1, {1, 249, 251, 64123, 99999}), std::nullopt, {}},
      {"negative arrival times", Seq(1, {-64001, -1, 8000000}), std::nullopt, {}},
      {"gap of 8.19 s", Seq(1, {0, 8191750}), std::nullopt, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TwccBuildParams params{.sender_ssrc = 1,
                           .media_ssrc = 2,
                           .feedback_packet_count = 9,
                           .base_sequence_number = c.base};
    auto fb = BuildTransportFeedback(params, c.in);
    ASSERT_TRUE(fb.has_value()) << fb.error().Text();
    if (!c.kinds.empty()) {
      std::vector<Kind> kinds;
      for (const auto& chunk : fb->chunks) kinds.push_back(chunk.GetKind());
      EXPECT_EQ(kinds, c.kinds);
    }
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(WriteTransportFeedback(*fb, bytes).has_value());
    EXPECT_EQ(bytes.size() % 4, 0u);
    auto parsed = ParseCompound(bytes);
    ASSERT_FALSE(parsed.error) << parsed.error->Text();
    ASSERT_EQ(parsed.packets.size(), 1u);
    const auto& got = std::get<TransportFeedback>(parsed.packets[0]);
    EXPECT_EQ(got, *fb);

    // Arrivals come back in sequence order, rounded down to 250 us.
    std::vector<TwccArrival> want = c.in;
    const uint16_t base = fb->base_sequence_number;
    std::sort(want.begin(), want.end(), [base](const auto& a, const auto& b) {
      return static_cast<uint16_t>(a.sequence_number - base) <
             static_cast<uint16_t>(b.sequence_number - base);
    });
    for (auto& a : want) {
      int64_t us = a.arrival.count();
      us = (us >= 0 ? us / 250 : (us - 249) / 250) * 250;
      a.arrival = microseconds(us);
    }
    EXPECT_EQ(ReceivedArrivals(got), want);
    if (c.base) {
      EXPECT_EQ(got.base_sequence_number, *c.base);
    }
  }
}

TEST(TransportFeedbackTest, BuildRefuses) {
  const struct {
    const char* name;
    std::vector<TwccArrival> in;
    std::optional<uint16_t> base;
  } kCases[] = {
      {"nothing", {}, std::nullopt},
      {"a repeated number", {{5, microseconds(0)}, {5, microseconds(10)}}, std::nullopt},
      {"a gap beyond a large delta", Seq(1, {0, 8192000}), std::nullopt},
      {"65536 numbers from the base", {{4, microseconds(0)}, {3, microseconds(1)}}, uint16_t{4}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(BuildTransportFeedback({.base_sequence_number = c.base}, c.in).has_value());
  }
}

TEST(TransportFeedbackTest, WriterRefusesChunksThatDoNotDescribeThePackets) {
  auto good = BuildTransportFeedback({}, Seq(1, {0, 1000, 2000}));
  ASSERT_TRUE(good.has_value());
  const struct {
    const char* name;
    void (*mutate)(TransportFeedback&);
  } kCases[] = {
      {"chunk short of the packets",
       [](TransportFeedback& fb) {
         fb.chunks[0] = TwccChunk::RunLength(TwccSymbol::kSmallDelta, 2);
       }},
      {"no chunks", [](TransportFeedback& fb) { fb.chunks.clear(); }},
      {"chunk past the packets", [](TransportFeedback& fb) { fb.chunks.push_back(fb.chunks[0]); }},
      {"received flag against the symbol",
       [](TransportFeedback& fb) { fb.packets[1].received = false; }},
      {"delta off the 250 us grid",
       [](TransportFeedback& fb) { fb.packets[1].delta = microseconds(1001); }},
      {"small delta above 63.75 ms",
       [](TransportFeedback& fb) { fb.packets[1].delta = microseconds(64000); }},
      {"small delta below zero",
       [](TransportFeedback& fb) { fb.packets[1].delta = microseconds(-250); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TransportFeedback fb = *good;
    c.mutate(fb);
    std::vector<uint8_t> out = {0xAA};
    EXPECT_FALSE(WriteTransportFeedback(fb, out).has_value());
    EXPECT_EQ(out, std::vector<uint8_t>{0xAA});
  }
}

}  // namespace
}  // namespace qv::rtc::rtcp
