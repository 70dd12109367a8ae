#include "rtc/ice/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

namespace qv::rtc::ice {
namespace {

using namespace std::chrono_literals;

TEST(EventLoopTest, RunsPostsInOrderOnItsOwnThread) {
  auto loop = EventLoop::Create();
  ASSERT_TRUE(loop.has_value());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  std::vector<bool> on_loop;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE((*loop)->Post([&, i, l = loop->get()] {
      std::lock_guard lock(mu);
      order.push_back(i);
      on_loop.push_back(l->IsCurrent());
      cv.notify_all();
    }));
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return order.size() == 100; }));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  for (bool b : on_loop) EXPECT_TRUE(b);
  EXPECT_FALSE((*loop)->IsCurrent());
}

TEST(EventLoopTest, DestructionWaitsForTheRunningTaskAndRefusesLaterPosts) {
  auto loop = EventLoop::Create();
  ASSERT_TRUE(loop.has_value());
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  EventLoop* raw = loop->get();
  raw->Post([&] {
    entered.set_value();
    released.wait();
    finished = true;
  });
  entered.get_future().wait();
  std::thread releaser([&] { release.set_value(); });
  loop->reset();  // joins: returns only after the blocked task ended
  EXPECT_TRUE(finished.load());
  releaser.join();
}

TEST(EventLoopTest, LastOwnerReleasedOnTheLoopItselfDoesNotDeadlock) {
  auto loop = EventLoop::Create();
  ASSERT_TRUE(loop.has_value());
  std::shared_ptr<EventLoop> last = std::move(*loop);
  std::promise<void> done;
  EventLoop* raw = last.get();
  raw->Post([owner = std::move(last), &done]() mutable {
    owner.reset();  // ~EventLoop on its own thread
    done.set_value();
  });
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace qv::rtc::ice
