#include "rtc/pacing/pacer_wrapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/fake_clock.h"
#include "rtc/pacing/pacer_diagnostics.h"
#include "rtc/pacing/test_packets.h"
#include "rtc/rtp/rtp_packet.h"

namespace qv::rtc::pacing {
namespace {

using namespace std::chrono_literals;
using test::RtpBytes;

// A wrapper over a token bucket that is never started: the test ticks it.
class PacerWrapperTest : public ::testing::Test {
 protected:
  explicit PacerWrapperTest(bool leaky = false)
      : wrapper_(std::make_shared<PacerWrapper>(
            PacerWrapperOptions{.clock = &clock_,
                                .initial_bps = 2'000'000,
                                .encoder_target = nullptr,
                                .manual_target = nullptr,
                                .leaky_bucket = leaky,
                                .rtx_priority = true,
                                .log = [this](std::string_view l) { Note(l); }},
            [this](std::vector<std::uint8_t> p, int) {
              std::lock_guard lock(mu_);
              sent_.push_back(std::move(p));
            })) {}

  void Note(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  void Tick() { wrapper_->token_bucket()->Tick(clock_.Monotonic()); }

  FakeClock clock_;
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> sent_;
  std::vector<std::string> lines_;
  std::shared_ptr<PacerWrapper> wrapper_;
};

TEST_F(PacerWrapperTest, QueueAgeIsTheWaitOfTheOldestMediaPacket) {
  EXPECT_EQ(wrapper_->QueueAge(), 0ns);
  ASSERT_TRUE(wrapper_->Enqueue(RtpBytes(1, 1, 100, 1000)));
  clock_.Advance(300ms);
  EXPECT_EQ(wrapper_->QueueAge(), 300ms);
  Tick();
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(wrapper_->QueueAge(), 0ns);
}

TEST_F(PacerWrapperTest, RetransmissionNeitherAddsToNorTakesFromTheAge) {
  ASSERT_TRUE(wrapper_->Enqueue(RtpBytes(1, 1, 100, 1000)));
  clock_.Advance(10ms);
  Tick();                                                     // packet 1 out
  ASSERT_TRUE(wrapper_->Enqueue(RtpBytes(1, 2, 200, 1000)));  // media, waits
  clock_.Advance(50ms);
  ASSERT_TRUE(wrapper_->Enqueue(RtpBytes(1, 1, 100, 1000)));  // repair of packet 1
  EXPECT_EQ(wrapper_->QueueAge(), 50ms);
  // One tick lets both out, the repair first; nothing is left to age.
  clock_.Advance(5ms);
  Tick();
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(ReadRtpFacts(sent_[1]).seq, 1);
  EXPECT_EQ(wrapper_->QueueAge(), 0ns);
  EXPECT_EQ(wrapper_->SnapshotAndReset(clock_.Monotonic()).rtx.sent, 1);
}

TEST_F(PacerWrapperTest, LargeFrameThatWaitedIsReportedOncePerTwoSeconds) {
  wrapper_->SetPacingRate(200'000);  // slow: 0.6 Mb/s of pacing
  auto frame = [&](std::uint16_t first, std::uint32_t ts) {
    for (std::uint16_t i = 0; i < 25; ++i) {
      ASSERT_TRUE(wrapper_->Enqueue(RtpBytes(1, first + i, ts, 1200, i == 24)));
    }
  };
  frame(0, 3000);  // 30 000 bytes
  while (sent_.size() < 25) {
    clock_.Advance(5ms);
    Tick();
  }
  auto events = wrapper_->TakeLargeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].bytes, 30'000);
  EXPECT_EQ(events[0].pkts, 25);
  EXPECT_FALSE(events[0].incomplete);
  EXPECT_GE(events[0].wait, 150ms);
  clock_.Advance(100ms);
  frame(25, 6000);
  while (sent_.size() < 50) {
    clock_.Advance(5ms);
    Tick();
  }
  EXPECT_TRUE(wrapper_->TakeLargeEvents().empty()) << "within 2 s of the last";
}

TEST_F(PacerWrapperTest, FrameWithoutMarkerIsJudgedIncompleteAfterFiveSeconds) {
  for (std::uint16_t i = 0; i < 25; ++i) ASSERT_TRUE(wrapper_->Enqueue(RtpBytes(1, i, 3000, 1000)));
  clock_.Advance(6s);
  wrapper_->SnapshotAndReset(clock_.Monotonic());
  auto events = wrapper_->TakeLargeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].incomplete);
  EXPECT_EQ(events[0].bytes, 25'000);
  EXPECT_EQ(events[0].wait, 6s);
}

TEST_F(PacerWrapperTest, SnapshotReportsTheRateSentInTheWindow) {
  wrapper_->SnapshotAndReset(clock_.Monotonic());
  // 250 000 bytes in 2 s: 1000 kb/s.
  for (std::uint16_t i = 0; i < 250; ++i) ASSERT_TRUE(wrapper_->Enqueue(RtpBytes(1, i, i, 1000)));
  for (int i = 0; i < 400; ++i) {
    clock_.Advance(5ms);
    Tick();
  }
  ASSERT_EQ(sent_.size(), 250u);
  const auto s = wrapper_->SnapshotAndReset(clock_.Monotonic());
  EXPECT_EQ(s.sent_kbps, 1000);
  EXPECT_EQ(s.pacer_kbps, 5000);
  EXPECT_EQ(s.wait_samples, 250);
  EXPECT_EQ(s.queued_pkts, 0);
}

class LeakyPacerWrapperTest : public PacerWrapperTest {
 protected:
  LeakyPacerWrapperTest() : PacerWrapperTest(true) {}
};

TEST_F(LeakyPacerWrapperTest, RateIsOneAndAHalfTimesTheTargetAndRtxFieldsAreZero) {
  EXPECT_EQ(wrapper_->token_bucket(), nullptr);
  EXPECT_EQ(wrapper_->EffectiveBitrate(), 2'000'000);
  wrapper_->SetPacingRate(2'000'000);
  const auto s = wrapper_->SnapshotAndReset(clock_.Monotonic());
  EXPECT_EQ(s.pacer_kbps, 3000);
  EXPECT_EQ(s.rtx.sent, 0);
  EXPECT_EQ(s.rtx.dup_dropped, 0);
  // The wrapper records what it queues itself.
  ASSERT_TRUE(wrapper_->Enqueue(RtpBytes(1, 1, 1, 1000)));
  clock_.Advance(1ms);
  EXPECT_FALSE(wrapper_->AudioCounters().has_value());
}

TEST_F(PacerWrapperTest, PaddingLeavesQueueAgeAndSentRateToMedia) {
  // One media packet and a burst of padding-only packets: the queue age is
  // the media packet's, the window's sent rate media's, padding its own.
  wrapper_->SnapshotAndReset(clock_.Monotonic());  // the window starts now
  ASSERT_TRUE(wrapper_->Enqueue(RtpBytes(1, 1, 1, 1000)));
  for (std::uint16_t i = 2; i < 12; ++i) {
    rtc::rtp::RtpPacket p;
    p.header.ssrc = 1;
    p.header.sequence_number = i;
    p.header.timestamp = 1;
    p.padding_size = 255;
    ASSERT_TRUE(wrapper_->Enqueue(*rtc::rtp::SerializeRtp(p)));
  }
  clock_.Advance(20ms);
  EXPECT_EQ(wrapper_->QueueAge(), 20ms);
  for (int i = 0; i < 200; ++i) {  // one second
    clock_.Advance(5ms);
    Tick();
  }
  EXPECT_EQ(wrapper_->QueueAge(), 0ns);
  const PacerSnapshot s = wrapper_->SnapshotAndReset(clock_.Monotonic());
  EXPECT_EQ(s.wait_samples, 1);
  // 1020 ms; a padding packet is a 12-byte header and 255 octets.
  EXPECT_EQ(s.sent_kbps, 1000 * 8 / 1020);
  EXPECT_EQ(s.padding_kbps, 10 * 267 * 8 / 1020);
}

TEST(PacerDiagnosticsTest, LineMarksSlowWaitsAboveOneHundredFiftyMilliseconds) {
  PacerSnapshot s;
  s.pacer_kbps = s.budget_kbps = 5000;
  s.queued_bytes = 1;
  s.queued_pkts = 2;
  s.wait_max = 150ms;
  EXPECT_EQ(PacerDiagnostics::Line(s, "n/a", "n/a", "n/a", 0, false),
            "[PACER] gcc_target_kbps=n/a pacer_kbps=5000 nack_budget_kbps=5000 queued_bytes=1 "
            "queued_pkts=2 wait_ms_p50=0 wait_ms_max=150 sent_kbps=0 gcc_loss_pct=n/a "
            "gcc_delay_state=n/a pushback_skipped=0 pushback_active=0 rtx_prio=0 "
            "rtx_dup_dropped=0 rtx_sent=0");
  s.wait_max = 151ms;
  EXPECT_TRUE(PacerDiagnostics::Line(s, "1", "0.0", "hold", 3, true).ends_with(" slow=1"));
  s.padding_kbps = 700;
  EXPECT_TRUE(PacerDiagnostics::Line(s, "1", "0.0", "hold", 3, true)
                  .ends_with("rtx_sent=0 padding_kbps=700 slow=1"));
}

TEST_F(PacerWrapperTest, DiagnosticsWriteAWindowAndPublishTheSentRate) {
  // The loop's own windows are an hour apart: the test runs them.
  std::atomic<bool> connected{false};
  auto diag = PacerDiagnostics::Start({.wrapper = wrapper_,
                                       .connected = [&] { return connected.load(); },
                                       .closed = {},
                                       .estimator = {},
                                       .pushback = {},
                                       .interval = std::chrono::hours(1),
                                       .log = [this](std::string_view l) { Note(l); }});
  for (std::uint16_t i = 0; i < 250; ++i) ASSERT_TRUE(wrapper_->Enqueue(RtpBytes(1, i, i, 1000)));
  for (int i = 0; i < 400; ++i) {
    clock_.Advance(5ms);
    Tick();
  }
  diag->RunOnce();  // not connected: the window is dropped
  EXPECT_EQ(diag->LastSentKbps(), 0);
  connected = true;
  for (std::uint16_t i = 250; i < 500; ++i) {
    ASSERT_TRUE(wrapper_->Enqueue(RtpBytes(1, i, i, 1000)));
  }
  for (int i = 0; i < 400; ++i) {
    clock_.Advance(5ms);
    Tick();
  }
  diag->RunOnce();
  diag->Close();
  EXPECT_EQ(diag->LastSentKbps(), 1000);
  std::lock_guard lock(mu_);
  ASSERT_FALSE(lines_.empty());
  EXPECT_NE(lines_.back().find("sent_kbps=1000 gcc_loss_pct=n/a"), std::string::npos)
      << lines_.back();
}

}  // namespace
}  // namespace qv::rtc::pacing
