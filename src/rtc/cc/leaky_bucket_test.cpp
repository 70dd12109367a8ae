#include "rtc/cc/leaky_bucket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/fake_clock.h"

namespace qv::rtc::cc {
namespace {

using std::chrono::milliseconds;
using MonoTime = Clock::MonoTime;

struct Sent {
  MonoTime at;
  std::size_t bytes;
};

PacedPacket BucketPacket(std::size_t bytes) {
  return PacedPacket{std::vector<std::uint8_t>(bytes, 0xAB)};
}

// Drives the bucket the way the pacer does: wake at NextSendTime, take what is
// due, until it is empty or `until` passes.
std::vector<Sent> Drive(LeakyBucket& bucket, MonoTime start, MonoTime until) {
  std::vector<Sent> sent;
  MonoTime now = start;
  while (now <= until) {
    for (const PacedPacket& p : bucket.TakeDue(now)) sent.push_back({now, p.data.size()});
    const auto next = bucket.NextSendTime(now);
    if (!next) break;
    EXPECT_GE(*next, now);
    now = std::max(*next, now + std::chrono::microseconds(1));
  }
  return sent;
}

std::size_t BytesIn(const std::vector<Sent>& sent, MonoTime from, MonoTime to) {
  std::size_t sum = 0;
  for (const Sent& s : sent) {
    if (s.at >= from && s.at < to) sum += s.bytes;
  }
  return sum;
}

TEST(LeakyBucketTest, HonoursTheRateAndBoundsBursts) {
  const struct {
    std::int64_t target_bps;
    std::size_t packet_bytes;
  } kCases[] = {
      {1'000'000, 1200},  // pacing 2.5 Mb/s: a 5 ms burst is 1562 bytes
      {8'000'000, 1000},  // pacing 20 Mb/s: 12500 bytes
      {40'000, 1200},     // pacing 100 kb/s: a burst is smaller than a packet
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target_bps);
    LeakyBucket bucket({.initial_bps = c.target_bps,
                        .max_queue_time = milliseconds(100'000),
                        .max_queue_packets = 100'000});
    const double pacing = 2.5 * static_cast<double>(c.target_bps);
    ASSERT_EQ(bucket.PacingRateBps(), static_cast<std::int64_t>(pacing));
    const MonoTime start = FakeClock::MonotonicStart();
    // Three seconds' worth, queued at once.
    const auto count = static_cast<std::size_t>(3 * pacing / 8 / c.packet_bytes);
    for (std::size_t i = 0; i < count; ++i)
      ASSERT_TRUE(bucket.Enqueue(BucketPacket(c.packet_bytes), start));
    const std::vector<Sent> sent = Drive(bucket, start, start + milliseconds(2000));

    const double second =
        static_cast<double>(BytesIn(sent, start + milliseconds(500), start + milliseconds(1500)));
    EXPECT_NEAR(second * 8, pacing, 8.0 * c.packet_bytes + 0.01 * pacing);

    // In any 5 ms window: the burst allowance plus what the rate pays for,
    // or one packet when the allowance is smaller than a packet.
    const double burst = std::max(pacing / 8 * 0.005, static_cast<double>(c.packet_bytes));
    for (const Sent& s : sent) {
      const auto in_window = static_cast<double>(BytesIn(sent, s.at, s.at + milliseconds(5)));
      ASSERT_LE(in_window, burst + pacing / 8 * 0.005 + 1);
    }
  }
}

TEST(LeakyBucketTest, FirstBurstAfterIdleIsFiveMilliseconds) {
  LeakyBucket bucket({.initial_bps = 8'000'000});  // 20 Mb/s: 12500 bytes per 5 ms
  const MonoTime start = FakeClock::MonotonicStart();
  for (int i = 0; i < 100; ++i) bucket.Enqueue(BucketPacket(1000), start);
  EXPECT_EQ(bucket.TakeDue(start).size(), 12u);
  EXPECT_TRUE(bucket.TakeDue(start).empty());
  // The thirteenth fits once 500 bytes of the debt are paid: 0.2 ms at 20 Mb/s.
  const auto next = bucket.NextSendTime(start);
  ASSERT_TRUE(next.has_value());
  const double wait_us = std::chrono::duration<double, std::micro>(*next - start).count();
  EXPECT_NEAR(wait_us, 200, 1);
  EXPECT_EQ(bucket.TakeDue(*next).size(), 1u);
}

TEST(LeakyBucketTest, OverduePacketsLeaveRegardless) {
  LeakyBucket bucket({.initial_bps = 1, .max_queue_time = milliseconds(100)});
  ASSERT_EQ(bucket.PacingRateBps(), 10'000);  // the floor
  const MonoTime start = FakeClock::MonotonicStart();
  for (int i = 0; i < 50; ++i) bucket.Enqueue(BucketPacket(1000), start + milliseconds(i));
  EXPECT_EQ(bucket.TakeDue(start + milliseconds(49)).size(), 1u);
  EXPECT_EQ(bucket.QueueAge(start + milliseconds(60)), milliseconds(59));
  // The packet queued at 1 ms is overdue at 101 ms, and the wake-up says so.
  EXPECT_EQ(bucket.NextSendTime(start + milliseconds(60)), start + milliseconds(101));
  EXPECT_EQ(bucket.TakeDue(start + milliseconds(110)).size(), 10u);
  EXPECT_EQ(bucket.QueuedPackets(), 39u);
  EXPECT_EQ(bucket.QueuedBytes(), 39'000);
}

TEST(LeakyBucketTest, BoundedQueueAndRateChanges) {
  LeakyBucket bucket({.initial_bps = 1'000'000, .max_queue_packets = 3});
  const MonoTime start = FakeClock::MonotonicStart();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.Enqueue(BucketPacket(1500), start));
  EXPECT_FALSE(bucket.Enqueue(BucketPacket(1500), start));
  EXPECT_EQ(bucket.QueuedPackets(), 3u);

  // Debt from the first packet, 1500 bytes at 2.5 Mb/s, would take 4.8 ms;
  // at ten times the rate it takes 0.48 ms.
  EXPECT_EQ(bucket.TakeDue(start).size(), 1u);
  bucket.SetTargetBitrate(10'000'000, start);
  EXPECT_EQ(bucket.PacingRateBps(), 25'000'000);
  EXPECT_EQ(bucket.TakeDue(start + milliseconds(1)).size(), 2u);
  EXPECT_EQ(bucket.Clear().size(), 0u);
  EXPECT_FALSE(bucket.NextSendTime(start + milliseconds(1)).has_value());
}

}  // namespace
}  // namespace qv::rtc::cc
