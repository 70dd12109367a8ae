#include "webrtc/quality/pushback.h"

#include <gtest/gtest.h>

#include "core/fake_clock.h"
#include "testing/log_capture.h"

namespace qv::webrtc {
namespace {

using namespace std::chrono_literals;

TEST(PushbackSwitchTest, OffInAnyCaseWithSpacesDisables) {
  const struct {
    const char* value;
    bool want;
  } kCases[] = {
      {nullptr, false}, {"", false},     {"off", true}, {" OFF ", true}, {"Off\n", true},
      {"on", false},    {"offf", false}, {"0", false},  {"o ff", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(PushbackDisabledFromValue(c.value), c.want);
  }
}

class PushbackTest : public ::testing::Test {
 protected:
  PushbackGate gate_{clock_, [this] { return age_; }, false};
  FakeClock clock_;
  std::chrono::nanoseconds age_{0};
};

TEST_F(PushbackTest, SkipsWhileTheQueueIsOldWithHysteresis) {
  test::LogCapture log;
  PushbackState s(&gate_);
  const struct {
    std::chrono::milliseconds age;
    bool want_skip;
  } kFrames[] = {
      {150ms, false}, {200ms, false},                 // enters only above 200 ms
      {250ms, true},  {150ms, true},  {100ms, true},  // leaves only below 100 ms
      {99ms, false},  {150ms, false},
  };
  int i = 0;
  for (const auto& f : kFrames) {
    SCOPED_TRACE(i++);
    age_ = f.age;
    EXPECT_EQ(s.ShouldSkip(), f.want_skip);
    clock_.Advance(33ms);
  }
  EXPECT_EQ(s.skipped(), 3);
  EXPECT_EQ(gate_.stats().total_skipped, 3);
  EXPECT_FALSE(gate_.stats().any_skipping);
  EXPECT_TRUE(log.Has("[PUSHBACK] on queue_age_ms=250"));
  EXPECT_FALSE(log.Has("[PUSHBACK] off")) << "within 2 s of the last line";
}

TEST_F(PushbackTest, OneFramePassesEveryTwoSecondsUnderAConstantOldQueue) {
  PushbackState s(&gate_);
  age_ = 300ms;
  std::vector<int> passed;
  for (int ms = 0; ms <= 6000; ms += 100) {
    if (!s.ShouldSkip()) passed.push_back(ms);
    clock_.Advance(100ms);
  }
  EXPECT_EQ(passed, (std::vector<int>{2000, 4100}));
  EXPECT_EQ(gate_.active_count(), 1);
  s.Release();
  EXPECT_EQ(gate_.active_count(), 0);
  EXPECT_FALSE(gate_.stats().any_skipping);
}

TEST_F(PushbackTest, LogsAreThrottledAcrossStreams) {
  test::LogCapture log;
  PushbackState a(&gate_), b(&gate_);
  age_ = 300ms;
  EXPECT_TRUE(a.ShouldSkip());
  EXPECT_TRUE(b.ShouldSkip());
  EXPECT_EQ(gate_.active_count(), 2);
  EXPECT_EQ(log.Count("[PUSHBACK] on"), 1);
  clock_.Advance(2s);
  age_ = 50ms;
  EXPECT_FALSE(a.ShouldSkip());
  EXPECT_TRUE(log.Has("[PUSHBACK] off skipped=1"));
}

TEST_F(PushbackTest, DisabledOrAbsentGateNeverSkips) {
  PushbackGate off(
      clock_, [] { return 5s; }, true);
  PushbackState a(&off), none(nullptr);
  EXPECT_FALSE(a.ShouldSkip());
  EXPECT_FALSE(none.ShouldSkip());
  EXPECT_EQ(off.stats().total_skipped, 0);
  PushbackGate no_pacer(clock_, nullptr, false);
  PushbackState c(&no_pacer);
  EXPECT_FALSE(c.ShouldSkip());
}

}  // namespace
}  // namespace qv::webrtc
