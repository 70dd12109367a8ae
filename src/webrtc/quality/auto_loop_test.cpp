#include "webrtc/quality/auto_loop.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "webrtc/quality/quality_test_rig.h"

namespace qv::webrtc {
namespace {

using namespace std::chrono_literals;

TEST(AutoLoopMathTest, PercentileAndMedian) {
  using ns = std::chrono::nanoseconds;
  struct PCase {
    std::vector<ns> values;
    double p;
    ns want;
  };
  const std::vector<PCase> pcases = {
      {{}, 0.95, 0ns},
      {{5ns}, 0.95, 5ns},
      {{8ns, 1ns, 7ns, 2ns, 6ns, 3ns, 5ns, 4ns}, 0.95, 8ns},  // the largest of 8
      {{4ns, 1ns, 3ns, 2ns}, 0.5, 2ns},
      {{1ns, 2ns, 3ns, 4ns, 5ns, 6ns, 7ns, 8ns, 9ns, 10ns}, 0.5, 5ns},
      {{1ns, 2ns, 3ns}, 0.0, 1ns},  // at least the first
  };
  for (const auto& c : pcases) EXPECT_EQ(AutoPercentile(c.values, c.p), c.want);

  struct MCase {
    std::vector<double> values;
    double want;
  };
  const std::vector<MCase> mcases = {
      {{}, 0}, {{7}, 7}, {{30, 10, 20}, 20}, {{40, 10, 30, 20}, 30}};  // upper middle
  for (const auto& c : mcases) EXPECT_EQ(AutoMedian(c.values), c.want);
}

TEST(AutoLoopMathTest, LimitsOnlyInAutoSettings) {
  QualityAdapterConfig c;
  c.mode = kQualityModeAutoSettings;
  c.bitrate = {"range", 0, 500, 3000};
  c.fps = {"fixed", 20, 5, 60};
  auto l = AutoLimitsOf(c);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->bitrate_min_kbps, 500);
  EXPECT_EQ(l->bitrate_max_kbps, 3000);
  EXPECT_EQ(l->fps_min, 20);
  EXPECT_EQ(l->fps_max, 20);
  for (const char* mode : {kQualityModeFullAuto, kQualityModeManual}) {
    c.mode = mode;
    EXPECT_FALSE(AutoLimitsOf(c).has_value()) << mode;
  }
}

// A controller in front of the fake media, its worker on the deciding
// thread, and signal sources a case can spoil.
struct AutoLoopRig : quality_test::QualityRig {
  void FullAuto() {
    HandleQualityRequest(
        arbiter_, controller_,
        json::Value::parse(
            R"({"type":"quality_request","connection_epoch":"E","request_id":"1","mode":"full_auto"})"));
    ASSERT_EQ(adapter_.GetConfig().mode, kQualityModeFullAuto);
  }
  // Healthy signals; a case spoils one of them.
  AutoLoopSources Sources() {
    return {.queue_age = [this] { return queue_age_(); },
            .rtt_ms = [this] { return rtt_(); },
            .estimate_bps = [] { return 20'000'000; },
            .sent_kbps = [] { return 1500.0; },
            .twcc_loss_pct = [this] { return loss_(); },
            .capture_motion = {},
            .pushback_active = {},
            .cpu_ms = [] { return 5.0; },
            .encoder =
                [] {
                  return AutoEncoderFacts{"H264", false, 1920, 1080, 0};
                },
            .last_keyframe_write_ms = {},
            .keyframe_storm = {},
            .limits = {},
            .decided = [this](const std::optional<AutoDecision>& d) { decisions_.push_back(d); },
            .padding_wanted = [this](bool wanted) { padding_.push_back(wanted); }};
  }

  // `seconds` of the loop's ticks on the fake clock.
  void Run(AutoQualityLoop& loop, int seconds) {
    for (int i = 0; i < 4 * seconds; ++i) {
      clock_.Advance(kAutoLoopTick);
      loop.Tick();
    }
  }
  // The encoder fills the rate it is given, so every rung is exercised.
  std::function<double()> SentFillsTheRate() {
    return [this] { return static_cast<double>(controller_.quality().bitrate) / 1000; };
  }

