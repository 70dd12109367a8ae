#include "webrtc/quality/quality_adapter.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace qv::webrtc {
namespace {

QualityAdapterConfig WithScale(std::string mode, std::string scale_mode, std::int64_t min,
                               std::int64_t max) {
  QualityAdapterConfig c = DefaultQualityConfig();
  c.mode = std::move(mode);
  c.scale = {std::move(scale_mode), 0, min, max};
  return c;
}

TEST(QualityAdapterTest, NormalisesScaleRangesOnlyInAutomaticModes) {
  const struct {
    const char* name;
    QualityAdapterConfig in;
    std::int64_t want_min, want_max;
  } kCases[] = {
      {"full_auto 50..100 lifted to floor", WithScale("full_auto", "range", 50, 100), 75, 100},
      {"manual keeps 50..100", WithScale("manual", "range", 50, 100), 50, 100},
      {"60..70 pulled to max", WithScale("auto_settings", "range", 60, 70), 70, 70},
      {"fixed min above max", WithScale("full_auto", "fixed", 90, 80), 80, 80},
      {"fixed below floor kept", WithScale("full_auto", "fixed", 50, 100), 50, 100},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QualityAdapter made(c.in);
    EXPECT_EQ(made.GetConfig().scale.min, c.want_min);
    EXPECT_EQ(made.GetConfig().scale.max, c.want_max);
    QualityAdapter set(SessionStartQualityConfig());
    set.SetConfig(c.in);
    EXPECT_EQ(set.GetConfig().scale.min, c.want_min);
    EXPECT_EQ(set.GetConfig().scale.max, c.want_max);
  }
  // Leaving manual normalises what manual stored verbatim.
  QualityAdapter a(WithScale("manual", "range", 50, 100));
  a.SetMode("full_auto");
  EXPECT_EQ(a.GetConfig().scale.min, 75);
}

TEST(QualityAdapterTest, StartsAtTheMaximaOfItsConfiguration) {
  QualityAdapter a(DefaultQualityConfig());
  const QualityState q = a.GetCurrentQuality();
  EXPECT_EQ(q.bitrate, 30000000);
  EXPECT_EQ(q.fps, 30);
  EXPECT_DOUBLE_EQ(q.scale, 1.0);
  EXPECT_EQ(a.BandwidthTrend(), "stable");
}

TEST(QualityAdapterTest, LabelsTheBandwidthTrend) {
  const struct {
    const char* name;
    std::vector<std::int64_t> estimates;
    const char* want;
  } kCases[] = {
      {"first estimate", {1000000}, "stable"},
      {"drop of 12%", {1000000, 880000}, "decreasing"},
      {"exactly +10%", {1000000, 1100000}, "stable"},
      {"rise of 11%", {1000000, 1110000}, "probing"},
      {"after a zero the label stays", {1000000, 500000, 0, 900000}, "decreasing"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QualityAdapter a(DefaultQualityConfig());
    for (auto e : c.estimates) a.OnBandwidthEstimate(e);
    EXPECT_EQ(a.BandwidthTrend(), c.want);
    EXPECT_EQ(a.EstimatedBandwidthBps(), c.estimates.back());
  }
  test::LogCapture log;
  QualityAdapter a(DefaultQualityConfig());
  a.OnBandwidthEstimate(1234567);
  EXPECT_TRUE(log.Has("[GCC] Bandwidth estimate: 1234 kbps (state: stable)"));
}

TEST(QualityAdapterTest, SmoothsCaptureTimeAndDerivesTheFrameRateLimit) {
  const struct {
    const char* name;
    std::vector<std::int64_t> samples;
    double want_avg;
    int want_limit;
  } kCases[] = {
      {"5 ms", {5}, 5, 60},
      {"100 ms", {100}, 100, 10},
      {"16 ms", {16}, 16, 50},
      {"smoothed 10 then 20", {10, 20}, 13, 60},
      {"change of 4 kept", {16, 17}, 16.3, 50},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QualityAdapter a(DefaultQualityConfig());
    for (auto s : c.samples) a.OnCaptureTime(s);
    EXPECT_NEAR(a.AverageCaptureTimeMs(), c.want_avg, 1e-9);
    EXPECT_EQ(a.MaxSustainableFPS(), c.want_limit);
  }
  test::LogCapture log;
  QualityAdapter a(DefaultQualityConfig());  // current fps 30
  a.OnCaptureTime(40);                       // limit 20
  EXPECT_TRUE(log.Has("[QA] Capture time 40.0ms limits FPS to 20 (current: 30)"));
}

TEST(QualityAdapterTest, PinsOnlyPositiveScales) {
  QualityAdapter a(DefaultQualityConfig());
  a.PinScale(0.5);
  EXPECT_DOUBLE_EQ(a.PinnedScale(), 0.5);
  a.PinScale(-1);
  EXPECT_DOUBLE_EQ(a.PinnedScale(), 0);
}

TEST(QualityAdapterTest, DerivesTheWarning) {
  struct Case {
    const char* name;
    QualityAdapterConfig config;
    std::int64_t estimate;
    double current_scale;
    std::optional<HostMessage> want;
  };
  QualityAdapterConfig locked = WithScale("full_auto", "range", 80, 80);
  const std::string floor80 =
      "resolution held at 80% after the permitted FPS floor and persistent bandwidth scarcity";
  const Case kCases[] = {
      {"manual never warns", WithScale("manual", "range", 10, 20), 50000, 0.1, std::nullopt},
      {"max below floor before any estimate", WithScale("full_auto", "range", 60, 70), 0, 1.0,
       HostMessage{"hostmsg.quality.scaleMaxBelowFloor", {{"maximum", "70"}, {"floor", "75"}}, ""}},
      {"below the bitrate minimum", DefaultQualityConfig(), 50000, 1.0,
       HostMessage{
           "hostmsg.quality.bandwidthBelowMinimum", {{"bandwidth", "50"}, {"minimum", "100"}}, ""}},
      {"locked scale on low bandwidth", locked, 1500000, 1.0,
       HostMessage{"hostmsg.quality.lowBandwidthLockedScale", {{"bandwidth", "1500"}}, ""}},
      {"locked scale at its floor gets the floor text", locked, 1500000, 0.8,
       HostMessage{"hostmsg.quality.lowBandwidthLockedScale", {{"bandwidth", "1500"}}, floor80}},
      {"held at the floor", DefaultQualityConfig(), 5000000, 0.75,
       HostMessage{"hostmsg.quality.scaleHeldAtFloor", {{"floor", "75"}}, ""}},
      {"above the floor", DefaultQualityConfig(), 5000000, 0.9, std::nullopt},
      {"fixed scale has no floor note", WithScale("full_auto", "fixed", 50, 50), 5000000, 0.5,
       std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QualityAdapter a(c.config);
    if (c.estimate > 0) a.OnBandwidthEstimate(c.estimate);
    a.ConfirmAppliedQuality(2000000, 30, c.current_scale);
    const QualityStatus s = a.GetStatus();
    EXPECT_EQ(s.warning, c.want);
    EXPECT_EQ(s.min_scale, 0.33);
    EXPECT_EQ(s.max_bitrate_kbps, 100000);
  }
}

}  // namespace
}  // namespace qv::webrtc
