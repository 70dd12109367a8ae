#include "core/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/done_signal.h"
#include "core/fake_clock.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr auto kBound = 10s;  // for waits on conditions that should hold at once

// Counts events and lets a test wait, with a bound, for the count to reach n.
class Counter {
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
    return cv_.wait_for(lock, kBound, [&] { return count_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// The Timer and WaitFor rules every clock keeps, run against both clocks. For
// the system clock "letting time pass" is waiting; the fake one is advanced,
// from a helper thread so that callbacks never run on the test's thread.
class ClockContractTest : public testing::TestWithParam<bool> {
 protected:
  bool fake() const { return GetParam(); }
  Clock& clock() { return fake() ? static_cast<Clock&>(fake_) : RealClock(); }

  // Small on the real clock, so the suite stays quick.
  static constexpr nanoseconds kStep = 2ms;

  void Pass(nanoseconds d) {
    if (!fake()) return;
    std::thread([&] { fake_.Advance(d); }).join();
  }

  // Arms a timer at `d` and waits until it fires; every timer armed earlier
  // with a smaller delay has had its turn by then.
  void PassAndSettle(nanoseconds d) {
    Counter fired;
    auto sentinel = clock().AfterFunc(d, [&] { fired.Add(); });
    Pass(d);
    ASSERT_TRUE(fired.AwaitAtLeast(1));
  }

  FakeClock fake_;
};

TEST_P(ClockContractTest, FiresOnceOnAnotherThread) {
  Counter calls;
  std::atomic<std::thread::id> ran_on;
  auto timer = clock().AfterFunc(kStep, [&] {
    ran_on = std::this_thread::get_id();
    calls.Add();
  });
  Pass(kStep);
  ASSERT_TRUE(calls.AwaitAtLeast(1));
  EXPECT_NE(ran_on.load(), std::this_thread::get_id());
  PassAndSettle(5 * kStep);
  EXPECT_EQ(calls.Get(), 1);
  EXPECT_FALSE(timer->Stop());  // it already ran
}

TEST_P(ClockContractTest, StopAndDestroyPreventTheCall) {
  Counter calls;
  // Long enough on the real clock that a loaded machine cannot beat Stop.
  const nanoseconds delay = fake() ? kStep : nanoseconds(1h);
  auto stopped = clock().AfterFunc(delay, [&] { calls.Add(); });
  auto destroyed = clock().AfterFunc(delay, [&] { calls.Add(); });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());  // nothing left to prevent
  destroyed.reset();
  PassAndSettle(3 * kStep);
  EXPECT_EQ(calls.Get(), 0);
}

TEST_P(ClockContractTest, ResetRearmsPendingAndFiredTimers) {
  Counter calls;
  auto timer = clock().AfterFunc(1h, [&] { calls.Add(); });
  EXPECT_TRUE(timer->Reset(kStep));  // replaced the pending hour
  Pass(kStep);
  ASSERT_TRUE(calls.AwaitAtLeast(1));

  EXPECT_FALSE(timer->Reset(kStep));  // had fired: nothing replaced, but armed again
  Pass(kStep);
  ASSERT_TRUE(calls.AwaitAtLeast(2));

  EXPECT_FALSE(timer->Stop());  // nothing pending once it fired
  EXPECT_FALSE(timer->Reset(1h));
  EXPECT_TRUE(timer->Stop());  // a rearmed timer stops like a fresh one
  PassAndSettle(3 * kStep);
  EXPECT_EQ(calls.Get(), 2);
}

TEST_P(ClockContractTest, StopInsideTheCallbackCancelsItsRearmWithoutWaiting) {
  Counter calls;
  std::unique_ptr<Timer> timer;
  std::atomic<bool> reset_replaced{true};
  std::atomic<bool> stop_prevented{false};
  std::promise<void> armed;
  std::shared_future<void> armed_future = armed.get_future().share();
  timer = clock().AfterFunc(kStep, [&] {
    armed_future.wait();  // `timer` is assigned by then
    reset_replaced = timer->Reset(kStep);
    stop_prevented = timer->Stop();  // must not wait for itself
    calls.Add();
  });
  armed.set_value();
  Pass(kStep);
  ASSERT_TRUE(calls.AwaitAtLeast(1));
  EXPECT_FALSE(reset_replaced);
  EXPECT_TRUE(stop_prevented);
  PassAndSettle(5 * kStep);
  EXPECT_EQ(calls.Get(), 1);
}

TEST_P(ClockContractTest, StopFromAnotherThreadWaitsForTheRunningCallback) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool stopping = false;
  std::atomic<bool> finished{false};
  auto timer = clock().AfterFunc(kStep, [&] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, kBound, [&] { return stopping; });
    lock.unlock();
    finished = true;
  });
  std::jthread passer([&] { Pass(kStep); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kBound, [&] { return entered; }));
    stopping = true;
    cv.notify_all();
  }
  // The callback is past its point of no return: Stop cannot prevent it, but
  // must not return before it has.
  EXPECT_FALSE(timer->Stop());
  EXPECT_TRUE(finished);
}

