#include "webrtc/quality/auto_ladder.h"

#include <gtest/gtest.h>

#include <functional>

namespace qv::webrtc {
namespace {

using namespace std::chrono_literals;

TEST(AutoValuesTest, ScalesRungsByPixelsCodecAndLimits) {
  const struct {
    const char* name;
    int rung;
    std::int64_t pixels;
    const char* codec;
    std::optional<AutoLimits> limits;
    double pinned;
    int want_fps;
    std::int64_t want_kbps;
    double want_scale;
  } kCases[] = {
      {"1080p H.264 rung 3", 3, 1920 * 1080, "H264", {}, 0, 30, 8000, 1.0},
      {"4K capped at factor 2", 3, 3840 * 2160, "H264", {}, 0, 30, 16000, 1.0},
      {"HEVC 1080p rung 3", 3, 1920 * 1080, "H265", {}, 0, 30, 6400, 1.0},
      {"unknown pixels count as 1080p", 2, 0, "H264", {}, 0, 20, 4000, 1.0},
      {"small screen halves rung 2", 2, 640 * 480, "H264", {}, 0, 20, 2000, 1.0},
      {"rung 0 ignores pixels", 0, 3840 * 2160, "H264", {}, 0, 10, 800, 0.75},
      {"rung 1 ignores the codec", 1, 1920 * 1080, "hevc", {}, 0, 15, 1500, 1.0},
      {"VP8 rung 4 at 4K held", 4, 3840 * 2160, "VP8", {}, 0, 30, 12000, 1.0},
      {"rung 5 at 4K hits the ceiling", 5, 3840 * 2160, "H264", {}, 0, 60, 50000, 1.0},
      {"AV1 factor", 3, 1920 * 1080, "av1", {}, 0, 30, 5600, 1.0},
      {"limits raise rung 1", 1, 1920 * 1080, "H264", AutoLimits{2000, 5000, 12, 25}, 0, 15, 2000,
       1.0},
      {"limits lower rung 3", 3, 1920 * 1080, "H264", AutoLimits{2000, 5000, 12, 25}, 0, 20, 5000,
       1.0},
      {"no fps candidate fits", 3, 1920 * 1080, "H264", AutoLimits{100, 100000, 40, 50}, 0, 40,
       8000, 1.0},
      {"tie takes the smaller", 2, 1920 * 1080, "H264", AutoLimits{100, 100000, 15, 30}, 0, 20,
       4000, 1.0},
      {"fps max below min", 1, 1920 * 1080, "H264", AutoLimits{100, 100000, 30, 10}, 0, 30, 1500,
       1.0},
      {"pinned scale", 0, 0, "H264", {}, 0.5, 10, 800, 0.5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AutoSignals s;
    s.encoded_pixels = c.pixels;
    s.codec = c.codec;
    s.limits = c.limits;
    s.pinned_scale = c.pinned;
    auto v = AutoValuesFor(c.rung, s);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->fps, c.want_fps);
    EXPECT_EQ(v->kbps, c.want_kbps);
    EXPECT_DOUBLE_EQ(v->scale, c.want_scale);
    EXPECT_EQ(v->pinned, c.pinned > 0);
  }
  EXPECT_FALSE(AutoValuesFor(-1, {}).has_value());
  EXPECT_FALSE(AutoValuesFor(6, {}).has_value());
}

// Drives a ladder one step a second from t0, recording every rung change.
class LadderTest : public ::testing::Test {
 protected:
  LadderTest() { ladder_.Reset(t0_); }

  // Good network for the lower rungs; RTT 30 ms keeps fast link out.
  static AutoSignals Good() {
    AutoSignals s;
    s.gcc_bps = 100'000'000;
    s.loss_known = true;
    s.queue_age = 10ms;
    s.rtt_known = true;
    s.rtt_ms = 30;
    s.sent_known = true;
    s.sent_kbps = 50000;
    s.codec = "H264";
    s.encoded_pixels = 1920 * 1080;
    s.frame_interval = 33ms;
    return s;
  }
  static AutoSignals Lan() {
    AutoSignals s = Good();
    s.rtt_ms = 2;
    return s;
  }

