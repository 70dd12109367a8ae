#include "core/serial_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/done_signal.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr auto kExecutorBound = 10s;

// A gate a task can hold the executor at, so that later posts pile up.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool Pass() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kExecutorBound, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(SerialExecutorTest, RunsTasksInPostOrderOnItsOwnThread) {
  std::vector<int> order;  // touched only by tasks, and read after Close
  std::set<std::thread::id> threads;
  bool current_inside = true;
  SerialExecutor executor("test-order");
  EXPECT_FALSE(executor.IsCurrent());
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(executor.Post([&, i] {
      QV_DCHECK_ON(executor);
      current_inside = current_inside && executor.IsCurrent();
      order.push_back(i);
      threads.insert(std::this_thread::get_id());
    }));
  }
  executor.Close();
  ASSERT_EQ(order.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(current_inside);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST(SerialExecutorTest, KeepsEachPostersOrderAndNeverOverlapsTasks) {
  constexpr int kPosters = 4;
  constexpr int kEach = 300;
  std::vector<std::vector<int>> seen(kPosters);
  std::atomic<int> in_flight{0};
  std::atomic<bool> overlapped{false};
  SerialExecutor executor;
  {
    std::vector<std::jthread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) {
          executor.Post([&, p, i] {
            if (in_flight.fetch_add(1) != 0) overlapped = true;
            seen[p].push_back(i);
            in_flight.fetch_sub(1);
          });
        }
      });
    }
  }
  executor.Close();
  EXPECT_FALSE(overlapped);
  for (int p = 0; p < kPosters; ++p) {
    SCOPED_TRACE(p);
    ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen[p][i], i);
  }
}

TEST(SerialExecutorTest, CloseRunsWhatWasPostedAndRefusesTheRest) {
  Gate gate;
  std::atomic<int> ran{0};
  SerialExecutor executor;
  ASSERT_TRUE(executor.Post([&] {
    EXPECT_TRUE(gate.Pass());
    ++ran;
  }));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(executor.Post([&] { ++ran; }));
  std::jthread closer([&] { executor.Close(); });
  gate.Open();
  closer.join();  // Close returned: the queue has drained
  EXPECT_EQ(ran.load(), 51);
  EXPECT_FALSE(executor.Post([&] { ++ran; }));
  executor.Close();
  EXPECT_EQ(ran.load(), 51);
}

TEST(SerialExecutorTest, TasksMayPostAndCloseTheirOwnExecutor) {
  std::vector<std::string> order;
  std::atomic<bool> post_after_close{true};
  DoneSignal first_done;
  {
    SerialExecutor executor;
    executor.Post([&] {
      order.push_back("first");
      executor.Post([&] { order.push_back("posted by first"); });
      executor.Close();  // cannot join itself: returns, the queue still drains
      post_after_close = executor.Post([&] { order.push_back("refused"); });
      order.push_back("first done");
      first_done.Close();
    });
    // Closing from here first would refuse the task's own post.
    ASSERT_TRUE(first_done.WaitFor(RealClock(), kExecutorBound));
  }  // the destructor joins
  EXPECT_FALSE(post_after_close);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "first done", "posted by first"}));
}

TEST(SerialExecutorTest, DestroyedByItsOwnTaskItStillDrains) {
  Gate gate;
  DoneSignal drained;
  auto executor = std::make_unique<SerialExecutor>();
  SerialExecutor* raw = executor.get();
  raw->Post([&] { EXPECT_TRUE(gate.Pass()); });
  raw->Post([&] { executor.reset(); });
  raw->Post([&] { drained.Close(); });
  gate.Open();  // from here on only the executor's thread touches it
  EXPECT_TRUE(drained.WaitFor(RealClock(), kExecutorBound));
}

TEST(SerialExecutorTest, DestructionRunsPendingTasks) {
  std::atomic<int> ran{0};
  {
    SerialExecutor executor;
    for (int i = 0; i < 100; ++i) executor.Post([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 100);
}

}  // namespace
}  // namespace qv
