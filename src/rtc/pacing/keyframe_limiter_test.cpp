#include "rtc/pacing/keyframe_limiter.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/fake_clock.h"

namespace qv::rtc::pacing {
namespace {

using namespace std::chrono_literals;

class KeyframeLimiterTest : public ::testing::Test {
 protected:
  struct Issued {
    KeyframeEncoder encoder;
    bool primary;
    std::chrono::milliseconds at;
  };

  explicit KeyframeLimiterTest(bool legacy = false)
      : limiter_({.clock = &clock_,
                  .legacy = [legacy] { return legacy; },
                  .log = [this](std::string_view l) { lines_.emplace_back(l); }}) {}

  KeyframeLimiter::Outcome Ask(KeyframeEncoder e = 1, bool primary = true) {
    return limiter_.Request(e, primary, [this](KeyframeEncoder enc, bool p) {
      issued_.push_back({enc, p, Since()});
      return true;
    });
  }
  std::chrono::milliseconds Since() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Monotonic() - start_);
  }
  // Advances to `at` after the start, firing deferred serves on the way.
  void At(std::chrono::milliseconds at) { clock_.Advance(at - Since()); }
  int Count(std::string_view needle) const {
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }

  FakeClock clock_;
  const Clock::MonoTime start_ = clock_.Monotonic();
  std::vector<Issued> issued_;
  std::vector<std::string> lines_;
  KeyframeLimiter limiter_;
};

TEST_F(KeyframeLimiterTest, SecondRequestWithinTheWindowIsServedHalfASecondAfterTheFirst) {
  auto first = Ask();
  EXPECT_TRUE(first.issued);
  EXPECT_FALSE(first.coalesced);
  At(100ms);
  auto second = Ask();
  EXPECT_TRUE(second.coalesced);
  EXPECT_FALSE(second.issued);
  At(2s);
  ASSERT_EQ(issued_.size(), 2u);
  EXPECT_EQ(issued_[1].at, 500ms);
  const auto c = limiter_.Snapshot();
  EXPECT_EQ(c.requested, 2);
  EXPECT_EQ(c.immediate, 1);
  EXPECT_EQ(c.coalesced, 1);
  EXPECT_EQ(c.served, 1);
}

TEST_F(KeyframeLimiterTest, FourRequestsStartAStormThatStretchesTheWaitToTwoSeconds) {
  for (auto at : {0ms, 100ms, 200ms, 300ms}) {
    At(at);
    Ask();
  }
  EXPECT_TRUE(limiter_.StormActive(1));
  EXPECT_EQ(Count("[KEYFRAME] request window=2000ms (storm)"), 1);
  At(5s);
  ASSERT_EQ(issued_.size(), 2u);
  EXPECT_EQ(issued_[1].at, 2000ms);
}

TEST_F(KeyframeLimiterTest, RequestsEveryThreeSecondsStormYetAreServedAtOnce) {
  for (int i = 0; i < 6; ++i) {
    At(std::chrono::milliseconds(3000 * i));
    EXPECT_TRUE(Ask().issued) << i;
  }
  EXPECT_TRUE(limiter_.StormActive(1));
  // Ten quiet seconds: the storm reads over, and the next request starts anew.
  At(15s + 10s);
  EXPECT_FALSE(limiter_.StormActive(1));
  Ask();
  EXPECT_FALSE(limiter_.StormActive(1));
}

TEST_F(KeyframeLimiterTest, CoalescedRequestsServeOneKeyframeWithThePrimaryFlag) {
  Ask(1, false);
  At(100ms);
  Ask(1, true);
  At(200ms);
  Ask(1, false);
  At(1s);
  ASSERT_EQ(issued_.size(), 2u);
  EXPECT_TRUE(issued_[1].primary);
}

