#include "webrtc/secureswitch/secure_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/wait_until.h"

namespace qv::webrtc::secureswitch {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The peer around one watch: a scripted lock state, fast-path variant and
// control channel, and what the watch asked of it.
class WatchFixture : public ::testing::Test {
 public:
  WatchHooks Hooks() {
    return {.locked = [this]() -> std::optional<bool> { return locked_; },
            .closed = [this] { return closed_; },
            .variant = [this] { return variant_; },
            .send_hint =
                [this](std::string_view source, std::string_view reason) {
                  if (!channel_open_) return false;
                  hints_.push_back(std::string(source) + "/" + std::string(reason));
                  return true;
                },
            .ended_fast = [this] { return ended_fast_; },
            .resume = [this] { ++resumes_; }};
  }
  // Ticks every 200 ms for `d`, from now; false once the watch ended.
  bool Run(WatchSteps& steps, std::chrono::milliseconds d) {
    for (auto t = 0ms; t < d; t += 200ms) {
      if (!steps.Tick()) return false;
      clock_.Advance(200ms);
    }
    return true;
  }

  test::LogCapture logs_;
  FakeClock clock_;
  SecureSwitch sw_{clock_};
  WatchHooks hooks_ = Hooks();
  std::optional<bool> locked_ = false;
  bool closed_ = false;
  std::string variant_ = "fast";
  bool channel_open_ = true;
  bool ended_fast_ = false;
  int resumes_ = 0;
  std::vector<std::string> hints_;
};

TEST_F(WatchFixture, OnSessionALockOfThreeHundredMillisecondsHintsServiceOnce) {
  const struct {
    std::chrono::milliseconds lock;
    int hints;
  } cases[] = {{250ms, 0}, {450ms, 1}, {3000ms, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lock.count());
    hints_.clear();
    WatchSteps steps(clock_, sw_, "session", {}, hooks_);
    locked_ = true;
    ASSERT_TRUE(Run(steps, c.lock));
    locked_ = false;
    ASSERT_TRUE(Run(steps, 400ms));
    EXPECT_EQ(static_cast<int>(hints_.size()), c.hints);
    if (c.hints > 0) {
      EXPECT_EQ(hints_[0], "service/secure_desktop");
    }
  }
  // A lock probe that does not answer counts as unlocked.
  hints_.clear();
  WatchSteps steps(clock_, sw_, "session", {}, hooks_);
  locked_ = std::nullopt;
  ASSERT_TRUE(Run(steps, 2s));
  EXPECT_TRUE(hints_.empty());
  EXPECT_THAT(logs_.Text(),
              HasSubstr("[SECSWITCH] secure desktop on «Приложение» (fast): hint service"));
}

TEST_F(WatchFixture, TheWatchEnds) {
  const struct {
    std::string name;
    std::string kind;
    std::string variant;
    bool away;
    bool closed;
  } cases[] = {
      {"session without a variant", "session", "", false, false},
      {"console", "console", "fast", false, false},
      {"service while not away", "service", "fast", false, false},
      {"closed peer", "session", "fast", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    variant_ = c.variant;
    closed_ = c.closed;
    WatchSteps steps(clock_, sw_, c.kind, {}, hooks_);
    EXPECT_FALSE(steps.Tick());
  }
}

TEST_F(WatchFixture, AHintWithoutAChannelIsSentOnceTheChannelOpens) {
  WatchSteps steps(clock_, sw_, "session", {}, hooks_);
  channel_open_ = false;
  locked_ = true;
  ASSERT_TRUE(Run(steps, 1s));
  EXPECT_TRUE(hints_.empty());
  EXPECT_FALSE(sw_.HintOutstanding()) << "an unsent hint is dropped";
  channel_open_ = true;
  ASSERT_TRUE(Run(steps, 1s));
  EXPECT_THAT(hints_, ElementsAre("service/secure_desktop"));
  EXPECT_TRUE(sw_.HintOutstanding());
}

TEST_F(WatchFixture, OnServiceTheUserDesktopHintRepeatsEveryTenSeconds) {
  // Away on "service" after an accepted automatic switch.
  sw_.NoteHint("service", "normal");
  ASSERT_TRUE(sw_.ClassifySelect("service"));
  sw_.Settle("service", true, true);
  ASSERT_TRUE(sw_.IsAway());

  WatchSteps steps(clock_, sw_, "service", {}, hooks_);
  locked_ = true;
  ASSERT_TRUE(Run(steps, 2s));
  EXPECT_TRUE(hints_.empty());
  locked_ = false;
  ASSERT_TRUE(Run(steps, 800ms));
  EXPECT_TRUE(hints_.empty()) << "under a second unlocked";
  ASSERT_TRUE(Run(steps, 400ms));
  EXPECT_THAT(hints_, ElementsAre("session/user_desktop"));
  // Unanswered: again after ten seconds, not before.
  ASSERT_TRUE(Run(steps, 9800ms));
  EXPECT_EQ(hints_.size(), 1u);
  ASSERT_TRUE(Run(steps, 600ms));
  EXPECT_EQ(hints_.size(), 2u);
  EXPECT_THAT(logs_.Text(), HasSubstr("[SECSWITCH] user desktop back: hint session"));
}

TEST_F(WatchFixture, TheGpuPathResumesOncePerUnlockedStretch) {
  ended_fast_ = true;
  WatchSteps steps(clock_, sw_, "session", {}, hooks_);
  ASSERT_TRUE(Run(steps, 800ms));
  EXPECT_EQ(resumes_, 0) << "under a second unlocked";
  ASSERT_TRUE(Run(steps, 3s));
  EXPECT_EQ(resumes_, 1);
  locked_ = true;
  ASSERT_TRUE(Run(steps, 400ms));
  locked_ = false;
  ASSERT_TRUE(Run(steps, 2s));
  EXPECT_EQ(resumes_, 2);
  ended_fast_ = false;
  locked_ = true;
  ASSERT_TRUE(Run(steps, 400ms));
  locked_ = false;
  ASSERT_TRUE(Run(steps, 2s));
  EXPECT_EQ(resumes_, 2) << "nothing to resume";
}

TEST_F(WatchFixture, OneTaskPerPeerThatEndsAndCanStartAgain) {
  std::atomic<int> ticks{0};
  WatchHooks hooks = Hooks();
  hooks.closed = [&] {
    ++ticks;
    return false;
  };
  SecureWatch watch(clock_, sw_, hooks);
  ASSERT_TRUE(watch.Start("session"));
  EXPECT_FALSE(watch.Start("session")) << "one task at a time";
  ASSERT_TRUE(test::WaitUntil([&] { return ticks.load() >= 1; }));
  watch.Stop();
  EXPECT_FALSE(watch.Watching());
  // A watch that ends on its own frees the slot.
  variant_ = "";
  ASSERT_TRUE(watch.Start("session"));
  ASSERT_TRUE(test::WaitUntil([&] { return !watch.Watching(); }));
  EXPECT_TRUE(watch.Start("console"));
  ASSERT_TRUE(test::WaitUntil([&] { return !watch.Watching(); }));
}

}  // namespace
}  // namespace qv::webrtc::secureswitch
