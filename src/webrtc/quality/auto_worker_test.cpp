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

// A viewer's automatic request takes over the newest target: the one
// offered while it is admitted, else the one waiting, whose earlier request
// is then displaced. Its claim stays only while the worker owes it an
// answer.
TEST_F(AutoWorkerTest, AnAdmittedRequestTakesOverTheNewestTarget) {
  const AutoRequest a{{"E", "a", "full_auto"}, "automatic mode enabled"};
  const AutoRequest b{{"E", "b", "auto_settings"}, "automatic quality configuration applied"};
  struct Case {
    const char* name;
    std::optional<AutoTarget> waiting;  // offered before the admission
    bool waiting_for_a;                 // the waiting target answers request a
    std::optional<AutoTarget> offered;  // offered while b is admitted
    bool invalidated;                   // ownership moved while b was admitted
    bool close;                         // the worker closed while b was admitted
    bool want_scheduled;
    bool want_a_displaced;
    std::optional<AutoTarget> want_applied;  // its request: b when scheduled
  };
  const Case cases[] = {
      {"nothing to take over", {}, false, {}, false, false, false, false, {}},
      {"a target offered meanwhile",
       {},
       false,
       T(900, true),
       false,
       false,
       true,
       false,
       T(900, true)},
      {"a loop target waiting", T(700, true), false, {}, false, false, true, false, T(700, true)},
      {"an earlier request's target", T(700), true, {}, false, false, true, true, T(700)},
      {"an earlier request's target and a newer offer", T(700), true, T(1200), false, false, true,
       true, T(1200)},
      {"ownership moved meanwhile", T(700), true, T(1200), true, false, false, false, T(700)},
      {"closed meanwhile", T(700), true, {}, false, true, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    executed_.clear();
    tasks_.clear();
    // Everything waits out the spacing, so what is pending can be seen.
    last_rebuild_ = clock_.Monotonic();
    AutoQualityWorker w(Env());
    if (c.waiting && c.waiting_for_a) {
      ASSERT_TRUE(w.Claim(a.key));
      w.BeginAdmission(a);
      w.Offer(*c.waiting);
      ASSERT_TRUE(w.EndAdmission(false).scheduled);
    } else if (c.waiting) {
      w.Offer(*c.waiting);
    }
    ASSERT_TRUE(w.Claim(b.key));
    w.BeginAdmission(b);
    if (c.offered) w.Offer(*c.offered);
    ASSERT_EQ(w.pending().has_value(), c.waiting.has_value());
    if (c.waiting) {
      EXPECT_EQ(w.pending()->bps, c.waiting->bps) << "an offer goes to the request";
    }
    if (c.close) w.Close();

    const AutoQualityWorker::AdmissionEnd end = w.EndAdmission(c.invalidated);
    EXPECT_EQ(end.scheduled, c.want_scheduled);
    EXPECT_EQ(end.invalidated, c.invalidated || c.close);
    EXPECT_EQ(end.displaced, c.want_a_displaced ? std::optional<AutoRequest>(a) : std::nullopt);
    if (!c.close) {
      EXPECT_EQ(w.Claim(b.key), !c.want_scheduled) << "b's claim";
      if (c.waiting_for_a) {
        EXPECT_EQ(w.Claim(a.key), c.want_a_displaced) << "a's claim";
      }
    }

    clock_.Advance(10s);
    Drain();
    std::vector<AutoTarget> want;
    if (c.want_applied) {
      want.push_back(*c.want_applied);
      if (c.want_scheduled) {
        want.back().request = b;
      } else if (c.waiting_for_a) {
        want.back().request = a;
      }
    }
    EXPECT_EQ(executed_, want);
  }
}

TEST_F(AutoWorkerTest, AWaitingRequestRidesOnNewerOffersUntilDropped) {
  last_rebuild_ = clock_.Monotonic();
  const AutoRequest a{{"E", "a", "full_auto"}, "automatic mode enabled"};
  ASSERT_TRUE(worker_.Claim(a.key));
  EXPECT_FALSE(worker_.Claim(a.key)) << "a copy while it waits";
  EXPECT_FALSE(worker_.Claim({"E", "a", "auto_settings"})) << "the mode is not part of the key";
  EXPECT_TRUE(worker_.Claim({"F", "a", "full_auto"})) << "another epoch, another request";
  worker_.BeginAdmission(a);
  worker_.Offer(T(700));
  ASSERT_TRUE(worker_.EndAdmission(false).scheduled);
  // The loop's next offer moves the values; the request stays attached.
  worker_.Offer(T(500, true));
  AutoTarget want = T(500, true);
  want.request = a;
  EXPECT_EQ(worker_.pending(), want);

  EXPECT_EQ(worker_.DropPending(), a);
  EXPECT_TRUE(worker_.Claim(a.key)) << "dropping released the claim";
  EXPECT_EQ(worker_.DropPending(), std::nullopt);
  clock_.Advance(20s);
  Drain();
  EXPECT_TRUE(executed_.empty());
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