  // Steps `seconds` times with `s` (adjusted by `tweak` per step); returns
  // the last decision.
  AutoDecision Run(int seconds, AutoSignals s,
                   const std::function<void(AutoSignals&)>& tweak = nullptr) {
    AutoDecision d;
    for (int i = 0; i < seconds; ++i) {
      s.now = t0_ + std::chrono::seconds(t_);
      if (tweak) tweak(s);
      if (motion_) ladder_.RecordMotion(true, *motion_);
      d = ladder_.Step(s);
      if (d.slot != slot_) changes_.push_back({t_, slot_, d.slot, d.reason});
      slot_ = d.slot;
      ++t_;
    }
    return d;
  }
  // Runs until the slot changes (at most `bound` steps); the step's time.
  int RunUntilChange(int bound, AutoSignals s) {
    const std::size_t before = changes_.size();
    for (int i = 0; i < bound && changes_.size() == before; ++i) Run(1, s);
    return changes_.size() == before ? -1 : changes_.back().at;
  }

  struct Move {
    int at, from, to;
    std::string reason;
  };
  LadderTime t0_ = LadderTime{} + 1000s;
  AutoLadder ladder_;
  int t_ = 0;
  int slot_ = 1;
  std::optional<bool> motion_;
  std::vector<Move> changes_;
};

TEST_F(LadderTest, ClimbsOneRungAtATimeAfterItsHold) {
  AutoDecision d = Run(1, Good());
  EXPECT_EQ(d.reason, "warmup");
  EXPECT_FALSE(d.changed) << "rung 1 at 1080p is the plain rung 1";
  d = Run(5, Good());  // t=5: hold starts
  EXPECT_EQ(d.slot, 1);
  EXPECT_EQ(d.next_up, t0_ + 15s);
  EXPECT_EQ(RunUntilChange(30, Good()), 15);
  EXPECT_EQ(changes_.back().to, 2);
  EXPECT_EQ(changes_.back().reason, "capacity");
  EXPECT_EQ(RunUntilChange(30, Good()), 31);  // 15 s hold on rung 2
  EXPECT_EQ(changes_.back().to, 3);
  d = Run(60, Good());
  EXPECT_EQ(d.slot, 3) << "outside fast link the climb stops at rung 3";
  EXPECT_EQ(d.kbps, 8000);
  EXPECT_EQ(d.fps, 30);
}

TEST_F(LadderTest, UnexercisedLinkDoesNotClimb) {
  AutoSignals idle = Good();
  idle.sent_kbps = 100;  // below 0.6 x 1500
  const AutoDecision d = Run(40, idle);
  EXPECT_EQ(d.slot, 1);
  EXPECT_TRUE(changes_.empty());
}

TEST_F(LadderTest, UpwardConditionsThatHoldTheRung) {
  const struct {
    const char* name;
    std::function<void(AutoSignals&)> spoil;
    const char* want_reason;
  } kCases[] = {
      {"unknown estimate", [](AutoSignals& s) { s.gcc_bps = 0; }, "capacity"},
      {"loss 1%", [](AutoSignals& s) { s.loss_pct = 1; }, "capacity"},
      {"unknown loss", [](AutoSignals& s) { s.loss_known = false; }, "capacity"},
      {"estimate too small for rung 2", [](AutoSignals& s) { s.gcc_bps = 4'000'000; }, "capacity"},
      {"shared by three streams",
       [](AutoSignals& s) {
         s.gcc_bps = 12'000'000;
         s.streams = 3;
       },
       "capacity"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ladder_.Reset(t0_);
    t_ = 0;
    slot_ = 1;
    changes_.clear();
    AutoSignals s = Good();
    c.spoil(s);
    const AutoDecision d = Run(30, s);
    EXPECT_EQ(d.slot, 1);
    EXPECT_EQ(d.reason, c.want_reason);
  }
}

TEST_F(LadderTest, StaticScreenHoldsWithReasonStatic) {
  motion_ = false;
  const AutoDecision d = Run(30, Good());
  EXPECT_EQ(d.slot, 1);
  EXPECT_EQ(d.reason, "static");
}

TEST_F(LadderTest, SevereTroubleDropsToTheBottom) {
  const struct {
    const char* name;
    std::function<void(AutoSignals&)> trouble;
    const char* want_reason;
  } kCases[] = {
      {"loss 12%", [](AutoSignals& s) { s.loss_pct = 12; }, "loss"},
      {"rtt 400 ms over the baseline", [](AutoSignals& s) { s.rtt_ms = 500; }, "rtt"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ladder_.Reset(t0_);
    t_ = 0;
    slot_ = 1;
    changes_.clear();
    Run(40, Good());
    ASSERT_EQ(slot_, 3);
    AutoSignals bad = Good();
    c.trouble(bad);
    const int start = t_;
    Run(1, bad);
    EXPECT_EQ(slot_, 3) << "needs 2 s";
    Run(2, bad);
    ASSERT_EQ(slot_, 0);
    EXPECT_EQ(changes_.back().at, start + 2);
    EXPECT_EQ(changes_.back().reason, c.want_reason);
  }
}

TEST_F(LadderTest, WarmupBlocksOrdinaryStepsButNotSevereOnes) {
  AutoSignals hot = Good();
  hot.queue_age = 300ms;  // ordinary congestion
  Run(4, hot);
  EXPECT_EQ(slot_, 1);
  ladder_.Reset(t0_);
  t_ = 0;
  AutoSignals severe = Good();
  severe.loss_pct = 15;
  AutoDecision d = Run(3, severe);
  EXPECT_EQ(d.slot, 0);
  EXPECT_EQ(d.reason, "loss");
  EXPECT_EQ(d.kbps, 800);
  EXPECT_DOUBLE_EQ(d.scale, 0.75);
  // A queue over 1 s names the queue. (Outside warm-up the ordinary queue
  // condition, 1 s over 250 ms, steps down first.)
  ladder_.Reset(t0_);
  t_ = 0;
  severe.queue_age = 1200ms;
  d = Run(3, severe);
  EXPECT_EQ(d.slot, 0);
  EXPECT_EQ(d.reason, "queue");
}

TEST_F(LadderTest, CongestionStepsOneRungDown) {
  const struct {
    const char* name;
    std::function<void(AutoSignals&)> congest;
    int want_after;  // seconds of the condition before the drop
    const char* want_reason;
  } kCases[] = {
      {"queue over 250 ms", [](AutoSignals& s) { s.queue_age = 300ms; }, 1, "queue"},
      {"pushback", [](AutoSignals& s) { s.pushback = true; }, 2, "queue"},
      {"rtt 150 ms over the baseline", [](AutoSignals& s) { s.rtt_ms = 200; }, 2, "rtt"},
      {"loss with a queue",
       [](AutoSignals& s) {
         s.loss_pct = 4;
         s.queue_age = 150ms;
       },
       4, "loss"},
      {"loss with the estimate below the rate",
       [](AutoSignals& s) {
         s.loss_pct = 4;
         s.gcc_bps = 7'000'000;
       },
       4, "loss"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ladder_.Reset(t0_);
    t_ = 0;
    slot_ = 1;
    changes_.clear();
    Run(60, Good());
    ASSERT_EQ(slot_, 3);
    AutoSignals bad = Good();
    c.congest(bad);
    const int start = t_;
    EXPECT_EQ(RunUntilChange(10, bad), start + c.want_after);
    EXPECT_EQ(changes_.back().to, 2);
    EXPECT_EQ(changes_.back().reason, c.want_reason);
    EXPECT_FALSE(ladder_.BackedOffUntil(3, t0_ + std::chrono::seconds(t_)))
        << "rung 3 was held for more than 30 s";
  }
}

TEST_F(LadderTest, RungOneDoesNotFallOnLossAgainstTheEstimateAlone) {
  Run(6, Good());
  AutoSignals s = Good();
  s.loss_pct = 4;
  s.gcc_bps = 1'000'000;  // below 0.9 x 1500 kbps
  Run(20, s);
  EXPECT_EQ(slot_, 1);
  s.queue_age = 300ms;  // a queue does take it down
  Run(2, s);
  EXPECT_EQ(slot_, 0);
}

TEST_F(LadderTest, EstimateBelowTheRateStepsDownAfterSixSeconds) {
  Run(40, Good());
  ASSERT_EQ(slot_, 3);
  AutoSignals s = Good();
  s.gcc_bps = 5'000'000;  // below 0.7 x 8000 kbps
  const int start = t_;
  EXPECT_EQ(RunUntilChange(10, s), start + 6);
  EXPECT_EQ(changes_.back().reason, "capacity");
  s.keyframe_recent = true;  // a keyframe burst does not count
  Run(20, s);
  EXPECT_EQ(slot_, 2);
}

TEST_F(LadderTest, QuickFailureBacksOffTheRungWithDoublingHolds) {
  Run(16, Good());  // rung 2 entered at t=15
  ASSERT_EQ(slot_, 2);
  AutoSignals hot = Good();
  hot.queue_age = 300ms;
  Run(5, Good());
  EXPECT_EQ(RunUntilChange(5, hot), 22);
  const LadderTime now = t0_ + 22s;
  ASSERT_TRUE(ladder_.BackedOffUntil(2, now));
  EXPECT_EQ(*ladder_.BackedOffUntil(2, now), now + 60s);
  // Held back while backed off, with the reason saying why.
  AutoDecision d = Run(30, Good());
  EXPECT_EQ(d.slot, 1);
  EXPECT_EQ(d.reason, "backoff");
  // Climbs again after it, then a second quick failure doubles the hold.
  const int up = RunUntilChange(60, Good());
  ASSERT_GT(up, 0);
  EXPECT_GE(up, 22 + 60);
  Run(3, Good());
  const int down = RunUntilChange(5, hot);
  ASSERT_GT(down, 0);
  const LadderTime at = t0_ + std::chrono::seconds(down);
  EXPECT_EQ(*ladder_.BackedOffUntil(2, at), at + 120s);
}

TEST_F(LadderTest, SevenChangesWithinTwoMinutesFreezeTheLadder) {
  AutoSignals severe = Good();
  severe.loss_pct = 15;
  // One climb to rung 2, then oscillation between rungs 0 and 1 (never backed
  // off), so that the seventh change is a move up.
  RunUntilChange(20, Good());
  while (ladder_.frozen_until() == LadderTime{} && t_ < 200) {
    RunUntilChange(5, severe);
    if (ladder_.frozen_until() == LadderTime{}) RunUntilChange(20, Good());
  }
  ASSERT_EQ(changes_.size(), 6u) << "the seventh change is undone at once";
  const int frozen_at = static_cast<int>(
      std::chrono::duration_cast<std::chrono::seconds>(ladder_.frozen_until() - 120s - t0_)
          .count());
  EXPECT_LT(frozen_at, 120);
  EXPECT_EQ(slot_, 0) << "the freeze undoes the upward move";
  AutoDecision d = Run(frozen_at + 119 - t_, Good());
  EXPECT_EQ(d.slot, 0);
  EXPECT_EQ(d.reason, "backoff");
  EXPECT_EQ(changes_.size(), 6u);
  const int up = RunUntilChange(30, Good());
  EXPECT_GE(up, frozen_at + 120);
}

TEST_F(LadderTest, FastLinkReachesRungFiveAndLeavesOnLoss) {
  motion_ = true;
  AutoSignals lan = Lan();
  lan.hardware = true;
  AutoDecision d = Run(6, lan);
  EXPECT_TRUE(d.fast_link);
  EXPECT_EQ(d.slot, 4);
  EXPECT_EQ(changes_.back().reason, "lan");
  EXPECT_EQ(d.kbps, 16000);
  const int r5 = RunUntilChange(20, lan);
  EXPECT_EQ(changes_.back().to, 5);
  EXPECT_EQ(r5, changes_[0].at + 11) << "10 s of motion counted from the first step on rung 4";
  d = Run(1, lan);
  EXPECT_EQ(d.fps, 60);
  EXPECT_EQ(d.kbps, 25000);

  motion_ = false;  // a static screen for 30 s
  const int r4 = RunUntilChange(40, lan);
  EXPECT_EQ(changes_.back().to, 4);
  EXPECT_EQ(changes_.back().reason, "static");
  EXPECT_GE(r4, r5 + 30);
  EXPECT_TRUE(ladder_.fast_link());

  AutoSignals lossy = lan;
  lossy.loss_pct = 3;  // exits fast link after 5 s
  const int exit = RunUntilChange(10, lossy);
  EXPECT_EQ(changes_.back().to, 3);
  EXPECT_EQ(changes_.back().reason, "capacity");
  EXPECT_FALSE(ladder_.fast_link());
  // Locked out for 60 s: 60 clean seconds later it re-enters, not before.
  Run(55, lan);
  EXPECT_FALSE(ladder_.fast_link());
  Run(15, lan);
  EXPECT_TRUE(ladder_.fast_link());
  const int exit2 = (Run(1, lan), RunUntilChange(10, lossy));
  ASSERT_GT(exit2, exit);
  Run(100, lan);
  EXPECT_FALSE(ladder_.fast_link()) << "second lockout is 120 s";
  Run(30, lan);
  EXPECT_TRUE(ladder_.fast_link());
}

TEST_F(LadderTest, RungFiveNeedsHardwareAndAMovingScreen) {
  motion_ = true;
  AutoSignals soft = Lan();  // software encoder
  Run(40, soft);
  EXPECT_EQ(slot_, 4);
  AutoSignals vp8 = Lan();
  vp8.hardware = true;
  vp8.codec = "VP8";
  Run(40, vp8);
  EXPECT_EQ(slot_, 4);
}

TEST_F(LadderTest, CaptureCostCapsTheFrameRateAndReleasesIt) {
  AutoSignals s = Good();
  s.limits = AutoLimits{100, 100000, 30, 30};  // rung 1 at 30 fps
  s.gcc_bps = 1'000'000;                       // stay on rung 1
  AutoDecision d = Run(6, s);
  ASSERT_EQ(d.fps, 30);
  AutoSignals slow = s;
  slow.cpu_ms = 40;  // > 0.75 x 33 ms
  d = Run(5, slow);
  EXPECT_EQ(d.fps, 30);
  d = Run(1, slow);
  EXPECT_TRUE(d.changed);
  EXPECT_EQ(d.reason, "cpu");
  EXPECT_EQ(d.fps, 20);
  s.frame_interval = 50ms;
  d = Run(59, s);
  EXPECT_EQ(d.fps, 20);
  d = Run(2, s);
  EXPECT_TRUE(d.changed);
  EXPECT_EQ(d.fps, 30);
}

TEST_F(LadderTest, FirstDecisionReportsFloorAfterWarmup) {
  AutoSignals s = Good();
  s.gcc_bps = 0;
  Run(4, s);
  AutoDecision d = Run(1, s);
  EXPECT_EQ(d.reason, "warmup");
  EXPECT_FALSE(d.changed);
}

}  // namespace
}  // namespace qv::webrtc