TEST_P(ClockContractTest, CallbackMayDestroyItsOwnTimer) {
  Counter calls;
  std::unique_ptr<Timer> timer;
  std::promise<void> armed;
  std::shared_future<void> armed_future = armed.get_future().share();
  timer = clock().AfterFunc(kStep, [&, guard = std::make_shared<int>(7)] {
    armed_future.wait();
    timer.reset();
    EXPECT_EQ(*guard, 7);  // its captures live until it returns
    calls.Add();
  });
  armed.set_value();
  Pass(kStep);
  ASSERT_TRUE(calls.AwaitAtLeast(1));
  PassAndSettle(kStep);
  EXPECT_EQ(calls.Get(), 1);
}

TEST_P(ClockContractTest, WaitForEndsOnPredicateOrStop) {
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;

  auto waiter = std::async(std::launch::async, [&] {
    std::unique_lock lock(mu);
    return WaitFor(clock(), lock, cv, {}, 1h, [&] { return ready; });
  });
  {
    std::lock_guard lock(mu);
    ready = true;
  }
  cv.notify_all();
  ASSERT_EQ(waiter.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(waiter.get());

  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] {
    std::unique_lock lock(mu);
    return WaitFor(clock(), lock, cv, stop.get_token(), 1h, [] { return false; });
  });
  stop.request_stop();
  ASSERT_EQ(stopped.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(stopped.get());

  auto sleeper =
      std::async(std::launch::async, [&] { return clock().SleepFor(1h, stop.get_token()); });
  ASSERT_EQ(sleeper.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(sleeper.get());  // stopped before it began
}

INSTANTIATE_TEST_SUITE_P(Clocks, ClockContractTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Fake" : "System");
                         });

TEST(SystemClockTest, RunsTimersInDeadlineOrderOnOneThread) {
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  Counter calls;
  const Clock::MonoTime armed = RealClock().Monotonic();
  std::atomic<bool> early{false};
  std::vector<std::unique_ptr<Timer>> timers;
  for (int ms : {90, 30, 60}) {
    timers.push_back(RealClock().AfterFunc(std::chrono::milliseconds(ms), [&, ms] {
      if (RealClock().Monotonic() - armed < std::chrono::milliseconds(ms)) early = true;
      {
        std::lock_guard lock(mu);
        order.push_back(ms);
        threads.push_back(std::this_thread::get_id());
      }
      calls.Add();
    }));
  }
  const auto arming_took = RealClock().Monotonic() - armed;
  ASSERT_TRUE(calls.AwaitAtLeast(3));
  std::lock_guard lock(mu);
  // Deadlines 30ms apart can swap only if arming them took that long.
  if (arming_took < 30ms) {
    EXPECT_EQ(order, (std::vector<int>{30, 60, 90}));
  }
  EXPECT_FALSE(early);
  EXPECT_EQ(threads[0], threads[1]);
  EXPECT_EQ(threads[1], threads[2]);
  EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST(SystemClockTest, WaitsLastTheirDurationAndHugeOnesDoNotOverflow) {
  Clock& clock = RealClock();
  const Clock::MonoTime start = clock.Monotonic();
  EXPECT_TRUE(clock.SleepFor(3ms));
  EXPECT_GE(clock.Monotonic() - start, 3ms);

  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  const Clock::MonoTime wait_start = clock.Monotonic();
  EXPECT_FALSE(WaitFor(clock, lock, cv, {}, 3ms, [] { return false; }));
  EXPECT_GE(clock.Monotonic() - wait_start, 3ms);
  lock.unlock();

  auto forever = clock.AfterFunc(nanoseconds::max(), [] { ADD_FAILURE() << "fired"; });
  EXPECT_TRUE(forever->Stop());
  std::stop_source stop;
  auto sleeper = std::async(std::launch::async,
                            [&] { return clock.SleepFor(nanoseconds::max(), stop.get_token()); });
  stop.request_stop();
  ASSERT_EQ(sleeper.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(sleeper.get());
}

TEST(SystemClockTest, WallAndMonotonicTrackTheSystem) {
  const auto sys_before = std::chrono::system_clock::now();
  const auto steady_before = std::chrono::steady_clock::now();
  const Clock::WallTime wall = RealClock().Now();
  const Clock::MonoTime mono = RealClock().Monotonic();
  EXPECT_GE(wall, sys_before);
  EXPECT_LE(wall - sys_before, 1min);
  EXPECT_GE(mono, steady_before);
  EXPECT_LE(mono - steady_before, 1min);
}

// The timer thread must not keep a process from exiting, nor crash it: at exit
// it stops after the callback in progress, and timers owned by statics that
// die later can still be stopped. Run in a fresh process each.
TEST(SystemClockDeathTest, ExitStopsTheTimerThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::unique_ptr<Timer> outlives_the_thread;  // destroyed after the service
        outlives_the_thread = RealClock().AfterFunc(1h, [] { std::_Exit(3); });
        DoneSignal fired;
        auto quick = RealClock().AfterFunc(0ns, [&] { fired.Close(); });
        if (!fired.WaitFor(RealClock(), kBound)) std::_Exit(4);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(SystemClockDeathTest, ExitFromATimerCallback) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto pending = RealClock().AfterFunc(1h, [] { std::_Exit(3); });
        auto exiter = RealClock().AfterFunc(0ns, [] { std::exit(0); });
        RealClock().SleepFor(kBound);
        std::_Exit(4);
      },
      testing::ExitedWithCode(0), "");
}

