#include "core/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/done_signal.h"
#include "core/fake_clock.h"
#include "core/latest_slot.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr auto kLoopBound = 10s;

class LoopCounter {
 public:
  void Add() {
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    cv_.notify_all();
  }
  int Get() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  bool AwaitAtLeast(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLoopBound, [&] { return count_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// The system clock, reporting when a wait begins, so a test can close a loop
// that is truly inside its wait rather than before it.
class WaitReportingClock final : public Clock {
 public:
  WallTime Now() const override { return RealClock().Now(); }
  MonoTime Monotonic() const override { return RealClock().Monotonic(); }
  std::unique_ptr<Timer> AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) override {
    return RealClock().AfterFunc(d, std::move(fn));
  }
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
               std::stop_token st, std::chrono::nanoseconds d,
               std::function<bool()> pred) override {
    waiting.Close();
    return RealClock().WaitFor(lock, cv, std::move(st), d, std::move(pred));
  }

  DoneSignal waiting;
};

class PeriodicLoopTest : public testing::Test {
 protected:
  static constexpr auto kInterval = 100ms;

  // Lets one interval pass once the loop is asleep, and waits for its tick.
  void TickOnce() {
    const int before = ticks_.Get();
    ASSERT_TRUE(clock_.AwaitPendingTimers(1));
    clock_.Advance(kInterval);
    ASSERT_TRUE(ticks_.AwaitAtLeast(before + 1));
  }

  FakeClock clock_;
  LoopCounter ticks_;
};

TEST_F(PeriodicLoopTest, TicksOncePerIntervalOfTheClock) {
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> at;
  const Clock::MonoTime start = clock_.Monotonic();
  Loop loop = StartPeriodicLoop(clock_, kInterval, [&] {
    {
      std::lock_guard lock(mu);
      at.push_back(clock_.Monotonic() - start);
    }
    ticks_.Add();
  });
  ASSERT_TRUE(clock_.AwaitPendingTimers(1));
  clock_.Advance(kInterval - 1ms);
  EXPECT_EQ(clock_.PendingTimers(), 1u);  // not due yet: still asleep, no tick
  clock_.Advance(1ms);
  ASSERT_TRUE(ticks_.AwaitAtLeast(1));
  TickOnce();
  TickOnce();
  loop.Close();
  std::lock_guard lock(mu);
  EXPECT_EQ(at, (std::vector<std::chrono::nanoseconds>{kInterval, 2 * kInterval, 3 * kInterval}));
}

TEST_F(PeriodicLoopTest, SkipsTicksOverrunByASlowTickKeepingPhase) {
  // The first tick takes two and a half intervals (it moves the clock itself,
  // from the loop's thread, so the timing is exact).
  std::atomic<bool> slow{true};
  Loop loop = StartPeriodicLoop(clock_, kInterval, [&] {
    if (slow.exchange(false)) clock_.Advance(kInterval * 5 / 2);
    ticks_.Add();
  });
  TickOnce();  // at 1 interval; returns at 3.5
  ASSERT_TRUE(clock_.AwaitPendingTimers(1));
  // Ticks 2 and 3 are dropped; tick 4 keeps the phase, half an interval on.
  clock_.Advance(kInterval / 2 - 1ms);
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  EXPECT_EQ(ticks_.Get(), 1);
  clock_.Advance(1ms);
  ASSERT_TRUE(ticks_.AwaitAtLeast(2));
  loop.Close();
  EXPECT_EQ(ticks_.Get(), 2);
}

TEST_F(PeriodicLoopTest, CloseJoinsAndNoTickFollows) {
  Loop loop = StartPeriodicLoop(clock_, kInterval, [&] { ticks_.Add(); });
  TickOnce();
  ASSERT_TRUE(clock_.AwaitPendingTimers(1));
  EXPECT_TRUE(loop.Running());
  loop.Close();
  EXPECT_FALSE(loop.Running());
  EXPECT_EQ(clock_.PendingTimers(), 0u);  // its wait is gone with it
  clock_.Advance(10 * kInterval);
  EXPECT_EQ(ticks_.Get(), 1);
  loop.Close();  // idempotent
}

TEST_F(PeriodicLoopTest, CloseDoesNotWaitForAnHourLongInterval) {
  Loop loop = StartPeriodicLoop(clock_, 1h, [&] { ticks_.Add(); });
  ASSERT_TRUE(clock_.AwaitPendingTimers(1));
  loop.Close();  // would hang for good if the wait ignored stop: the clock never moves
  EXPECT_FALSE(loop.Running());
  EXPECT_EQ(ticks_.Get(), 0);
}

TEST(LoopTest, CloseDoesNotWaitForAnHourLongIntervalOnTheSystemClock) {
  WaitReportingClock clock;
  LoopCounter ticks;
  Loop loop = StartPeriodicLoop(clock, 1h, [&] { ticks.Add(); });
  ASSERT_TRUE(clock.waiting.WaitFor(RealClock(), kLoopBound));
  const auto start = std::chrono::steady_clock::now();
  loop.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLoopBound);
  EXPECT_FALSE(loop.Running());
  EXPECT_EQ(ticks.Get(), 0);
}

