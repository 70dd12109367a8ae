#include "rtc/pacing/token_bucket_pacer.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/fake_clock.h"
#include "rtc/pacing/test_packets.h"
#include "rtc/rtp/rtp_packet.h"
#include "testing/wait_until.h"

namespace qv::rtc::pacing {
namespace {

using namespace std::chrono_literals;
using test::RtpBytes;

class TokenBucketPacerTest : public ::testing::Test {
 protected:
  TokenBucketPacerTest()
      : pacer_({.clock = &clock_,
                .initial_bps = 2'000'000,
                .encoder_target = nullptr,
                .manual_target = nullptr,
                .rtx_priority = true,
                .log =
                    [this](std::string_view l) {
                      std::lock_guard lock(mu_);
                      lines_.emplace_back(l);
                    }},
               [this](std::vector<std::uint8_t> p, int) {
                 std::lock_guard lock(mu_);
                 sent_.push_back(std::move(p));
               }) {}

  std::size_t Sent() {
    std::lock_guard lock(mu_);
    return sent_.size();
  }
  std::string Lines() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

  FakeClock clock_;
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> sent_;
  std::vector<std::string> lines_;
  TokenBucketPacer pacer_;
};

TEST_F(TokenBucketPacerTest, RunLoopSendsOnTheClockAndAudioAtOnce) {
  pacer_.SetAudioStreamSource([](std::uint32_t ssrc) { return ssrc == 2; });
  pacer_.Start();
  EXPECT_EQ(pacer_.EffectiveBitrate(), 5'000'000);
  ASSERT_TRUE(pacer_.Enqueue(RtpBytes(1, 1, 1, 1000)));
  ASSERT_TRUE(pacer_.Enqueue(RtpBytes(2, 1, 1, 100)));
  // Audio does not wait for a tick.
  EXPECT_TRUE(qv::test::WaitUntil([&] { return Sent() == 1; }, 10s));
  ASSERT_TRUE(clock_.AwaitPendingTimers(1));
  clock_.Advance(5ms);
  EXPECT_TRUE(qv::test::WaitUntil([&] { return Sent() == 2; }, 10s));
  EXPECT_EQ(pacer_.AudioCounters().sent, 1);
  pacer_.Close();
  auto r = pacer_.Enqueue(RtpBytes(1, 2, 2, 1000));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "token bucket pacer closed");
}

// A frame's marked last packet lets the frame out between ticks as far as
// the bucket's level allows; what the level does not cover waits for the
// tick as before.
TEST_F(TokenBucketPacerTest, ACompletedFrameLeavesBeforeTheNextTick) {
  struct Case {
    const char* name;
    std::size_t packets;  // of one frame, the last one marked
    std::size_t at_once;  // sent before the clock moves
  };
  // 5 Mb/s pacing: a 5 ms tick adds 3125 bytes to the level, and packets
  // leave while the level is above zero. 1200-byte packets.
  const Case cases[] = {
      {"a small frame goes whole (level 3125, 725 left)", 2, 2},
      {"a frame above the level (3850) leaves four packets now", 6, 4},
  };
  std::uint16_t seq = 1;
  std::uint32_t ts = 1;
  pacer_.Start();
  for (const auto& c : cases) {
    ASSERT_TRUE(clock_.AwaitPendingTimers(1)) << c.name;
    clock_.Advance(5ms);  // a tick with nothing queued fills the level
    ASSERT_TRUE(clock_.AwaitPendingTimers(1)) << c.name;
    const std::size_t before = Sent();
    for (std::size_t i = 0; i < c.packets; ++i) {
      ASSERT_TRUE(pacer_.Enqueue(RtpBytes(1, seq++, ts, 1200, i + 1 == c.packets))) << c.name;
    }
    EXPECT_TRUE(qv::test::WaitUntil([&] { return Sent() == before + c.at_once; }, 10s)) << c.name;
    EXPECT_EQ(pacer_.QueuedPackets(), c.packets - c.at_once) << c.name;
    if (c.at_once < c.packets) {
      ASSERT_TRUE(clock_.AwaitPendingTimers(1)) << c.name;
      clock_.Advance(5ms);
      EXPECT_TRUE(qv::test::WaitUntil([&] { return Sent() == before + c.packets; }, 10s)) << c.name;
    }
    ++ts;
  }
}

// Packets of a frame not yet complete wait for the tick.
TEST_F(TokenBucketPacerTest, AnUnfinishedFrameWaitsForTheTick) {
  pacer_.Start();
  ASSERT_TRUE(clock_.AwaitPendingTimers(1));
  clock_.Advance(5ms);
  ASSERT_TRUE(clock_.AwaitPendingTimers(1));
  ASSERT_TRUE(pacer_.Enqueue(RtpBytes(1, 1, 1, 1000)));
  // A marked frame on another stream wakes the loop, which lets out both:
  // until then the unmarked packet was still queued.
  EXPECT_EQ(pacer_.QueuedPackets(), 1u);
  ASSERT_TRUE(pacer_.Enqueue(RtpBytes(3, 1, 1, 500, true)));
  EXPECT_TRUE(qv::test::WaitUntil([&] { return Sent() == 2; }, 10s));
}

TEST_F(TokenBucketPacerTest, StreamWithAnUnknownTwoByteExtensionTurnsPriorityOff) {
  pacer_.SetTransportCcSource([](std::uint32_t) { return std::nullopt; });
  rtc::rtp::RtpPacket p;
  p.header.ssrc = 1;
  p.header.sequence_number = 1;
  p.payload.assign(100, 0);
  const std::uint8_t value[2] = {0, 1};
  ASSERT_TRUE(p.header.SetExtension(3, value));
  auto bytes = *rtc::rtp::SerializeRtp(p);
  // Audio is never classified: its extensions leave priority alone.
  pacer_.SetAudioStreamSource([](std::uint32_t ssrc) { return ssrc == 2; });
  auto audio = p;
  audio.header.ssrc = 2;
  ASSERT_TRUE(pacer_.Enqueue(*rtc::rtp::SerializeRtp(audio)));
  EXPECT_EQ(Lines().find("rtx priority disabled"), std::string::npos);
  ASSERT_TRUE(pacer_.Enqueue(bytes));
  ASSERT_TRUE(pacer_.Enqueue(bytes));  // the same packet again: media, not a duplicate
  EXPECT_EQ(pacer_.QueuedPackets(), 3u);
  EXPECT_NE(Lines().find("[PACER] rtx priority disabled: no transport-cc source"),
            std::string::npos);
}

TEST_F(TokenBucketPacerTest, OverflowIsReportedAndLoggedOncePerFiveSeconds) {
  std::size_t reported = 0;
  pacer_.SetDropReporter([&](std::size_t n) { reported += n; });
  std::uint16_t seq = 0;
  for (int i = 0; i < 8192 + 2; ++i) {
    ASSERT_TRUE(pacer_.Enqueue(RtpBytes(1, seq, seq, 100)));
    ++seq;
  }
  EXPECT_EQ(reported, 2u);
  const std::string lines = Lines();
  const auto first = lines.find("[PACER] queue overflow dropped_frames=1 dropped_pkts=1");
  EXPECT_NE(first, std::string::npos) << lines;
  EXPECT_EQ(lines.find("[PACER] queue overflow", first + 1), std::string::npos);
}

// Padding on the tick: the source's packets come back through Enqueue, as
// they do through the stack, and leave on the same tick.
TEST(TokenBucketPacerPaddingTest, PadsUpToTheEstimateOnlyWhileMediaSendsLess) {
  struct Case {
    const char* name;
    std::int64_t media_bps;
    bool source;
    double want_padding_bps;
    std::int64_t path_ceiling_bps = 0;
  };
  const Case cases[] = {
      {"no media: padding at the estimate", 0, true, 1'000'000},
      {"media at 40 %: padding the rest", 400'000, true, 600'000},
      {"media above the estimate: none", 1'500'000, true, 0},
      {"no source: none", 0, false, 0},
      {"the path's ceiling: padding stops there", 0, true, 300'000, 300'000},
      {"media at the path's ceiling: none", 300'000, true, 0, 300'000},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    std::vector<std::vector<std::uint8_t>> sent;
    auto encoder = std::make_shared<std::atomic<std::int64_t>>(2'000'000);
    TokenBucketPacer pacer({.clock = &clock,
                            .initial_bps = 1'000'000,
                            .encoder_target = encoder,
                            .manual_target = nullptr,
                            .rtx_priority = true,
                            .log = [](std::string_view) {}},
                           [&](std::vector<std::uint8_t> p, int) { sent.push_back(std::move(p)); });
    if (c.path_ceiling_bps > 0) {
      pacer.SetPaddingCeiling(std::make_shared<std::atomic<std::int64_t>>(c.path_ceiling_bps));
    }
    int notified_padding = 0;
    pacer.SetWriteNotifier([&](WriteDisposition, const RtpFacts& f) {
      if (f.padding_only) ++notified_padding;
    });
    std::uint16_t seq = 0;
    std::uint32_t ts = 0;
    if (c.source) {
      pacer.SetPaddingSource([&](std::int64_t bytes) {
        for (; bytes > 0; bytes -= 267) {
          ASSERT_TRUE(pacer.Enqueue(test::PaddingRtpBytes(1, seq++, ts)));
        }
      });
    }
    double media_credit = 0;
    for (int tick = 0; tick < 2000; ++tick) {  // 10 s
      clock.Advance(5ms);
      media_credit += static_cast<double>(c.media_bps) / 8 * 0.005;
      for (; media_credit >= 1000; media_credit -= 1000) {
        ASSERT_TRUE(pacer.Enqueue(RtpBytes(1, seq++, ++ts, 1000)));
      }
      pacer.Tick(clock.Monotonic());
    }
    std::int64_t padding = 0, media = 0;
    for (const auto& p : sent) {
      (ReadRtpFacts(p).padding_only ? padding : media) += static_cast<std::int64_t>(p.size());
    }
    EXPECT_NEAR(static_cast<double>(padding) * 8 / 10, c.want_padding_bps, 20'000) << c.name;
    EXPECT_NEAR(static_cast<double>(media) * 8 / 10, static_cast<double>(c.media_bps), 10'000)
        << c.name;
    EXPECT_EQ(notified_padding, 0) << c.name;
    // Without a source nothing is asked for (the counter feeds diagnostics).
    EXPECT_EQ(pacer.PaddingRequestedBytes() > 0, c.source) << c.name;
  }
}

// Padding asked for on a tick leaves on that tick: nothing of it is left in
// the queue for a frame completed before the next tick to wait behind. The
// pacing rate is at least 2.5 x the padding target, so the level always
// covers it.
TEST(TokenBucketPacerPaddingTest, PaddingLeavesOnTheTickThatAskedForIt) {
  FakeClock clock;
  std::vector<std::vector<std::uint8_t>> sent;
  TokenBucketPacer pacer({.clock = &clock,
                          .initial_bps = 5'000'000,
                          .encoder_target = std::make_shared<std::atomic<std::int64_t>>(2'000'000),
                          .manual_target = nullptr,
                          .rtx_priority = true,
                          .log = [](std::string_view) {}},
                         [&](std::vector<std::uint8_t> p, int) { sent.push_back(std::move(p)); });
  std::uint16_t seq = 0;
  std::size_t asked = 0;
  pacer.SetPaddingSource([&](std::int64_t bytes) {
    for (; bytes > 0; bytes -= 267) {
      rtc::rtp::RtpPacket p;
      p.header.ssrc = 1;
      p.header.payload_type = 96;
      p.header.sequence_number = seq++;
      p.padding_size = 255;
      ASSERT_TRUE(pacer.Enqueue(*rtc::rtp::SerializeRtp(p)));
      ++asked;
    }
  });
  ASSERT_TRUE(pacer.Enqueue(RtpBytes(1, seq++, 1, 100, true)));
  for (int tick = 1; tick <= 3; ++tick) {
    clock.Advance(5ms);
    pacer.Tick(clock.Monotonic());
    ASSERT_GT(asked, 0u) << "tick " << tick;
    EXPECT_EQ(pacer.QueuedPackets(), 0u) << "tick " << tick;
    EXPECT_EQ(sent.size(), 1 + asked) << "tick " << tick;
  }
}

TEST(RtpFactsTest, PaddingOnlyIsHeaderAndPaddingAlone) {
  struct Case {
    const char* name;
    std::size_t payload;
    std::uint8_t padding;
    bool extension;
    bool want;
  };
  const Case cases[] = {
      {"padding alone", 0, 255, false, true},
      {"padding alone after extensions", 0, 100, true, true},
      {"payload and padding", 10, 4, false, false},
      {"payload and padding after extensions", 1, 100, true, false},
      {"no padding", 100, 0, true, false},
  };
  for (const auto& c : cases) {
    rtc::rtp::RtpPacket p;
    p.header.ssrc = 7;
    p.payload.assign(c.payload, 0xAB);
    p.padding_size = c.padding;
    if (c.extension) {
      const std::uint8_t value[2] = {0, 1};
      ASSERT_TRUE(p.header.SetExtension(3, value));
    }
    const auto bytes = *rtc::rtp::SerializeRtp(p);
    EXPECT_EQ(ReadRtpFacts(bytes).padding_only, c.want) << c.name;
  }
}

}  // namespace
}  // namespace qv::rtc::pacing
