#include "rtc/pacing/twcc_diagnostics.h"

#include <gtest/gtest.h>

#include "core/fake_clock.h"

namespace qv::rtc::pacing {
namespace {

using namespace std::chrono_literals;
using rtc::rtcp::TwccChunk;
using rtc::rtcp::TwccSymbol;

// A feedback reporting `count` numbers from `base`, each received unless
// listed in `lost`, in one run-length chunk per status.
rtc::rtcp::TransportFeedback Feedback(std::uint16_t base, std::uint16_t count,
                                      std::vector<std::uint16_t> lost = {},
                                      std::uint8_t fb_count = 0) {
  rtc::rtcp::TransportFeedback fb;
  fb.sender_ssrc = 7;
  fb.media_ssrc = 1;
  fb.base_sequence_number = base;
  fb.feedback_packet_count = fb_count;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint16_t seq = base + i;
    const bool received = std::ranges::find(lost, seq) == lost.end();
    fb.chunks.push_back(
        TwccChunk::RunLength(received ? TwccSymbol::kSmallDelta : TwccSymbol::kNotReceived, 1));
    fb.packets.push_back({.sequence_number = seq, .received = received, .delta = {}});
  }
  return fb;
}

class TwccDiagnosticsTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  TwccDiagnostics diag_{clock_, [](std::string_view) {}};
};

TEST_F(TwccDiagnosticsTest, RepeatedFeedbackWithinTwoSecondsCountsOnce) {
  for (std::uint16_t s = 0; s < 10; ++s) diag_.NoteSent(s, clock_.Monotonic());
  const auto fb = Feedback(0, 10);
  diag_.ObserveFeedback(fb, clock_.Monotonic());
  clock_.Advance(1s);
  diag_.ObserveFeedback(fb, clock_.Monotonic());
  EXPECT_EQ(diag_.SnapshotAndReset().feedbacks, 1);
  clock_.Advance(2s);  // 3 s after the first
  diag_.ObserveFeedback(fb, clock_.Monotonic());
  EXPECT_EQ(diag_.SnapshotAndReset().feedbacks, 1);
}

TEST_F(TwccDiagnosticsTest, PaddingSymbolsCountOnlyAsOverrun) {
  for (std::uint16_t s = 0; s < 14; ++s) diag_.NoteSent(s, clock_.Monotonic());
  rtc::rtcp::TransportFeedback fb;
  fb.base_sequence_number = 0;
  // One 2-bit vector chunk of 7 symbols reporting 3 packets: symbols 3..6 pad.
  const TwccSymbol symbols[] = {TwccSymbol::kSmallDelta, TwccSymbol::kSmallDelta,
                                TwccSymbol::kSmallDelta};
  fb.chunks.push_back(TwccChunk::TwoBitVector(symbols));
  for (std::uint16_t i = 0; i < 3; ++i)
    fb.packets.push_back({.sequence_number = i, .received = true, .delta = {}});
  diag_.ObserveFeedback(fb, clock_.Monotonic());
  const auto s = diag_.SnapshotAndReset();
  EXPECT_EQ(s.reported, 3);
  EXPECT_EQ(s.received, 3);
  EXPECT_EQ(s.stack_overrun_in_history, 4);
}

TEST_F(TwccDiagnosticsTest, NumbersOutOfTheSmallWindowAreFoundInTheLarge) {
  diag_.NoteSent(0, clock_.Monotonic());
  clock_.Advance(10ms);
  for (std::uint16_t s = 1; s <= 300; ++s) diag_.NoteSent(s, clock_.Monotonic());
  clock_.Advance(40ms);
  diag_.ObserveFeedback(Feedback(0, 1), clock_.Monotonic());
  diag_.ObserveFeedback(Feedback(5000, 1, {}, 1), clock_.Monotonic());
  const auto s = diag_.SnapshotAndReset();
  EXPECT_EQ(s.reported, 2);
  EXPECT_EQ(s.not_in_history, 2);
  EXPECT_EQ(s.evicted, 1);
  EXPECT_EQ(s.never_sent, 1);
  EXPECT_EQ(s.received, 2);
  EXPECT_EQ(s.stack_delta_shift, 2);
  EXPECT_EQ(s.late_samples, 1);
  EXPECT_EQ(s.late_p50, 50ms);
}

TEST_F(TwccDiagnosticsTest, WindowLossIsPublishedForFiveSeconds) {
  EXPECT_FALSE(diag_.LastLoss().has_value());
  std::vector<std::uint16_t> lost = {3, 50, 90, 120, 160, 199};
  for (std::uint16_t s = 0; s < 200; ++s) diag_.NoteSent(s, clock_.Monotonic());
  diag_.ObserveFeedback(Feedback(0, 200, lost), clock_.Monotonic());
  diag_.RunOnce();
  ASSERT_TRUE(diag_.LastLoss().has_value());
  EXPECT_DOUBLE_EQ(*diag_.LastLoss(), 3.0);
  diag_.RunOnce();  // a window without statuses leaves it
  EXPECT_DOUBLE_EQ(diag_.LastLoss().value_or(-1), 3.0);
  clock_.Advance(5001ms);
  EXPECT_FALSE(diag_.LastLoss().has_value());
}

TEST(TwccLineTest, PrintsTenFields) {
  TwccSnapshot s;
  s.feedbacks = 2;
  s.reported = 10;
  s.received = 9;
  s.not_received = 1;
  s.late_p50 = 12ms;
  EXPECT_EQ(TwccDiagnostics::Line(s, 0, 1.25),
            "[TWCC] feedbacks=2 pkts_reported=10 received=9 not_received=1 not_in_history=0 "
            "stack_overrun_in_history=0 stack_delta_shift=0 late_ms_p50=12 gcc_loss_pct=0.0 "
            "rr_loss_pct=1.2");
}

}  // namespace
}  // namespace qv::rtc::pacing