class FakeClockTest : public testing::Test {
 protected:
  // What each callback saw: its label and the clocks' offsets from the start.
  struct Call {
    std::string label;
    nanoseconds wall;
    nanoseconds mono;
    bool operator==(const Call&) const = default;
  };

  std::function<void()> Record(std::string label) {
    return [this, label] {
      calls_.push_back({label, clock_.Now() - wall0_, clock_.Monotonic() - mono0_});
    };
  }

  FakeClock clock_;
  const Clock::WallTime wall0_ = clock_.Now();
  const Clock::MonoTime mono0_ = clock_.Monotonic();
  std::vector<Call> calls_;  // callbacks run on this test's thread
};

TEST_F(FakeClockTest, StartsAtTheGivenWallTime) {
  EXPECT_EQ(FakeClock().Now().time_since_epoch(), std::chrono::seconds(1767225600));
  const Clock::WallTime start = FakeClock::DefaultStart() + 36h;
  FakeClock custom(start);
  EXPECT_EQ(custom.Now(), start);
  EXPECT_EQ(custom.Monotonic(), FakeClock::MonotonicStart());
  EXPECT_NE(custom.Monotonic(), Clock::MonoTime());
}

TEST_F(FakeClockTest, RunsDueTimersInDeadlineOrderAtTheirOwnDeadlines) {
  std::vector<std::unique_ptr<Timer>> timers;
  const struct {
    const char* label;
    nanoseconds delay;
  } kTimers[] = {
      {"30ms", 30ms}, {"10ms first", 10ms}, {"20ms", 20ms}, {"10ms second", 10ms},
      {"now", 0ms},   {"negative", -5ms},   {"40ms", 40ms},
  };
  for (const auto& t : kTimers) timers.push_back(clock_.AfterFunc(t.delay, Record(t.label)));

  clock_.Advance(15ms);
  EXPECT_EQ(calls_, (std::vector<Call>{{"now", 0ms, 0ms},
                                       {"negative", 0ms, 0ms},
                                       {"10ms first", 10ms, 10ms},
                                       {"10ms second", 10ms, 10ms}}));
  EXPECT_EQ(clock_.Monotonic() - mono0_, 15ms);
  EXPECT_EQ(clock_.Now() - wall0_, 15ms);
  EXPECT_EQ(clock_.PendingTimers(), 3u);

  calls_.clear();
  clock_.Advance(15ms);  // a deadline equal to the end of the span is due
  EXPECT_EQ(calls_, (std::vector<Call>{{"20ms", 20ms, 20ms}, {"30ms", 30ms, 30ms}}));
  EXPECT_EQ(clock_.PendingTimers(), 1u);
}

TEST_F(FakeClockTest, RunsTimersArmedByCallbacksWithinTheSpan) {
  std::vector<std::unique_ptr<Timer>> armed;
  auto first = clock_.AfterFunc(10ms, [&] {
    Record("first")();
    armed.push_back(clock_.AfterFunc(5ms, Record("inner 15ms")));
    armed.push_back(clock_.AfterFunc(0ms, Record("inner now")));
    armed.push_back(clock_.AfterFunc(50ms, Record("inner 60ms")));
  });
  clock_.Advance(30ms);
  EXPECT_EQ(calls_,
            (std::vector<Call>{
                {"first", 10ms, 10ms}, {"inner now", 10ms, 10ms}, {"inner 15ms", 15ms, 15ms}}));
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  calls_.clear();
  clock_.Advance(30ms);
  EXPECT_EQ(calls_, (std::vector<Call>{{"inner 60ms", 60ms, 60ms}}));
}

TEST_F(FakeClockTest, TimerRearmedFromItsCallbackTicksThroughOneAdvance) {
  std::unique_ptr<Timer> ticker;
  ticker = clock_.AfterFunc(10ms, [&] {
    Record("tick")();
    ticker->Reset(10ms);
  });
  clock_.Advance(45ms);
  ASSERT_EQ(calls_.size(), 4u);
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    EXPECT_EQ(calls_[i].mono, static_cast<int>(i + 1) * 10ms);
  }
  EXPECT_TRUE(ticker->Stop());
}