  std::function<std::chrono::nanoseconds()> queue_age_ = [] { return 5ms; };
  std::function<std::optional<double>()> rtt_ = [] { return 20.0; };
  std::function<std::optional<double>()> loss_ = [] { return 0.0; };
  std::vector<std::optional<AutoDecision>> decisions_;
  std::vector<bool> padding_;  // each decision's wish
};

TEST(AutoLoopTest, DecidesEveryFourthTickAndStandsBackInManualMode) {
  AutoLoopRig r;
  auto& decisions_ = r.decisions_;
  AutoQualityLoop loop(r.clock_, r.controller_, r.Sources());
  for (int i = 0; i < 12; ++i) {
    const bool decision_tick = i % 4 == 3;
    loop.Tick();
    EXPECT_EQ(decisions_.size(), static_cast<std::size_t>((i + 1) / 4)) << "tick " << i;
    if (decision_tick) {
      EXPECT_FALSE(decisions_.back().has_value()) << "manual mode";
    }
  }
  r.FullAuto();
  for (int i = 0; i < 4; ++i) loop.Tick();
  ASSERT_TRUE(decisions_.back().has_value());
  EXPECT_EQ(decisions_.back()->slot, 1);
  EXPECT_TRUE(r.controller_.auto_active());
  // Back to a manual quality: the loop stands back again.
  HandleQualityRequest(
      r.arbiter_, r.controller_,
      json::Value::parse(
          R"({"type":"quality_request","connection_epoch":"E","request_id":"2","mode":"manual","bitrate":4000})"));
  for (int i = 0; i < 4; ++i) loop.Tick();
  EXPECT_FALSE(decisions_.back().has_value());
  // Padding is wanted only while the automatic quality may step up on it:
  // not in the three manual decisions, then in the automatic one, then not.
  EXPECT_EQ(r.padding_, (std::vector<bool>{false, false, false, true, false}));
}

// Each signal the loop gathers can drive the ladder to the bottom on its
// own: an old pacer queue (even one old sample in eight), a round-trip time
// far above its baseline, transport-wide loss.
TEST(AutoLoopTest, EachSignalReachesTheLadder) {
  struct Case {
    const char* name;
    std::function<void(AutoLoopRig&)> spoil;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"nothing wrong", [](AutoLoopRig&) {}, nullptr},
      {"queue",
       [](AutoLoopRig& t) {
         t.queue_age_ = [n = 0]() mutable { return ++n % 4 == 0 ? 1200ms : 5ms; };
       },
       "queue"},
      {"rtt",
       [](AutoLoopRig& t) {
         t.rtt_ = [n = 0]() mutable -> std::optional<double> { return ++n <= 1 ? 20.0 : 700.0; };
       },
       "rtt"},
      {"loss", [](AutoLoopRig& t) { t.loss_ = [] { return 15.0; }; }, "loss"},
      {"no signals at all",
       [](AutoLoopRig& t) {
         t.rtt_ = [] { return std::nullopt; };
         t.loss_ = [] { return std::nullopt; };
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AutoLoopRig t;
    c.spoil(t);
    t.FullAuto();
    AutoQualityLoop loop(t.clock_, t.controller_, t.Sources());
    t.Run(loop, 8);
    ASSERT_EQ(t.decisions_.size(), 8u);
    ASSERT_TRUE(t.decisions_.back().has_value());
    if (c.reason == nullptr) {
      EXPECT_EQ(t.decisions_.back()->slot, 1);
      EXPECT_EQ(t.controller_.quality(), (QualitySettings{1500000, 15, 1.0}));
      continue;
    }
    EXPECT_EQ(t.decisions_.back()->slot, 0);
    // The step down names its cause (the decisions after it hold).
    const auto drop = std::find_if(t.decisions_.begin(), t.decisions_.end(),
                                   [](const auto& d) { return d && d->changed; });
    ASSERT_NE(drop, t.decisions_.end());
    EXPECT_EQ((*drop)->slot, 0);
    EXPECT_EQ((*drop)->reason, c.reason);
    // The worker applied rung 0: its bitrate reaches the encoder and pacer.
    EXPECT_EQ(t.controller_.quality().bitrate, 800000);
    EXPECT_EQ(t.controller_.quality().fps, 10);
    EXPECT_EQ(t.media_.pacer_target, 800000);
  }
}

// The shaped link from the loop's side: on a falling estimate the ladder
// steps down to rung 1 (which the estimate alone never leaves); as the
// estimate rises again it climbs back to each rung the estimate affords
// (1.25 times the rung's rate) and not before, and the worker brings every
// rung it reaches to the encoder.
TEST(AutoLoopTest, ClimbsBackAsTheEstimateRises) {
  AutoLoopRig t;
  std::int64_t estimate = 20'000'000;
  AutoLoopSources src = t.Sources();
  src.estimate_bps = [&] { return estimate; };
  src.sent_kbps = t.SentFillsTheRate();
  t.FullAuto();
  AutoQualityLoop loop(t.clock_, t.controller_, std::move(src));
  auto run = [&](int seconds) { t.Run(loop, seconds); };
  run(60);
  ASSERT_TRUE(t.decisions_.back().has_value());
  ASSERT_EQ(t.decisions_.back()->slot, 3) << "a clean 20 Mb/s link climbs to rung 3";

  const struct {
    std::int64_t estimate_bps;
    int want_rung;
  } kSteps[] = {
      {1'000'000, 1},  {1'800'000, 1},  {4'900'000, 1},  // rung 2 needs 5 Mb/s
      {5'000'000, 2},  {9'900'000, 2},                   // rung 3 needs 10 Mb/s
      {10'000'000, 3}, {20'000'000, 3},  // the top of the ladder outside a fast link
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.estimate_bps);
    estimate = step.estimate_bps;
    run(90);
    const std::optional<AutoDecision>& d = t.decisions_.back();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->slot, step.want_rung);
    // The worker applied the rung: the encoder runs at its values.
    EXPECT_EQ(t.controller_.quality(), (QualitySettings{d->kbps * 1000, d->fps, d->scale}));
    EXPECT_EQ(t.media_.pacer_target, d->kbps * 1000);
  }
}

