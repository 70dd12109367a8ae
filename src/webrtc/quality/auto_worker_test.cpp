#include "webrtc/quality/auto_worker.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "core/fake_clock.h"

namespace qv::webrtc {
namespace {

using namespace std::chrono_literals;

// The worker on a fake clock with a runner the test drains by hand, so it
// decides when the worker runs relative to new offers.
class AutoWorkerTest : public ::testing::Test {
 protected:
  AutoQualityWorker::Env Env() {
    return {.clock = &clock_,
            .last_rebuild = [this] { return last_rebuild_; },
            .execute =
                [this](const AutoTarget& t) {
                  executed_.push_back(t);
                  if (during_) during_(t);
                },
            .run =
                [this](std::function<void()> task) {
                  if (refuse_) return false;
                  tasks_.push_back(std::move(task));
                  return true;
                }};
  }
  // Runs the tasks handed to the runner, including any they hand on.
  void Drain() {
    while (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      task();
    }
  }
  static AutoTarget T(std::int64_t kbps, bool down = false) {
    return {.bps = kbps * 1000, .fps = 15, .scale = 1.0, .down = down};
  }

  FakeClock clock_;
  std::optional<Clock::MonoTime> last_rebuild_;
  std::vector<AutoTarget> executed_;
  std::function<void(const AutoTarget&)> during_;
  std::deque<std::function<void()>> tasks_;
  bool refuse_ = false;
  AutoQualityWorker worker_{Env()};
};

TEST_F(AutoWorkerTest, OnlyTheNewestWaitingTargetIsApplied) {
  // Without a rebuild a target is due at once.
  worker_.Offer(T(1000));
  worker_.Offer(T(2000));
  worker_.Offer(T(3000, true));
  EXPECT_EQ(worker_.pending(), T(3000, true));
  Drain();
  EXPECT_EQ(executed_, (std::vector<AutoTarget>{T(3000, true)}));
  EXPECT_FALSE(worker_.pending().has_value());

  // Targets offered while one is applied leave only the last, which the
  // same worker takes next.
  executed_.clear();
  during_ = [this](const AutoTarget& t) {
    if (t == T(500)) {
      worker_.Offer(T(600));
      worker_.Offer(T(700));
    }
  };
  worker_.Offer(T(500));
  ASSERT_EQ(tasks_.size(), 1u);
  Drain();
  EXPECT_EQ(executed_, (std::vector<AutoTarget>{T(500), T(700)}));
  EXPECT_TRUE(tasks_.empty()) << "one worker at a time";
}

TEST_F(AutoWorkerTest, TargetsWaitAfterARebuildByDirection) {
  struct Case {
    const char* name;
    bool down;
    std::chrono::seconds spacing;
  };
  for (const Case& c : {Case{"down", true, 3s}, Case{"up", false, 10s}}) {
    SCOPED_TRACE(c.name);
    executed_.clear();
    last_rebuild_ = clock_.Monotonic() - 1s;
    worker_.Offer(T(900, c.down));
    Drain();
    EXPECT_TRUE(executed_.empty());
    EXPECT_EQ(worker_.due(), *last_rebuild_ + c.spacing);
    clock_.Advance(c.spacing - 1s - 1ms);
    Drain();
    EXPECT_TRUE(executed_.empty()) << "applied before its spacing";
    clock_.Advance(1ms);
    Drain();
    EXPECT_EQ(executed_, (std::vector<AutoTarget>{T(900, c.down)}));
  }
}

TEST_F(AutoWorkerTest, ARebuildByTheWorkerSpacesTheNextTarget) {
  // The first target rebuilds the encoder; the two offered meanwhile
  // coalesce and wait out the spacing of the newest one's direction.
  during_ = [this](const AutoTarget& t) {
    if (t == T(800, true)) {
      last_rebuild_ = clock_.Monotonic();
      worker_.Offer(T(1500));
      worker_.Offer(T(400, true));
    }
  };
  worker_.Offer(T(800, true));
  Drain();
  EXPECT_EQ(executed_, (std::vector<AutoTarget>{T(800, true)}));
  EXPECT_EQ(worker_.pending(), T(400, true));
  clock_.Advance(2999ms);
  Drain();
  EXPECT_EQ(executed_.size(), 1u);
  clock_.Advance(1ms);
  Drain();
  EXPECT_EQ(executed_, (std::vector<AutoTarget>{T(800, true), T(400, true)}));
}

TEST_F(AutoWorkerTest, ADownwardTargetReplacingAnUpwardOneComesSooner) {
  last_rebuild_ = clock_.Monotonic();
  worker_.Offer(T(4000));
  clock_.Advance(1s);
  worker_.Offer(T(1000, true));
  clock_.Advance(2s);
  Drain();
  EXPECT_EQ(executed_, (std::vector<AutoTarget>{T(1000, true)}));
  // An upward target replacing a downward one waits its own, longer spacing.
  executed_.clear();
  last_rebuild_ = clock_.Monotonic();
  worker_.Offer(T(1000, true));
  worker_.Offer(T(4000));
  clock_.Advance(3s);
  Drain();
  EXPECT_TRUE(executed_.empty());
  clock_.Advance(7s);
  Drain();
  EXPECT_EQ(executed_, (std::vector<AutoTarget>{T(4000)}));
}

TEST_F(AutoWorkerTest, BadTargetsRefusedRunnersAndCloseLeaveNothingBehind) {
  for (const AutoTarget& bad : {AutoTarget{0, 15, 1.0, false}, AutoTarget{1000, 0, 1.0, false},
                                AutoTarget{1000, 15, 0, false}, AutoTarget{-1, 15, 1.0, true}}) {
    worker_.Offer(bad);
  }
  EXPECT_FALSE(worker_.pending().has_value());
  EXPECT_TRUE(tasks_.empty());

  // A runner that cannot take the worker leaves it startable again.
  refuse_ = true;
  worker_.Offer(T(1000));
  refuse_ = false;
  worker_.Offer(T(1100));
  Drain();
  EXPECT_EQ(executed_, (std::vector<AutoTarget>{T(1100)}));

  // Close drops the waiting target and its timer; later offers are ignored.
  executed_.clear();
  last_rebuild_ = clock_.Monotonic();
  worker_.Offer(T(700, true));
  worker_.Close();
  worker_.Offer(T(600, true));
  clock_.Advance(20s);
  Drain();
  EXPECT_TRUE(executed_.empty());
  EXPECT_FALSE(worker_.pending().has_value());
}

TEST(AutoWorkerOwnThreadTest, AppliesOnItsOwnThreadAndCloseWaitsForIt) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<AutoTarget> executed;
  std::thread::id ran_on;
  AutoQualityWorker worker({.clock = &clock,
                            .last_rebuild = {},
                            .execute =
                                [&](const AutoTarget& t) {
                                  std::lock_guard lock(mu);
                                  executed.push_back(t);
                                  ran_on = std::this_thread::get_id();
                                  cv.notify_all();
                                },
                            .run = {}});
  worker.Offer({.bps = 2'000'000, .fps = 20, .scale = 0.5, .down = false});
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !executed.empty(); }));
    EXPECT_NE(ran_on, std::this_thread::get_id());
  }
  worker.Close();
  EXPECT_EQ(executed.size(), 1u);
}

}  // namespace
}  // namespace qv::webrtc
