#include "webrtc/quality/congestion_cap.h"

#include <gtest/gtest.h>

namespace qv::webrtc {
namespace {

using namespace std::chrono_literals;

// One step of a scenario: the second it runs at, its inputs, and what the
// cap must answer.
struct CapStep {
  int at;
  std::int64_t manual_bps;
  bool congested;
  std::int64_t sent_bps;
  double window_loss;  // < 0: window unknown
  bool storm;
  std::int64_t want_cap;
  bool want_changed;
  const char* want_reason;  // checked when changed
};

void RunScenario(const char* name, const std::vector<CapStep>& steps) {
  SCOPED_TRACE(name);
  const LadderTime t0 = LadderTime{} + 100s;
  ManualCongestionCap cap;
  for (const CapStep& s : steps) {
    SCOPED_TRACE(testing::Message() << "t=" << s.at);
    CapStepInput in;
    in.now = t0 + std::chrono::seconds(s.at);
    in.manual_bps = s.manual_bps;
    in.congested = s.congested;
    in.sent_bps = s.sent_bps;
    in.window_known = s.window_loss >= 0;
    in.window_loss = std::max(s.window_loss, 0.0);
    in.aggregate_loss = in.window_loss;
    in.keyframe_storm = s.storm;
    const CapResult r = cap.Step(in);
    EXPECT_EQ(r.cap_bps, s.want_cap);
    EXPECT_EQ(r.changed, s.want_changed);
    if (s.want_changed) {
      EXPECT_EQ(r.reason, s.want_reason);
    }
  }
}

constexpr std::int64_t M8 = 8'000'000;

TEST(ManualCongestionCapTest, StepsDownUnderCongestionAndRaisesBack) {
  RunScenario("8 Mb/s manual, 20% loss",
              {
                  {0, M8, true, 7'000'000, 20, false, 4'760'000, true,
                   "congestion sent_kbps=7000 loss=20.0% delivered_kbps=5600"},
                  // 2 s between cuts.
                  {1, M8, true, 4'700'000, 20, false, 4'760'000, false, ""},
                  // Clean from t=2: the first raise after 5 s, by 1.15.
                  {2, M8, false, 4'700'000, 0, false, 4'760'000, false, ""},
                  {6, M8, false, 4'700'000, 0, false, 4'760'000, false, ""},
                  {7, M8, false, 4'700'000, 0, false, 5'474'000, true, "raise x1.15 hold=5s"},
                  // Now within 10% of the 5.6 Mb/s ceiling: 1.05 every 20 s.
                  {8, M8, false, 5'400'000, 0, false, 5'474'000, false, ""},
                  {26, M8, false, 5'400'000, 0, false, 5'474'000, false, ""},
                  {27, M8, false, 5'400'000, 0, false, 5'747'700, true, "raise x1.05 hold=20s"},
                  // The ceiling expires 120 s after it was seen: 1.15 every 5 s.
                  {121, M8, false, 5'700'000, 0, false, 6'609'854, true, "raise x1.15 hold=5s"},
                  {126, M8, false, 6'600'000, 0, false, 7'601'332, true, "raise x1.15 hold=5s"},
                  {131, M8, false, 7'600'000, 0, false, 0, true, "restored to manual value"},
                  {132, M8, false, 8'000'000, 0, false, 0, false, ""},
              });
}

TEST(ManualCongestionCapTest, CutSoonAfterARaiseDoublesTheHolds) {
  RunScenario("back-off",
              {
                  {0, M8, true, 7'000'000, 20, false, 4'760'000, true,
                   "congestion sent_kbps=7000 loss=20.0% delivered_kbps=5600"},
                  {1, M8, false, 5'000'000, 0, false, 4'760'000, false, ""},
                  {6, M8, false, 5'000'000, 0, false, 5'474'000, true, "raise x1.15 hold=5s"},
                  // Cut 1 s after the raise.
                  {7, M8, true, 5'400'000, 20, false, 3'672'000, true,
                   "congestion sent_kbps=5400 loss=20.0% delivered_kbps=4320"},
                  // Holds are now 10 s.
                  {8, M8, false, 3'600'000, 0, false, 3'672'000, false, ""},
                  {17, M8, false, 3'600'000, 0, false, 3'672'000, false, ""},
                  {18, M8, false, 3'600'000, 0, false, 4'222'800, true, "raise x1.15 hold=10s"},
              });
}

TEST(ManualCongestionCapTest, KeyframeStormCutsDeeperOncePerEpisode) {
  RunScenario("storm",
              {
                  {0, M8, true, 8'000'000, 25, true, 3'570'000, true,
                   "congestion sent_kbps=8000 loss=25.0% delivered_kbps=6000 keyframe_storm"},
                  {1, M8, true, 3'500'000, 25, true, 3'570'000, false, ""},
                  {3, M8, true, 3'500'000, 25, true, 2'231'250, true,
                   "congestion sent_kbps=3500 loss=25.0% delivered_kbps=2625"},
              });
}

TEST(ManualCongestionCapTest, EdgesOfTheCut) {
  RunScenario("never below 500 kb/s",
              {{0, 1'000'000, true, 1'000'000, 80, false, 500'000, true,
                "congestion sent_kbps=1000 loss=80.0% delivered_kbps=199"}});
  RunScenario("an idle link is not blamed", {{0, M8, true, 3'000'000, 50, false, 0, false, ""}});
  RunScenario("a cut under 8% is not made",
              {
                  {0, M8, true, 7'000'000, 20, false, 4'760'000, true,
                   "congestion sent_kbps=7000 loss=20.0% delivered_kbps=5600"},
                  {1, M8, true, 5'600'000, 0, false, 4'760'000, false, ""},
                  // delivered 5.5 M: candidate above 0.92 x cap.
                  {4, M8, true, 5'600'000, 1, false, 4'760'000, false, ""},
              });
  RunScenario("loss that has not fallen enough does not cut again",
              {
                  {0, M8, true, 7'000'000, 20, false, 4'760'000, true,
                   "congestion sent_kbps=7000 loss=20.0% delivered_kbps=5600"},
                  {1, M8, true, 4'800'000, 19, false, 4'760'000, false, ""},
                  {3, M8, true, 4'800'000, 19, false, 4'760'000, false, ""},
              });
  RunScenario("the manual value gone releases the cap",
              {
                  {0, M8, true, 7'000'000, 20, false, 4'760'000, true,
                   "congestion sent_kbps=7000 loss=20.0% delivered_kbps=5600"},
                  {1, 0, false, 4'000'000, 0, false, 0, true, "no manual profile"},
              });
  RunScenario("a manual value at or below the cap releases it",
              {
                  {0, M8, true, 7'000'000, 20, false, 4'760'000, true,
                   "congestion sent_kbps=7000 loss=20.0% delivered_kbps=5600"},
                  {1, 4'000'000, false, 4'000'000, 0, false, 0, true, "manual value reached"},
              });
}

TEST(ManualCongestionCapTest, ResidualLossCutsAgainAfterThreeSteps) {
  RunScenario("residual", {
                              {0, M8, true, 7'000'000, 20, false, 4'760'000, true,
                               "congestion sent_kbps=7000 loss=20.0% delivered_kbps=5600"},
                              {1, M8, false, 4'700'000, 5, false, 4'760'000, false, ""},
                              {2, M8, false, 4'700'000, 5, false, 4'760'000, false, ""},
                              {5, M8, false, 4'700'000, 5, false, 3'795'250, true,
                               "residual loss sent_kbps=4700 loss=5.0% delivered_kbps=4465"},
                          });
}

}  // namespace
}  // namespace qv::webrtc
