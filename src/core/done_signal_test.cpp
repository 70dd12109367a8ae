#include "core/done_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/fake_clock.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr auto kDoneBound = 10s;

TEST(DoneSignalTest, OnlyTheFirstCloseOfManyReportsClosing) {
  DoneSignal done;
  std::atomic<int> firsts{0};
  {
    std::vector<std::jthread> closers;
    for (int i = 0; i < 8; ++i) {
      closers.emplace_back([&] {
        if (done.Close()) ++firsts;
      });
    }
  }
  EXPECT_EQ(firsts.load(), 1);
  EXPECT_TRUE(done.IsClosed());
  EXPECT_FALSE(done.Close());
}

TEST(DoneSignalTest, CloseWakesEveryWaiter) {
  DoneSignal done;
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] { return done.Wait(); }));
  }
  waiters.push_back(std::async(std::launch::async, [&] { return done.WaitFor(RealClock(), 1h); }));
  EXPECT_FALSE(done.IsClosed());
  done.Close();
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(kDoneBound), std::future_status::ready);
    EXPECT_TRUE(w.get());
  }
  EXPECT_TRUE(done.Wait());  // closed stays closed
}

TEST(DoneSignalTest, WaitEndsOnStopWithoutClosing) {
  DoneSignal done;
  std::stop_source stop;
  auto waiter = std::async(std::launch::async, [&] { return done.Wait(stop.get_token()); });
  stop.request_stop();
  ASSERT_EQ(waiter.wait_for(kDoneBound), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  EXPECT_FALSE(done.IsClosed());
}

TEST(DoneSignalTest, WaitForGivesUpOnTheFakeClock) {
  FakeClock clock;
  DoneSignal done;
  auto waiter = std::async(std::launch::async, [&] { return done.WaitFor(clock, 2s); });
  ASSERT_TRUE(clock.AwaitPendingTimers(1));
  clock.Advance(2s);
  ASSERT_EQ(waiter.wait_for(kDoneBound), std::future_status::ready);
  EXPECT_FALSE(waiter.get());

  done.Close();
  EXPECT_TRUE(done.WaitFor(clock, 2s));
  EXPECT_EQ(clock.PendingTimers(), 0u);  // answered without arming a timer
}

}  // namespace
}  // namespace qv
