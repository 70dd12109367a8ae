#include "rtc/cc/leaky_bucket_pacer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/fake_clock.h"

namespace qv::rtc::cc {
namespace {

using std::chrono::milliseconds;

PacedPacket Packet(std::size_t bytes, std::uint8_t tag = 0) {
  return PacedPacket{std::vector<std::uint8_t>(bytes, tag)};
}

class PacerTest : public ::testing::Test {
 protected:
  struct Sent {
    Clock::MonoTime at;
    std::size_t bytes;
    std::uint8_t tag;
  };

  std::unique_ptr<LeakyBucketPacer> Make(LeakyBucketConfig config) {
    return std::make_unique<LeakyBucketPacer>(
        clock_,
        [this](PacedPacket p) {
          std::lock_guard lock(mu_);
          sent_.push_back(
              {clock_.Monotonic(), p.data.size(), p.data.empty() ? std::uint8_t{0} : p.data[0]});
        },
        config);
  }

  std::vector<Sent> SentPackets() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  FakeClock clock_;
  std::mutex mu_;
  std::vector<Sent> sent_;
};

TEST_F(PacerTest, SendsInOrderAtTheEstimatorsRate) {
  auto pacer = Make({.initial_bps = 1'000'000, .max_queue_time = milliseconds(60'000)});
  // The estimator moves the target to 4 Mb/s: pacing at 10 Mb/s.
  pacer->SetPacingRate(4'000'000);
  EXPECT_EQ(pacer->PacingRateBps(), 10'000'000);
  const Clock::MonoTime start = clock_.Monotonic();
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(pacer->Enqueue(Packet(1000, static_cast<std::uint8_t>(i))).has_value());
  }
  for (int i = 0; i < 2000; ++i) clock_.Advance(milliseconds(1));
  const std::vector<Sent> sent = SentPackets();
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(sent[i].tag, static_cast<std::uint8_t>(i));
    if (sent[i].at >= start + milliseconds(500) && sent[i].at < start + milliseconds(1500)) {
      bytes += sent[i].bytes;
    }
  }
  // 10 Mb/s over the second in the middle, within a couple of packets.
  EXPECT_NEAR(static_cast<double>(bytes) * 8, 10'000'000, 2 * 8000);
  // Two seconds at 10 Mb/s (2500 packets) plus the 5 ms burst the idle bucket
  // let out at once (6).
  EXPECT_EQ(sent.size(), 2506u);
  EXPECT_EQ(pacer->QueuedPackets(), 494u);
}

TEST_F(PacerTest, IdleQueueSendsWithoutWaitingForATick) {
  auto pacer = Make({.initial_bps = 2'000'000});
  ASSERT_TRUE(pacer->Enqueue(Packet(1200)).has_value());
  clock_.Advance(milliseconds(0));
  ASSERT_EQ(SentPackets().size(), 1u);
  EXPECT_EQ(SentPackets()[0].at, FakeClock::MonotonicStart());
  // Nothing queued: no timer keeps ticking.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(PacerTest, QueueTimeLimitOverridesTheRate) {
  auto pacer = Make({.initial_bps = 4000, .max_queue_time = milliseconds(300)});  // 10 kb/s floor
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pacer->Enqueue(Packet(1000)).has_value());
  clock_.Advance(milliseconds(299));
  EXPECT_EQ(SentPackets().size(), 1u);
  EXPECT_EQ(pacer->QueueAge(), milliseconds(299));
  clock_.Advance(milliseconds(1));
  EXPECT_EQ(SentPackets().size(), 20u);
  EXPECT_EQ(pacer->QueueAge(), milliseconds(0));
}

TEST_F(PacerTest, BoundedQueue) {
  auto pacer = Make({.initial_bps = 10'000, .max_queue_packets = 2});
  ASSERT_TRUE(pacer->Enqueue(Packet(1000)).has_value());
  ASSERT_TRUE(pacer->Enqueue(Packet(1000)).has_value());
  auto full = pacer->Enqueue(Packet(1000));
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(Is(full.error(), ErrPacerQueueFull()));
}

TEST_F(PacerTest, CloseDropsTheQueueAndStopsSending) {
  auto pacer = Make({.initial_bps = 100'000});
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(pacer->Enqueue(Packet(1000)).has_value());
  clock_.Advance(milliseconds(10));
  const std::size_t before = SentPackets().size();
  ASSERT_GT(before, 0u);
  EXPECT_EQ(pacer->Close(), 50 - before);
  EXPECT_EQ(pacer->Close(), 0u);
  EXPECT_EQ(pacer->QueuedPackets(), 0u);
  auto late = pacer->Enqueue(Packet(10));
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), ErrPacerClosed()));
  pacer->SetPacingRate(50'000'000);
  clock_.Advance(milliseconds(5000));
  EXPECT_EQ(SentPackets().size(), before);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(PacerTest, CloseFromInsideTheSendFunction) {
  LeakyBucketPacer* self = nullptr;
  int sends = 0;
  LeakyBucketPacer pacer(clock_,
                         [&](PacedPacket) {
                           ++sends;
                           self->Close();
                         },
                         {.initial_bps = 50'000'000});
  self = &pacer;
  // A burst of many packets is due at once; the first send closes.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pacer.Enqueue(Packet(100)).has_value());
  clock_.Advance(milliseconds(0));
  clock_.Advance(milliseconds(100));
  EXPECT_EQ(sends, 1);
}

TEST_F(PacerTest, CloseWaitsOnlyForTheSendInProgress) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  std::atomic<int> sends{0};
  LeakyBucketPacer pacer(clock_,
                         [&](PacedPacket) {
                           ++sends;
                           std::unique_lock lock(mu);
                           entered = true;
                           cv.notify_all();
                           cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
                         },
                         {.initial_bps = 50'000'000});
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pacer.Enqueue(Packet(100)).has_value());
  std::jthread advancer([&] { clock_.Advance(milliseconds(0)); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  std::atomic<bool> closed{false};
  std::jthread closer([&] {
    pacer.Close();
    closed = true;
  });
  // Close has begun once the pacer refuses packets; it is then waiting for
  // the send in progress.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pacer.Enqueue(Packet(1)).has_value()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::yield();
  }
  EXPECT_FALSE(closed);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  closer.join();
  advancer.join();
  EXPECT_TRUE(closed);
  // The nine packets due in the same batch never went out.
  EXPECT_EQ(sends, 1);
}

TEST(PacerRealClockTest, DrainsOnTheSystemTimerThread) {
  std::mutex mu;
  std::condition_variable cv;
  int sent = 0;
  LeakyBucketPacer pacer(RealClock(),
                         [&](PacedPacket) {
                           std::lock_guard lock(mu);
                           ++sent;
                           cv.notify_all();
                         },
                         {.initial_bps = 4'000'000});  // 10 Mb/s: 100 x 1000 bytes take 80 ms
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pacer.Enqueue(Packet(1000)).has_value());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return sent == 100; }));
  }
  // Paced, not flushed: the last packet waited for the rate.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(70));
  EXPECT_EQ(pacer.Close(), 0u);
}

}  // namespace
}  // namespace qv::rtc::cc