TEST(LoopTest, CloseStopsABlockedReadLoop) {
  LatestSlot<int> input;
  std::mutex mu;
  std::vector<int> seen;
  LoopCounter reads;
  DoneSignal ended;
  Loop loop = StartLoop([&](std::stop_token st) {
    while (std::optional<int> v = input.Take(st)) {
      {
        std::lock_guard lock(mu);
        seen.push_back(*v);
      }
      reads.Add();
    }
    ended.Close();
  });
  input.Offer(7);
  ASSERT_TRUE(reads.AwaitAtLeast(1));
  loop.Close();  // the loop is (or soon is) blocked in Take
  EXPECT_TRUE(ended.IsClosed());
  EXPECT_FALSE(loop.Running());
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, std::vector<int>{7});
}

TEST(LoopTest, CloseFromManyThreadsAtOnceReturnsOnceJoined) {
  std::atomic<bool> body_returned{false};
  Loop loop = StartLoop([&](std::stop_token st) {
    RealClock().SleepFor(1h, st);
    body_returned = true;
  });
  std::vector<std::jthread> closers;
  std::atomic<int> saw_unjoined{0};
  for (int i = 0; i < 4; ++i) {
    closers.emplace_back([&] {
      loop.Close();
      if (!body_returned) ++saw_unjoined;
    });
  }
  closers.clear();
  EXPECT_EQ(saw_unjoined.load(), 0);
  EXPECT_FALSE(loop.Running());
}

TEST(LoopTest, CloseFromTheLoopItselfOnlyRequestsStop) {
  LatestSlot<Loop*> self;
  DoneSignal returned_from_close;
  DoneSignal saw_stop;
  Loop loop = StartLoop([&](std::stop_token st) {
    std::optional<Loop*> me = self.Take(st);
    if (!me) return;
    (*me)->Close();  // must not try to join itself
    if (st.stop_requested()) saw_stop.Close();
    returned_from_close.Close();
  });
  self.Offer(&loop);
  ASSERT_TRUE(returned_from_close.WaitFor(RealClock(), kLoopBound));
  EXPECT_TRUE(saw_stop.IsClosed());
  loop.Close();
  EXPECT_FALSE(loop.Running());
}

TEST(LoopTest, DestroyingOrReplacingALoopClosesIt) {
  DoneSignal first_ended;
  DoneSignal second_ended;
  {
    Loop loop = StartLoop([&](std::stop_token st) {
      RealClock().SleepFor(1h, st);
      first_ended.Close();
    });
    loop = StartLoop([&](std::stop_token st) {
      RealClock().SleepFor(1h, st);
      second_ended.Close();
    });
    EXPECT_TRUE(first_ended.IsClosed());  // move-assignment closed the old loop
    EXPECT_FALSE(second_ended.IsClosed());
  }
  EXPECT_TRUE(second_ended.IsClosed());

  Loop empty;
  EXPECT_FALSE(empty.Running());
  empty.Close();
}

}  // namespace
}  // namespace qv
