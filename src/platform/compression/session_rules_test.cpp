#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "platform/compression/compression_session.h"
#include "platform/compression/linux_engines.h"

namespace qv::platform {
namespace {

TEST(SessionRulesTest, PtsFromElapsed) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    const char* name;
    std::int64_t elapsed_ns;
    std::int64_t last;
    std::int64_t want;
  } kCases[] = {
      {"zero elapsed at start rises to 1", 0, 0, 1},
      {"one second", 1'000'000'000, 0, 90000},
      {"sub-tick fraction truncates", 11'111, 0, 1},  // 0.99999 ticks -> 0 -> last+1
      {"1.5 seconds", 1'500'000'000, 0, 135000},
      {"same tick as last", 1'000'000'000, 90000, 90001},
      {"below last", 1'000'000'000, 100000, 100001},
      {"negative elapsed counts as 0", -5'000'000'000, 0, 1},
      {"negative elapsed after frames", -1, 7, 8},
      // The split keeps the product in range: 2^63-1 ns is ~292 years.
      {"huge elapsed does not overflow", kMax, 0,
       (kMax / 1'000'000'000) * 90000 + ((kMax % 1'000'000'000) * 90000) / 1'000'000'000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PtsFromElapsedNs(c.elapsed_ns, c.last), c.want);
  }
}

TEST(SessionRulesTest, KeyframeRearm) {
  const struct {
    const char* name;
    bool carried;
    int status;
    bool sample;
    int flags;
    bool want;
  } kCases[] = {
      {"forced, delivered", true, 0, true, 0, false},
      {"forced, failed", true, kSessionEncoderMalfunction, true, 0, true},
      {"forced, no sample", true, 0, false, 0, true},
      {"forced, dropped flag", true, 0, true, kInfoFrameDropped, true},
      {"forced, other flag only", true, 0, true, 1, false},
      {"forced, dropped among flags", true, 0, true, 1 | kInfoFrameDropped, true},
      {"unforced, failed", false, kSessionEncoderMalfunction, true, 0, false},
      {"unforced, no sample", false, 0, false, 0, false},
      {"unforced, dropped", false, 0, true, kInfoFrameDropped, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShouldRearmKeyframe(c.carried, c.status, c.sample, c.flags), c.want);
  }
  EXPECT_TRUE(ShouldRearmExtractFailure(true));
  EXPECT_FALSE(ShouldRearmExtractFailure(false));
}

TEST(SessionRulesTest, AvccCompleteness) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> data;
    bool want;
  } kCases[] = {
      {"empty", {}, true},
      {"one unit", {0, 0, 0, 2, 0x65, 0x88}, true},
      {"two units", {0, 0, 0, 1, 0x41, 0, 0, 0, 2, 0x41, 0x9a}, true},
      {"zero-length unit", {0, 0, 0, 0}, true},
      {"short prefix", {0, 0, 0}, false},
      {"length past end", {0, 0, 0, 3, 0x65, 0x88}, false},
      {"trailing bytes", {0, 0, 0, 1, 0x65, 0xff}, false},
      {"huge length", {0xff, 0xff, 0xff, 0xff, 0x65}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AvccIsComplete(c.data), c.want);
  }
}

TEST(SessionRulesTest, ProfileLevelChoice) {
  const struct {
    int kind;
    int level;
    const char* want;
  } kCases[] = {
      {kProfileKindMain, 31, "H264_Main_3_1"},
      {kProfileKindMain, 33, "H264_Main_AutoLevel"},
      {kProfileKindHigh, 52, "H264_High_5_2"},
      {kProfileKindHigh, 0, "H264_High_AutoLevel"},
      {kProfileKindHigh, 11, "H264_High_AutoLevel"},
      {kProfileKindBaseline, 30, "H264_Baseline_3_0"},
      {kProfileKindConstrainedBaseline, 31, "H264_ConstrainedBaseline_AutoLevel"},
      {7, 40, "H264_High_4_0"},  // unknown kinds are high
      {-1, 42, "H264_High_4_2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.kind << "/" << c.level);
    EXPECT_EQ(H264ProfileLevelName(H264ProfileLevelFor(c.kind, c.level)), c.want);
    EXPECT_TRUE(H264AutoLevelFor(c.kind).Automatic());
  }
}

// The hardware encoder's refusal of a level that the frame size or rate
// breaks, by Table A-1 (MaxFS, MaxMBPS).
TEST(SessionRulesTest, LevelRefusal) {
  const struct {
    const char* name;
    int level, width, height, fps;
    bool refused;
  } kCases[] = {
      {"auto always fits", 0, 7680, 4320, 120, false},
      {"3.1 at 1280x720@30 (3600 MBs, 108000/s)", 31, 1280, 720, 30, false},
      {"3.1 at 1280x720@31 breaks MaxMBPS", 31, 1280, 720, 31, true},
      {"3.1 at 1920x1080 breaks MaxFS", 31, 1920, 1080, 1, true},
      {"4.0 at 1920x1080@30 (8160 MBs)", 40, 1920, 1080, 30, false},
      {"4.0 at 1920x1080@60 breaks MaxMBPS", 40, 1920, 1080, 60, true},
      {"4.2 at 1920x1080@60", 42, 1920, 1080, 60, false},
      {"5.1 at 3840x2160@30", 51, 3840, 2160, 30, false},
      {"5.1 at 3840x2160@60 breaks MaxMBPS", 51, 3840, 2160, 60, true},
      {"fps 0 counts as 1", 30, 720, 576, 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckH264LevelLimits(c.level, c.width, c.height, c.fps),
              c.refused ? kSessionPropertyNotSupported : kSessionOK);
  }
}

TEST(SessionRulesTest, KeyframeIntervalDefaults) {
  EXPECT_EQ(EffectiveKeyframeInterval(450, 30), 450);
  EXPECT_EQ(EffectiveKeyframeInterval(0, 30), 30);
  EXPECT_EQ(EffectiveKeyframeInterval(-3, 24), 24);
  EXPECT_EQ(EffectiveKeyframeInterval(0, 0), 1);
}

}  // namespace
}  // namespace qv::platform