TEST_F(FakeClockTest, WallJumpsMoveNoTimers) {
  auto timer = clock_.AfterFunc(1h, Record("hour"));
  const Clock::WallTime jumped = wall0_ + 5h;
  clock_.SetWall(jumped);
  clock_.Advance(0ms);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(clock_.Now(), jumped);
  EXPECT_EQ(clock_.Monotonic(), mono0_);
  EXPECT_EQ(clock_.PendingTimers(), 1u);

  clock_.SetWall(wall0_ - 5h);  // backwards too
  clock_.Advance(1h);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].wall, -4h);  // the wall clock ran on from where it was set
  EXPECT_EQ(calls_[0].mono, 1h);
}

TEST_F(FakeClockTest, AdvanceFromACallbackExtendsTheAdvanceInProgress) {
  auto outer = clock_.AfterFunc(10ms, [&] {
    Record("outer")();
    clock_.Advance(10ms);
    Record("after nested")();  // time moves on only once the callback returns
  });
  auto inside = clock_.AfterFunc(18ms, Record("18ms"));
  clock_.Advance(10ms);
  EXPECT_EQ(calls_,
            (std::vector<Call>{
                {"outer", 10ms, 10ms}, {"after nested", 10ms, 10ms}, {"18ms", 18ms, 18ms}}));
  EXPECT_EQ(clock_.Monotonic() - mono0_, 20ms);
}

TEST_F(FakeClockTest, ConcurrentAdvancesAddUpAndCallbacksNeverOverlap) {
  constexpr int kSteps = 300;
  std::atomic<int> in_flight{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> ticks{0};
  std::unique_ptr<Timer> ticker;
  ticker = clock_.AfterFunc(1ms, [&] {
    if (in_flight.fetch_add(1) != 0) overlapped = true;
    ++ticks;
    ticker->Reset(1ms);
    in_flight.fetch_sub(1);
  });
  {
    std::jthread a([&] {
      for (int i = 0; i < kSteps; ++i) clock_.Advance(1ms);
    });
    std::jthread b([&] {
      for (int i = 0; i < kSteps; ++i) clock_.Advance(1ms);
    });
  }
  EXPECT_EQ(clock_.Monotonic() - mono0_, 2 * kSteps * 1ms);
  EXPECT_EQ(ticks.load(), 2 * kSteps);
  EXPECT_FALSE(overlapped);
  ticker->Stop();
}

TEST_F(FakeClockTest, TimersMayOutliveTheClock) {
  auto clock = std::make_unique<FakeClock>();
  auto timer = clock->AfterFunc(1s, [] { ADD_FAILURE() << "fired"; });
  clock.reset();
  EXPECT_TRUE(timer->Stop());
  EXPECT_FALSE(timer->Reset(1s));
}

TEST_F(FakeClockTest, SleepForWakesWhenAdvancePassesItsDeadline) {
  auto sleeper = std::async(std::launch::async, [&] { return clock_.SleepFor(1s); });
  ASSERT_TRUE(clock_.AwaitPendingTimers(1));
  clock_.Advance(999ms);
  EXPECT_EQ(clock_.PendingTimers(), 1u);  // still asleep
  clock_.Advance(1ms);
  ASSERT_EQ(sleeper.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(sleeper.get());
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(FakeClockTest, SleepForEndsOnStopAndDropsItsTimer) {
  std::stop_source stop;
  auto sleeper =
      std::async(std::launch::async, [&] { return clock_.SleepFor(1h, stop.get_token()); });
  ASSERT_TRUE(clock_.AwaitPendingTimers(1));
  stop.request_stop();
  ASSERT_EQ(sleeper.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(sleeper.get());
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  EXPECT_EQ(clock_.Monotonic(), mono0_);
}

TEST_F(FakeClockTest, WaitForTimesOutOnTheFakeClockOnly) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto waiter = std::async(std::launch::async, [&] {
    std::unique_lock lock(mu);
    return WaitFor(clock_, lock, cv, {}, 5s, [] { return false; });
  });
  ASSERT_TRUE(clock_.AwaitPendingTimers(1));
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
  clock_.Advance(5s);
  ASSERT_EQ(waiter.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
}

TEST_F(FakeClockTest, AwaitPendingTimersGivesUpAfterItsBound) {
  EXPECT_FALSE(clock_.AwaitPendingTimers(1, 1ms));
  auto timer = clock_.AfterFunc(1s, [] {});
  EXPECT_TRUE(clock_.AwaitPendingTimers(1, 1ms));
}

}  // namespace
}  // namespace qv
