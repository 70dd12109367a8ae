#include "webrtc/quality/floor_gate.h"

#include <gtest/gtest.h>

namespace qv::webrtc {
namespace {

using namespace std::chrono_literals;

// Feeds receiver reports every 500 ms, each covering `expected` packets of
// which `lost` were lost.
class FloorGateTest : public ::testing::Test {
 protected:
  FloorVerdict Report(std::uint32_t expected, std::uint32_t lost) {
    seq_ += expected;
    cum_lost_ += lost;
    now_ += 500ms;
    return gate_.ObserveReport(seq_, cum_lost_, now_);
  }
  // Reports until the verdict changes (at most n); the elapsed time.
  std::optional<std::chrono::milliseconds> ReportUntilChange(int n, std::uint32_t expected,
                                                             std::uint32_t lost) {
    const LadderTime start = now_;
    for (int i = 0; i < n; ++i) {
      if (Report(expected, lost).changed) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start);
      }
    }
    return std::nullopt;
  }

  ManualFloorGate gate_;
  LadderTime now_ = LadderTime{} + 100s;
  std::uint32_t seq_ = 1000, cum_lost_ = 0;
};

TEST_F(FloorGateTest, FirstReportOnlyRemembers) {
  const FloorVerdict v = gate_.ObserveReport(5000, 50, now_);
  EXPECT_TRUE(v.allowed);
  EXPECT_FALSE(v.changed);
  EXPECT_FALSE(gate_.window_known());
}

TEST_F(FloorGateTest, SuppressesOnlyAboveTenPercentOverASecondAndAHundredPackets) {
  const struct {
    const char* name;
    std::uint32_t expected, lost;  // per 500 ms
    std::optional<std::chrono::milliseconds> want;
  } kCases[] = {
      {"12% at 200 pps", 100, 12, 1000ms},
      {"8% never", 100, 8, std::nullopt},
      {"exactly 10% never", 100, 10, std::nullopt},
      {"12% at 60 pps waits for 100 packets", 30, 4, 2000ms},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    gate_.Reset();
    gate_.ObserveReport(seq_, cum_lost_, now_);
    EXPECT_EQ(ReportUntilChange(12, c.expected, c.lost), c.want);
    EXPECT_EQ(gate_.suppressed(), c.want.has_value());
  }
}

TEST_F(FloorGateTest, RestoresAfterThreeCleanSecondsNotBefore) {
  gate_.ObserveReport(seq_, cum_lost_, now_);
  ASSERT_EQ(ReportUntilChange(4, 100, 20), 1000ms);
  // 4% loss: allowed again once 3 s have passed since suppression.
  EXPECT_EQ(ReportUntilChange(10, 100, 4), 3000ms);
  EXPECT_FALSE(gate_.suppressed());
  EXPECT_NEAR(gate_.aggregate_loss(), 4.0, 1e-9);

  // 6% keeps it suppressed.
  ASSERT_TRUE(ReportUntilChange(4, 100, 20).has_value());
  EXPECT_EQ(ReportUntilChange(20, 100, 6), std::nullopt);
  EXPECT_TRUE(gate_.suppressed());
}

TEST_F(FloorGateTest, TheTwoSecondWindowNeedsTwentyPackets) {
  gate_.ObserveReport(seq_, cum_lost_, now_);
  Report(5, 1);
  EXPECT_FALSE(gate_.window_known());
  Report(15, 1);
  EXPECT_TRUE(gate_.window_known());
  EXPECT_NEAR(gate_.window_loss(), 10.0, 1e-9);
  for (int i = 0; i < 5; ++i) Report(10, 0);  // the first two samples age out
  EXPECT_NEAR(gate_.window_loss(), 0.0, 1e-9);
}

TEST_F(FloorGateTest, CountersRunningBackwardsGiveEmptySamples) {
  gate_.ObserveReport(seq_, 500, now_);
  now_ += 500ms;
  // Lost count went down, sequence jumped back: nothing counted.
  gate_.ObserveReport(seq_ - 10, 100, now_);
  EXPECT_FALSE(gate_.window_known());
  // More lost than expected is capped at expected.
  now_ += 500ms;
  gate_.ObserveReport(seq_ + 40, 400, now_);
  EXPECT_TRUE(gate_.window_known());
  EXPECT_NEAR(gate_.window_loss(), 100.0, 1e-9);
  // Wrap-around of the sequence is forward.
  ManualFloorGate wrap;
  wrap.ObserveReport(0xFFFFFFF0u, 0, now_);
  wrap.ObserveReport(0x00000010u, 0, now_ + 500ms);
  EXPECT_TRUE(wrap.window_known());
}

}  // namespace
}  // namespace qv::webrtc
