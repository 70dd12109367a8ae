#include "video/h264/stream_check.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace qv::video {
namespace {

H264Capability Cap(const char* text) {
  auto cap = ParseH264Capability(text);
  EXPECT_TRUE(cap.has_value()) << text << ": " << cap.error().Text();
  return cap.value_or(H264Capability{});
}

TEST(SelectH264LevelTest, LowestLevelThatHoldsEveryGeometry) {
  const platform::H264Level k3_1{31, false};
  const platform::H264Level k4{40, false};
  const platform::H264Level k5_1{51, false};
  const platform::H264Level k5_2{52, false};
  const struct {
    const char* name;
    std::vector<H264FrameGeometry> geometries;
    std::int64_t fps;
    const char* cap;
    std::optional<platform::H264Level> want;
  } kCases[] = {
      {"1080p30 on a 4.0 receiver", {{1920, 1080}}, 30, "profile-level-id=640028", k4},
      {"1080p30 on a 3.1 receiver", {{1920, 1080}}, 30, "profile-level-id=64001f", std::nullopt},
      {"720p30 is exactly 3.1", {{1280, 720}}, 30, "profile-level-id=64001f", k3_1},
      {"720p31 breaks 3.1's rate", {{1280, 720}}, 31, "profile-level-id=640034", {{32, false}}},
      {"1440p60 on a 5.1 receiver", {{2560, 1440}}, 60, "profile-level-id=640033", k5_1},
      {"1440p60 on a 5.0 receiver", {{2560, 1440}}, 60, "profile-level-id=640032", std::nullopt},
      {"tiny frames still get 3.1", {{16, 16}}, 1, "profile-level-id=640034", k3_1},
      {"no geometries", {}, 30, "profile-level-id=42e01f", k3_1},
      {"receiver below 3.1 gets nothing",
       {{176, 144}},
       15,
       "profile-level-id=42e01e",
       std::nullopt},
      {"every geometry must fit", {{1280, 720}, {1920, 1080}}, 30, "profile-level-id=640034", k4},
      {"4k30 needs 5.1", {{3840, 2160}}, 30, "profile-level-id=640034", k5_1},
      {"4k60 needs 5.2", {{3840, 2160}}, 60, "profile-level-id=640034", k5_2},
      {"8k30 is beyond 5.2", {{7680, 4320}}, 30, "profile-level-id=640034", std::nullopt},
      {"max-recv-level reaches further",
       {{1920, 1080}},
       30,
       "profile-level-id=42e01f;max-recv-level=e028",
       k4},
      // max-fs and max-mbps only refuse; the chosen level still has to hold
      // the frames by Table A-1 alone.
      {"max-fs and max-mbps do not widen a level",
       {{1920, 1200}},
       30,
       "profile-level-id=640028;max-fs=9000;max-mbps=300000",
       std::nullopt},
      {"within max-fs and max-mbps",
       {{1920, 1080}},
       30,
       "profile-level-id=640028;max-fs=9000;max-mbps=300000",
       k4},
      {"max-fs below the frames",
       {{3840, 2160}},
       30,
       "profile-level-id=64001f;max-fs=8160;max-mbps=2000000",
       std::nullopt},
      {"max-mbps below the rate",
       {{1920, 1080}},
       60,
       "profile-level-id=64001f;max-fs=8160;max-mbps=244800",
       std::nullopt},
      {"max-fs does not raise 3.1",
       {{1920, 1080}},
       30,
       "profile-level-id=64001f;max-fs=8160;max-mbps=244800",
       std::nullopt},
      {"invalid geometry", {{1920, 0}}, 30, "profile-level-id=640034", std::nullopt},
      {"zero frame rate", {{1920, 1080}}, 0, "profile-level-id=640034", std::nullopt},
      {"rate overflows",
       {{1920, 1080}},
       std::numeric_limits<std::int64_t>::max() / 1000,
       "profile-level-id=640034",
       std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SelectH264LevelForGeometries(c.geometries, c.fps, Cap(c.cap)), c.want);
  }
  // An unparsed capability never gets a level.
  const std::vector<H264FrameGeometry> one = {{640, 480}};
  EXPECT_EQ(SelectH264LevelForGeometries(one, 30, H264Capability{}), std::nullopt);
}

TEST(CheckH264ActualStreamTest, Reasons) {
  const struct {
    const char* name;
    int profile_idc, flags, level_idc;
    std::int64_t width, height, fps;
    const char* cap;
    std::vector<std::string> reasons;
  } kCases[] = {
      {"matching high 4.0", 100, 0, 40, 1920, 1080, 30, "profile-level-id=640034", {}},
      {"constrained baseline under baseline",
       66,
       0xe0,
       31,
       1280,
       720,
       30,
       "profile-level-id=42001f",
       {}},
      {"baseline under constrained baseline",
       66,
       0x00,
       31,
       1280,
       720,
       30,
       "profile-level-id=42e01f",
       {"actual sub-profile \"baseline\" is not decodable under negotiated sub-profile "
        "\"constrained-baseline\""}},
      {"high under main keeps checking",
       100,
       0,
       40,
       1920,
       1080,
       30,
       "profile-level-id=4d001f",
       {"actual sub-profile \"high\" is not decodable under negotiated sub-profile \"main\"",
        "actual level 4.0 exceeds receiver maximum level 3.1"}},
      {"level too low for the frames",
       100,
       0,
       31,
       1920,
       1080,
       30,
       "profile-level-id=640034",
       {"macroblock count 8160 exceeds limit 3600 for level 3.1",
        "macroblock rate 244800 exceeds limit 108000 for level 3.1"}},
      {"unknown profile bytes",
       100,
       0x0c,
       31,
       1280,
       720,
       30,
       "profile-level-id=640034",
       {"actual SPS profile/constraint bytes 640c are unknown or unsupported"}},
      {"unknown level",
       100,
       0,
       9,
       176,
       144,
       15,
       "profile-level-id=640034",
       {"actual SPS level 09 for profile 64 is unknown or unsupported"}},
      {"invalid geometry",
       100,
       0,
       40,
       -1,
       1080,
       30,
       "profile-level-id=640034",
       {"frame geometry -1x1080 is invalid"}},
      {"invalid frame rate",
       100,
       0,
       40,
       1920,
       1080,
       0,
       "profile-level-id=640034",
       {"frame rate 0 is invalid"}},
      {"rate overflows",
       100,
       0,
       40,
       1920,
       1080,
       std::numeric_limits<std::int64_t>::max() / 100,
       "profile-level-id=640034",
       {"macroblock rate overflows for 1920x1080 at 92233720368547758 fps"}},
      {"1b stream under a 1b receiver", 66, 0xf0, 11, 176, 144, 15, "profile-level-id=42f00b", {}},
      {"1.1 stream above a 1b receiver",
       66,
       0xe0,
       11,
       176,
       144,
       15,
       "profile-level-id=42f00b",
       {"actual level 1.1 exceeds receiver maximum level 1b"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const H264StreamCheck check = CheckH264ActualStream(c.profile_idc, c.flags, c.level_idc,
                                                        c.width, c.height, c.fps, Cap(c.cap));
    EXPECT_EQ(check.reasons, c.reasons);
    EXPECT_EQ(check.ok, c.reasons.empty());
  }
}

TEST(CheckH264ActualStreamTest, FieldsAreFilledAsTheChecksReachThem) {
  const H264Capability cap = Cap("profile-level-id=4d001f");
  const H264StreamCheck full = CheckH264ActualStream(100, 0, 40, 1920, 1080, 30, cap);
  EXPECT_FALSE(full.ok);
  EXPECT_EQ(full.actual_sub_profile, "high");
  EXPECT_EQ(full.actual_level, (platform::H264Level{40, false}));
  EXPECT_EQ(full.negotiated_sub_profile, "main");
  EXPECT_EQ(full.negotiated_level, (platform::H264Level{31, false}));
  EXPECT_EQ(full.receiver_max_level, (platform::H264Level{31, false}));
  EXPECT_EQ(full.macroblocks_wide, 120);
  EXPECT_EQ(full.macroblocks_high, 68);
  EXPECT_EQ(full.macroblocks, 8160);
  EXPECT_EQ(full.macroblock_rate, 244800);
  EXPECT_EQ(full.max_fs, 8192);
  EXPECT_EQ(full.max_mbps, 245760);

  const H264StreamCheck stopped = CheckH264ActualStream(100, 0, 9, 1920, 1080, 30, cap);
  EXPECT_EQ(stopped.width, 1920);
  EXPECT_EQ(stopped.profile_idc, 100);
  EXPECT_EQ(stopped.actual_sub_profile, "high");
  EXPECT_TRUE(stopped.actual_level.IsZero());
  EXPECT_EQ(stopped.macroblocks, 0);
  EXPECT_EQ(stopped.max_fs, 0);

  const H264StreamCheck unparsed = CheckH264ActualStream(100, 0, 40, 1920, 1080, 30, {});
  EXPECT_EQ(unparsed.reasons, std::vector<std::string>{"H.264 capability is not parsed"});
  EXPECT_TRUE(unparsed.actual_sub_profile.empty());
  EXPECT_EQ(unparsed.fps, 30);
}

TEST(CheckH264ActualStreamTest, ReceiverLimitsRaiseTheLevelLimits) {
  // max-fs 9000 above level 4.0's 8192: the larger limit applies.
  const H264Capability cap = Cap("profile-level-id=640028;max-fs=9000;max-mbps=300000");
  const H264StreamCheck check = CheckH264ActualStream(100, 0, 40, 1920, 1080, 30, cap);
  EXPECT_TRUE(check.ok);
  EXPECT_EQ(check.max_fs, 9000);
  EXPECT_TRUE(check.max_fs_raised);
  EXPECT_EQ(check.max_mbps, 300000);
  EXPECT_TRUE(check.max_mbps_raised);

  // 1920x1200 at 30 is 9000 macroblocks and 270000 a second: over 4.0's
  // limits, inside the raised ones.
  EXPECT_TRUE(CheckH264ActualStream(100, 0, 40, 1920, 1200, 30, cap).ok);
  const H264StreamCheck plain =
      CheckH264ActualStream(100, 0, 40, 1920, 1200, 30, Cap("profile-level-id=640028"));
  EXPECT_EQ(plain.reasons, (std::vector<std::string>{
                               "macroblock count 9000 exceeds limit 8192 for level 4.0",
                               "macroblock rate 270000 exceeds limit 245760 for level 4.0"}));
  EXPECT_FALSE(plain.max_fs_raised);

  // A receiver limit below the level's does not lower it.
  const H264Capability low = Cap("profile-level-id=64001f;max-fs=3600");
  const H264StreamCheck same = CheckH264ActualStream(100, 0, 31, 1280, 720, 30, low);
  EXPECT_TRUE(same.ok);
  EXPECT_EQ(same.max_fs, 3600);
  EXPECT_FALSE(same.max_fs_raised);
}

}  // namespace
}  // namespace qv::video