// After a loss spell drops the ladder to the bottom rung and the link
// recovers, the screen's motion decides the climb. The bottom rung encodes
// at 0.75 of the screen, where captures carry no revision: its frames say
// nothing of motion, so the ladder must not read them as a still screen.
TEST(AutoLoopTest, MotionComesFromRevisionedCapturesOnly) {
  enum class Screen { kMoving, kStill, kMovingScaledAtTheBottom };
  struct Case {
    const char* name;
    Screen screen;
    bool climbs;
    const char* reason;  // of the last decision when it stays
  };
  const std::vector<Case> cases = {
      {"moving screen", Screen::kMoving, true, nullptr},
      {"still screen", Screen::kStill, false, "static"},
      {"moving screen, captured scaled on the bottom rung", Screen::kMovingScaledAtTheBottom, true,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AutoLoopRig t;
    bool lossy = true;
    t.loss_ = [&]() -> std::optional<double> { return lossy ? 15.0 : 0.0; };
    AutoLoopSources src = t.Sources();
    src.sent_kbps = t.SentFillsTheRate();
    AutoCaptureMotion capture;
    src.capture_motion = [&] {
      // As the primary stream counts them: every capture of an unscaled
      // stream, with a new revision when the screen moved.
      const bool revisioned =
          c.screen != Screen::kMovingScaledAtTheBottom || t.controller_.quality().scale >= 1;
      if (revisioned) {
        ++capture.captures;
        if (c.screen != Screen::kStill || capture.revision == 0) ++capture.revision;
      }
      return capture;
    };
    t.FullAuto();
    AutoQualityLoop loop(t.clock_, t.controller_, std::move(src));
    t.Run(loop, 4);
    ASSERT_TRUE(t.decisions_.back().has_value());
    ASSERT_EQ(t.decisions_.back()->slot, 0) << "the loss drops the ladder to the bottom";
    ASSERT_EQ(t.controller_.quality().scale, 0.75);
    lossy = false;
    t.Run(loop, 30);
    const std::optional<AutoDecision>& d = t.decisions_.back();
    ASSERT_TRUE(d.has_value());
    if (c.climbs) {
      EXPECT_GE(d->slot, 1);
      EXPECT_EQ(t.controller_.quality().scale, 1.0);
    } else {
      EXPECT_EQ(d->slot, 0);
      EXPECT_EQ(d->reason, c.reason);
    }
  }
}

TEST(AutoLoopTest, RunsOnTheClockUntilStopped) {
  AutoLoopRig r;
  auto& clock_ = r.clock_;
  std::mutex mu;
  std::condition_variable cv;
  int decided = 0;
  AutoLoopSources src = r.Sources();
  src.decided = [&](const std::optional<AutoDecision>&) {
    std::lock_guard lock(mu);
    ++decided;
    cv.notify_all();
  };
  AutoQualityLoop loop(clock_, r.controller_, std::move(src));
  loop.Start();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(clock_.AwaitPendingTimers(1, 10s));
    std::lock_guard lock(mu);
    EXPECT_EQ(decided, 0) << "the first decision comes after a second";
    clock_.Advance(kAutoLoopTick);
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return decided == 1; }));
  }
  loop.Stop();
  loop.Stop();
  clock_.Advance(10s);
  std::lock_guard lock(mu);
  EXPECT_EQ(decided, 1);
}

}  // namespace
}  // namespace qv::webrtc
