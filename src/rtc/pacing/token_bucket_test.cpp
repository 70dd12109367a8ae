#include "rtc/pacing/token_bucket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/fake_clock.h"
#include "rtc/pacing/test_packets.h"

namespace qv::rtc::pacing {
namespace {

using namespace std::chrono_literals;
using test::RtpBytes;

constexpr std::uint32_t kVideo = 0x1111;
constexpr std::uint32_t kAudio = 0x2222;

TEST(ComputePacingRateTest, FollowsEstimateEncodersAndQueue) {
  const struct {
    const char* name;
    std::int64_t gcc, encoder, manual, queued, want;
  } kCases[] = {
      {"initial estimate only", 2'000'000, 0, 0, 0, 5'000'000},
      {"estimate of zero: the floor", 0, 0, 0, 0, 600'000},
      {"encoders above the estimate", 1'000'000, 4'000'000, 0, 0, 6'000'000},
      {"floor gate holds the encoder at 1.0x", 1'000'000, 4'000'000, -1, 0, 4'000'000},
      {"manual floor above the estimate", 1'000'000, 0, 3'000'000, 0, 7'500'000},
      {"queue drains within 2 s", 1'000'000, 4'000'000, 0, 3'000'000, 12'000'000},
      {"queue drain capped at 4x encoders", 1'000'000, 4'000'000, 0, 10'000'000, 16'000'000},
      {"queue without encoders: no boost", 1'000'000, 0, 0, 10'000'000, 2'500'000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ComputePacingRate(c.gcc, c.encoder, c.manual, c.queued), c.want);
  }
}

class TokenBucketTest : public ::testing::Test {
 protected:
  TokenBucketTest() : bucket_(2'000'000, clock_.Monotonic()) {}

  TokenBucket::EnqueueResult Put(std::uint32_t ssrc, std::uint16_t seq, std::uint32_t ts,
                                 std::size_t size = 1200, bool audio = false) {
    auto bytes = RtpBytes(ssrc, seq, ts, size);
    const auto facts = ReadRtpFacts(bytes);
    return bucket_.Enqueue(std::move(bytes), facts, audio, clock_.Monotonic());
  }

  // Advances one tick and returns what left.
  std::vector<TokenBucket::Packet> Tick(std::int64_t encoder = 0, std::int64_t manual = 0) {
    clock_.Advance(TokenBucket::kTick);
    TokenBucket::Due due;
    bucket_.Step(clock_.Monotonic(), encoder, manual, due);
    return std::move(due.packets);
  }

  FakeClock clock_;
  TokenBucket bucket_;
};

TEST_F(TokenBucketTest, PacesAtTheRateWithinOnePercentOverTenSeconds) {
  bucket_.SetTarget(2'000'000);  // 5 Mb/s of pacing
  std::uint16_t seq = 0;
  std::int64_t sent = 0;
  const int ticks = 10'000 / 5;
  for (int i = 0; i < ticks; ++i) {
    // Keep the queue well fed with frames of 1200-byte packets.
    while (bucket_.queued_packets() < 64) {
      Put(kVideo, seq, 3000u * (seq / 8u));
      ++seq;
    }
    for (const auto& p : Tick()) sent += p.cost();
  }
  const double want = 5'000'000.0 * 10 / 8;
  EXPECT_NEAR(static_cast<double>(sent), want, want * 0.01);
  EXPECT_EQ(bucket_.pacing_rate(), 5'000'000);
}

TEST_F(TokenBucketTest, BurstAfterIdleIsCappedAtFortyMillisecondsPlusOnePacket) {
  bucket_.SetTarget(2'000'000);
  clock_.Advance(2s);  // a long idle: the bucket must not have filled for it
  for (std::uint16_t s = 0; s < 500; ++s) Put(kVideo, s, 1000u * (s / 10u), 1000 + s % 300);
  std::size_t largest = 0;
  for (int i = 0; i < 50; ++i) {
    std::int64_t bytes = 0;
    for (const auto& p : Tick()) {
      bytes += p.cost();
      largest = std::max(largest, p.facts.size);
    }
    const double cap = 5'000'000 * 0.040 / 8;
    EXPECT_LE(static_cast<double>(bytes), cap + static_cast<double>(largest)) << "tick " << i;
  }
}

TEST_F(TokenBucketTest, SendsAudioThenRetransmissionsThenMedia) {
  for (std::uint16_t s = 0; s < 4; ++s) Put(kVideo, s, 100);
  auto first = Tick();
  ASSERT_FALSE(first.empty());
  const std::uint16_t repaired = first.front().facts.seq;
  for (std::uint16_t s = 4; s < 8; ++s) Put(kVideo, s, 200);
  auto r = Put(kVideo, repaired, 100);  // a NACK resend of a packet already sent
  EXPECT_EQ(r.disposition, WriteDisposition::kRetransmission);
  Put(kAudio, 1, 960, 200, /*audio=*/true);
  // Let enough tokens in to send everything.
  clock_.Advance(100ms);
  TokenBucket::Due due;
  bucket_.Step(clock_.Monotonic(), 0, 0, due);
  ASSERT_GE(due.packets.size(), 3u);
  EXPECT_TRUE(due.packets[0].audio);
  EXPECT_TRUE(due.packets[1].retx);
  EXPECT_EQ(due.packets[1].facts.seq, repaired);
  for (std::size_t i = 2; i < due.packets.size(); ++i) EXPECT_FALSE(due.packets[i].retx);
}

TEST_F(TokenBucketTest, DuplicateOfAQueuedPacketIsCountedNotQueued) {
  Put(kVideo, 7, 100);
  auto r = Put(kVideo, 7, 100);
  EXPECT_EQ(r.disposition, WriteDisposition::kDuplicate);
  EXPECT_EQ(bucket_.queued_packets(), 1u);
  EXPECT_EQ(bucket_.rtx_packets(), 0u);
  EXPECT_EQ(bucket_.counters().rtx_dup_dropped, 1);
  clock_.Advance(1s);
  TokenBucket::Due due;
  bucket_.Step(clock_.Monotonic(), 0, 0, due);
  EXPECT_EQ(due.packets.size(), 1u);
}

TEST_F(TokenBucketTest, WithoutPriorityEveryVideoPacketIsMedia) {
  bucket_.SetRtxPriority(false);
  Put(kVideo, 7, 100);
  EXPECT_EQ(Put(kVideo, 7, 100).disposition, WriteDisposition::kNewMedia);
  EXPECT_EQ(bucket_.queued_packets(), 2u);
  EXPECT_EQ(bucket_.histories(), 0u);
}

TEST_F(TokenBucketTest, OverflowDropsTheOldestFrameWholeWhereverItsPacketsStand) {
  // Frame 1's packets are split around frame 2's, as a late packet of an
  // older frame would be.
  // Small packets, so that the packet limit is reached before the bytes.
  Put(kVideo, 0, 1000, 100);
  Put(kVideo, 1, 2000, 100);
  Put(kVideo, 2, 1000, 100);
  std::uint16_t seq = 3;
  while (bucket_.queued_packets() < TokenBucket::kMaxMediaPackets) Put(kVideo, seq++, 2000, 100);
  auto r = Put(kVideo, seq++, 3000, 100);  // packet 8193
  EXPECT_EQ(r.media_dropped, 2u);
  EXPECT_EQ(bucket_.counters().dropped_frames, 1);
  EXPECT_EQ(bucket_.counters().dropped_pkts, 2);
  EXPECT_EQ(bucket_.counters().dropped_bytes, 200);
  EXPECT_EQ(bucket_.queued_packets(), TokenBucket::kMaxMediaPackets - 1);
  // The dropped packets are forgotten: the same numbers come back as media.
  EXPECT_EQ(Put(kVideo, 0, 1000, 100).disposition, WriteDisposition::kNewMedia);
}

TEST_F(TokenBucketTest, OverflowByBytesDropsFramesOldestFirst) {
  std::uint16_t seq = 0;
  // 4 MiB in 60 000-byte frames of 50 packets.
  for (std::uint32_t frame = 0; bucket_.counters().dropped_frames == 0; ++frame) {
    for (int i = 0; i < 50; ++i) Put(kVideo, seq++, frame * 3000, 1200);
  }
  EXPECT_LE(bucket_.queued_bytes(), TokenBucket::kMaxMediaBytes);
  TokenBucket::Due due;
  clock_.Advance(10ms);
  bucket_.Step(clock_.Monotonic(), 0, 0, due);
  ASSERT_FALSE(due.packets.empty());
  EXPECT_EQ(due.packets.front().facts.timestamp, 3000u);  // frame 0 went
}

TEST_F(TokenBucketTest, RetransmissionOverflowDropsTheOldest) {
  for (std::uint16_t s = 0; s < 600; ++s) Put(kVideo, s, s);
  while (bucket_.queued_packets() > 0) Tick();
  for (std::uint16_t s = 0; s < 600; ++s) {
    auto r = Put(kVideo, s, s);
    ASSERT_EQ(r.disposition, WriteDisposition::kRetransmission);
    if (s < TokenBucket::kMaxRtxPackets) {
      EXPECT_TRUE(r.rtx_dropped.empty());
    } else {
      const auto oldest = static_cast<std::uint16_t>(s - TokenBucket::kMaxRtxPackets);
      ASSERT_EQ(r.rtx_dropped.size(), 1u);
      EXPECT_EQ(r.rtx_dropped[0], (PacketKey{kVideo, oldest, oldest}));
    }
  }
  EXPECT_EQ(bucket_.rtx_packets(), TokenBucket::kMaxRtxPackets);
  EXPECT_EQ(bucket_.counters().rtx_dropped, 600 - 512);
}

TEST_F(TokenBucketTest, AudioIsBoundedByCountAndAge) {
  for (std::uint16_t s = 0; s < 11; ++s) {
    auto r = Put(kAudio, s, s * 960u, 200, true);
    EXPECT_EQ(r.audio_dropped, s == 10 ? 1u : 0u);
  }
  EXPECT_EQ(bucket_.audio_packets(), 10u);
  clock_.Advance(101ms);
  TokenBucket::Due due;
  bucket_.DrainAudio(clock_.Monotonic(), due);
  EXPECT_TRUE(due.packets.empty());
  EXPECT_EQ(due.audio_dropped, 10u);
  EXPECT_EQ(bucket_.counters().audio_dropped, 11);
}

TEST_F(TokenBucketTest, AudioUsesTheBucketWithoutWaitingForIt) {
  Put(kAudio, 1, 960, 300, true);
  TokenBucket::Due due;
  bucket_.DrainAudio(clock_.Monotonic(), due);
  ASSERT_EQ(due.packets.size(), 1u);
  EXPECT_DOUBLE_EQ(bucket_.tokens(), -300);
  auto waits = bucket_.TakeAudioWaits();
  EXPECT_TRUE(waits.active);
  EXPECT_EQ(waits.waits.size(), 1u);
  EXPECT_FALSE(bucket_.TakeAudioWaits().active);
}

TEST_F(TokenBucketTest, ThirtyThirdStreamEvictsTheLeastRecentlyUsedHistory) {
  for (std::uint32_t ssrc = 1; ssrc <= 32; ++ssrc) Put(ssrc, 1, 1);
  Put(1, 2, 2);  // stream 1 is now the most recent; stream 2 the least
  Put(33, 1, 1);
  EXPECT_EQ(bucket_.histories(), 32u);
  clock_.Advance(10s);
  // Send everything queued so far so that nothing is a duplicate.
  for (int i = 0; i < 20; ++i) Tick();
  ASSERT_EQ(bucket_.queued_packets(), 0u);
  EXPECT_EQ(Put(1, 1, 1).disposition, WriteDisposition::kRetransmission);
  EXPECT_EQ(Put(2, 1, 1).disposition, WriteDisposition::kNewMedia);
  EXPECT_EQ(Put(33, 1, 1).disposition, WriteDisposition::kRetransmission);
}

TEST_F(TokenBucketTest, ClearEmptiesQueuesAndKeepsCounters) {
  Put(kVideo, 1, 1);
  Put(kVideo, 1, 1);
  Put(kAudio, 1, 1, 100, true);
  bucket_.Clear();
  EXPECT_EQ(bucket_.queued_packets(), 0u);
  EXPECT_EQ(bucket_.audio_packets(), 0u);
  EXPECT_EQ(bucket_.queued_bytes(), 0);
  EXPECT_EQ(bucket_.counters().rtx_dup_dropped, 1);
}

}  // namespace
}  // namespace qv::rtc::pacing