TEST_F(KeyframeLimiterTest, RetiredEncodersAndAReleasedLimiterRejectEverything) {
  Ask(1);
  At(100ms);
  Ask(1);  // pending
  limiter_.Retire(1);
  At(1s);
  EXPECT_EQ(issued_.size(), 1u) << "the deferred serve is cancelled";
  EXPECT_FALSE(Ask(1).issued);
  EXPECT_TRUE(Ask(2).issued);
  limiter_.Release();
  EXPECT_FALSE(Ask(3).issued);
  EXPECT_EQ(limiter_.Snapshot().rejected, 2);
  EXPECT_FALSE(
      limiter_.Request(std::nullopt, true, [](KeyframeEncoder, bool) { return true; }).issued);
  EXPECT_EQ(limiter_.Snapshot().requested, 5) << "no encoder counts nothing";
}

TEST_F(KeyframeLimiterTest, SummaryAtMostEveryTenSecondsAndOnlyOnChange) {
  Ask();
  EXPECT_EQ(Count("[KEYFRAME] summary requested=1 immediate=1"), 1);
  At(100ms);
  Ask();
  EXPECT_EQ(Count("[KEYFRAME] summary"), 1);
  At(20s);
  Ask();
  EXPECT_EQ(Count("[KEYFRAME] summary requested=3 immediate=2 coalesced=1 served=1 rejected=0"), 1);
}

class LegacyKeyframeLimiterTest : public KeyframeLimiterTest {
 protected:
  LegacyKeyframeLimiterTest() : KeyframeLimiterTest(true) {}
};

TEST_F(LegacyKeyframeLimiterTest, EveryRequestIssuesAtOnce) {
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Ask().issued);
  EXPECT_EQ(issued_.size(), 5u);
  EXPECT_TRUE(limiter_.LegacyPolicy());
}

class FakeSource : public PrimaryKeyframeSource {
 public:
  std::optional<KeyframeEncoder> encoder;
  std::vector<std::pair<KeyframeEncoder, bool>> forced;
  std::optional<KeyframeEncoder> PrimaryEncoder() override { return encoder; }
  bool ForceKeyframeForRepair(KeyframeEncoder e, bool primary) override {
    forced.emplace_back(e, primary);
    return true;
  }
};

TEST_F(KeyframeLimiterTest, ViewerRequestGoesToThePrimaryEncoderThroughTheLimiter) {
  FakeSource source;
  EXPECT_FALSE(RequestPrimaryKeyframe(limiter_, source).issued);
  source.encoder = 42;
  EXPECT_TRUE(RequestPrimaryKeyframe(limiter_, source).issued);
  EXPECT_TRUE(RequestPrimaryKeyframe(limiter_, source).coalesced);
  ASSERT_EQ(source.forced.size(), 1u);
  EXPECT_EQ(source.forced[0], (std::pair<KeyframeEncoder, bool>{42, true}));
}

TEST(KeyframeCadenceMonitorTest, ReportsRepeatedShortIntervalsNobodyAskedFor) {
  FakeClock clock;
  KeyframeCadenceMonitor m(60);
  EXPECT_FALSE(m.ObserveKeyframe(0, 0, clock.Monotonic()).report);  // primes
  auto o = m.ObserveKeyframe(20, 0, clock.Monotonic());
  EXPECT_EQ(o.interval_frames, 20);
  EXPECT_EQ(o.consecutive, 1);
  EXPECT_FALSE(o.report);
  o = m.ObserveKeyframe(40, 0, clock.Monotonic());
  EXPECT_TRUE(o.report);
  EXPECT_EQ(o.consecutive, 2);
  EXPECT_FALSE(m.ObserveKeyframe(60, 0, clock.Monotonic()).report) << "once per minute";
  EXPECT_EQ(m.ObserveKeyframe(80, 1, clock.Monotonic()).consecutive, 0) << "a request explains it";
  KeyframeCadenceMonitor unknown(0);
  unknown.ObserveKeyframe(0, 0, clock.Monotonic());
  for (int i = 1; i < 5; ++i) EXPECT_FALSE(unknown.ObserveKeyframe(i, 0, clock.Monotonic()).report);
}

}  // namespace
}  // namespace qv::rtc::pacing
