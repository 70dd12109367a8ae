#include <gtest/gtest.h>

#include <thread>

#include "core/fake_clock.h"
#include "services/audio/drop_queue.h"
#include "services/audio/profile.h"

namespace qv::audio {
namespace {

using namespace std::chrono_literals;

TEST(ProfileTest, HasOnlyTheStandardRow) {
  auto p = LookupProfile("standard");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->sample_rate, 48000);
  EXPECT_EQ(p->channels, 2);
  EXPECT_EQ(p->bitrate_bps, 64000);
  EXPECT_EQ(p->frame_ms, 20);
  EXPECT_TRUE(p->fec && p->dtx && p->constrained_vbr);
  EXPECT_EQ(p->complexity, 8);
  auto bad = LookupProfile("music");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "audio: unsupported profile: \"music\"");
  EXPECT_TRUE(Is(bad.error(), ErrUnsupportedProfile()));
}

TEST(DropQueueTest, DropsTheOldestWhenFull) {
  FakeClock clock;
  DropQueue<int> q(5, 100ms, clock);
  for (int i = 1; i <= 6; ++i) EXPECT_TRUE(q.Push(i));
  EXPECT_EQ(q.Len(), 5u);
  EXPECT_EQ(q.Dropped(), 1u);
  EXPECT_EQ(q.TryPop(), 2);
}

TEST(DropQueueTest, DropsEntriesOlderThanTheMaximumAgeWhenTaken) {
  FakeClock clock;
  DropQueue<int> q(5, 100ms, clock);
  q.Push(1);
  clock.Advance(100ms);
  EXPECT_EQ(q.TryPop(), 1);  // exactly the maximum age: still fresh
  q.Push(2);
  q.Push(3, clock.Now() + 1ms);
  clock.Advance(101ms);
  EXPECT_EQ(q.TryPop(), 3);  // 2 is stale
  EXPECT_EQ(q.Dropped(), 1u);
  q.Push(4, Clock::WallTime{});  // a capture time of 0 is long stale
  EXPECT_EQ(q.TryPop(), std::nullopt);
  EXPECT_EQ(q.Dropped(), 2u);
}

TEST(DropQueueTest, PopWaitsAndEndsOnCloseOrStop) {
  FakeClock clock;
  DropQueue<int> q(5, 0ns, clock);
  std::jthread producer([&] { q.Push(7); });
  EXPECT_EQ(q.Pop({}), 7);
  producer.join();
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_EQ(q.Pop(stop.get_token()), std::nullopt);
  stopper.join();
  q.Push(8);
  q.Close();
  EXPECT_FALSE(q.Push(9));
  EXPECT_EQ(q.Pop({}), 8);  // left at close, still handed out
  EXPECT_EQ(q.Pop({}), std::nullopt);
}

}  // namespace
}  // namespace qv::audio
