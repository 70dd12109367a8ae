#include "platform/h264level/level.h"

#include <gtest/gtest.h>
#include <x264.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <set>

namespace qv::platform {
namespace {

TEST(H264LevelTest, RankAndText) {
  const struct {
    H264Level level;
    int rank;
    const char* text;
  } kCases[] = {
      {{}, 0, ""},
      {{10, false}, 100, "1.0"},
      {{11, true}, 105, "1b"},
      {{9, true}, 105, "1b"},
      {{11, false}, 110, "1.1"},
      {{31, false}, 310, "3.1"},
      {{50, false}, 500, "5.0"},
      {{52, false}, 520, "5.2"},
      {{62, false}, 620, "6.2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.level.Rank(), c.rank);
    EXPECT_EQ(c.level.String(), c.text);
    EXPECT_EQ(c.level.IsZero(), c.rank == 0);
  }
  // 1b sits between 1 and 1.1 whichever level_idc it was read from.
  EXPECT_LT(H264Level(10, false).Rank(), H264Level(9, true).Rank());
  EXPECT_LT(H264Level(11, true).Rank(), H264Level(11, false).Rank());
}

// x264 carries its own copy of Table A-1; every row must agree with ours.
// Its 1b row (level_idc 9) lists a MaxBR of 128, which we deliberately do
// not have: 1b has no MaxBR of its own here.
TEST(H264LevelTest, TableAgreesWithX264) {
  std::set<int> seen;
  for (const x264_level_t* row = x264_levels; row->level_idc != 0; ++row) {
    SCOPED_TRACE(static_cast<int>(row->level_idc));
    if (row->level_idc == 9) {
      for (const H264Level one_b : {H264Level{9, true}, H264Level{11, true}}) {
        const auto limits = H264LevelLimits(one_b);
        ASSERT_TRUE(limits.has_value());
        EXPECT_EQ(limits->max_fs, row->frame_size);
        EXPECT_EQ(limits->max_mbps, row->mbps);
      }
      EXPECT_FALSE(H264LevelMaxBRKbps(9).has_value());
      continue;
    }
    seen.insert(row->level_idc);
    const auto limits = H264LevelLimits({row->level_idc, false});
    ASSERT_TRUE(limits.has_value());
    EXPECT_EQ(limits->max_fs, row->frame_size);
    EXPECT_EQ(limits->max_mbps, row->mbps);
    EXPECT_EQ(H264LevelMaxBRKbps(row->level_idc), std::optional<std::int64_t>(row->bitrate));
  }
  // And we have no row that x264 lacks.
  for (int idc = -1; idc < 300; ++idc) {
    if (seen.count(idc) != 0) continue;
    SCOPED_TRACE(idc);
    EXPECT_FALSE(H264LevelLimits({idc, false}).has_value());
    EXPECT_FALSE(H264LevelMaxBRKbps(idc).has_value());
  }
}

TEST(H264LevelTest, SubProfiles) {
  const struct {
    int profile_idc;
    int iop;
    const char* want;
  } kCases[] = {
      {66, 0xe0, "constrained-baseline"},  // Chrome's 42e01f
      {66, 0xc0, "constrained-baseline"},  // x264's baseline
      {66, 0x40, "constrained-baseline"},
      {66, 0x00, "baseline"},
      {66, 0x80, "baseline"},
      {66, 0xd0, "constrained-baseline"},  // set3 (level 1b) does not matter
      {66, 0x08, ""},                      // set4
      {66, 0x04, ""},                      // set5
      {66, 0x01, ""},                      // reserved
      {77, 0x80, "constrained-baseline"},
      {77, 0x00, "main"},
      {77, 0x40, "main"},  // x264's main sets set1
      {77, 0x20, ""},
      {77, 0xa0, "constrained-baseline"},
      {88, 0x80, "baseline"},
      {88, 0xc0, "constrained-baseline"},
      {88, 0x40, ""},
      {88, 0x00, ""},
      {100, 0x00, "high"},
      {100, 0x0c, ""},  // Safari's constrained high, 640c1f
      {100, 0x40, ""},
      {110, 0x00, ""},
      {0, 0x00, ""},
      {256, 0x00, ""},
      {66, 256, ""},
      {-190, 0x00, ""},
      {66, -16, ""},  // would read as set0..set3 if taken as bits
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.profile_idc << "/" << c.iop);
    EXPECT_EQ(H264SubProfileFrom(c.profile_idc, c.iop), c.want);
  }
}

TEST(H264LevelTest, LevelFromBytes) {
  const struct {
    int profile_idc;
    int iop;
    int level_idc;
    H264Level want;
  } kCases[] = {
      {66, 0xe0, 31, {31, false}},
      {66, 0xf0, 11, {11, true}},   // set3 on 11: 1b
      {66, 0xe0, 11, {11, false}},  // 1.1
      {77, 0x50, 11, {11, true}},   // x264's main 1b
      {88, 0x80, 9, {9, true}},
      {66, 0x00, 9, {9, true}},
      {66, 0x10, 9, {}},   // 9 with set3 names nothing
      {100, 0x00, 9, {}},  // High has no 1b in this form
      {100, 0x10, 11, {11, false}},
      {100, 0x00, 52, {52, false}},
      {100, 0x00, 62, {62, false}},
      {100, 0x00, 63, {}},
      {100, 0x00, 14, {}},
      {100, 0x00, 0, {}},
      {100, 0x00, 256 + 31, {}},
      {100, 0x00, -31, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.profile_idc << "/" << c.iop << "/" << c.level_idc);
    EXPECT_EQ(H264LevelFromBytes(c.profile_idc, c.iop, c.level_idc), c.want);
  }
}

TEST(H264LevelTest, MaxBitrate) {
  const struct {
    int level_idc;
    const char* profile;
    std::optional<std::int64_t> want;
  } kCases[] = {
      {51, "high", 300000000},
      {51, "", 300000000},
      {31, "main", 14000000},
      {31, "baseline", 14000000},
      {31, "constrained-baseline", 14000000},
      {31, "high", 17500000},
      {10, "main", 64000},
      {11, "main", 192000},  // 1.1; 1b has no MaxBR of its own
      {62, "high", 1000000000},
      {9, "main", std::nullopt},
      {0, "high", std::nullopt},
      {33, "high", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.level_idc << " " << c.profile);
    EXPECT_EQ(H264LevelMaxBitrate(c.level_idc, c.profile), c.want);
  }
}

TEST(H264LevelTest, FitBitrateToLevel) {
  const H264Level k3_2{32, false};
  const H264Level k5_1{51, false};
  const H264Level k6_2{62, false};
  const struct {
    const char* name;
    int level_idc;
    H264Level receiver;
    const char* profile;
    std::int64_t bitrate;
    H264FittedBitrate want;
  } kCases[] = {
      {"climbs to the first level that holds it", 31, k5_1, "high", 30000000, {41, 30000000}},
      {"capped at the receiver", 31, k3_2, "high", 30000000, {32, 25000000}},
      {"fits already", 31, k5_1, "main", 14000000, {31, 14000000}},
      {"fits already, below", 31, k5_1, "main", 1000000, {31, 1000000}},
      {"main climbs with factor 1000", 31, k5_1, "main", 14000001, {32, 14000001}},
      {"no level", 0, k5_1, "high", 900000000, {0, 900000000}},
      {"no bitrate", 31, k5_1, "high", 0, {31, 0}},
      {"negative bitrate", 31, k5_1, "high", -5, {31, -5}},
      {"unknown level", 33, k5_1, "high", 900000000, {33, 900000000}},
      {"1b form level_idc 9 is unknown", 9, k5_1, "main", 900000000, {9, 900000000}},
      {"zero receiver climbs to 5.2 at most", 31, {}, "high", 900000000, {52, 300000000}},
      {"receiver above 5.2 still stops at 5.2", 31, k6_2, "high", 900000000, {52, 300000000}},
      {"receiver at the level: capped where it is", 32, k3_2, "high", 30000000, {32, 25000000}},
      {"receiver below the level: capped where it is", 41, k3_2, "high", 90000000, {41, 62500000}},
      {"1b receiver stops at 1", 10, {11, true}, "main", 100000, {10, 64000}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FitH264BitrateToLevel(c.level_idc, c.receiver, c.profile, c.bitrate), c.want);
  }
}

TEST(H264LevelTest, MacroblocksAndRates) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const auto mb = H264Macroblocks(1920, 1080);
  ASSERT_TRUE(mb.has_value());
  EXPECT_EQ(mb->wide, 120);
  EXPECT_EQ(mb->high, 68);  // 1080 is cropped from 1088
  EXPECT_EQ(mb->total, 8160);
  const auto odd = H264Macroblocks(1, 17);
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->total, 2);

  EXPECT_FALSE(H264Macroblocks(0, 16).has_value());
  EXPECT_FALSE(H264Macroblocks(16, -16).has_value());
  const auto edge = H264Macroblocks(kMax - 15, 1);  // 2^63 − 16: ceil still fits
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(edge->wide, (kMax - 15 + 15) / 16);
  EXPECT_FALSE(H264Macroblocks(kMax - 14, 1).has_value());
  EXPECT_FALSE(H264Macroblocks(kMax - 15, 1 << 20).has_value());  // product overflows

  EXPECT_EQ(H264CheckedMul(8160, 30), std::optional<std::int64_t>(244800));
  EXPECT_EQ(H264CheckedMul(0, 30), std::optional<std::int64_t>(0));
  EXPECT_FALSE(H264CheckedMul(-1, 30).has_value());
  EXPECT_EQ(H264CheckedMul(kMax, 1), std::optional<std::int64_t>(kMax));
  EXPECT_FALSE(H264CheckedMul(kMax / 2 + 1, 2).has_value());
}

TEST(H264LevelTest, SubProfileDecodable) {
  const struct {
    const char* negotiated;
    const char* actual;
    bool want;
  } kCases[] = {
      {"high", "high", true},
      {"high", "main", false},
      {"main", "main", true},
      {"main", "high", false},
      {"main", "constrained-baseline", false},
      {"baseline", "baseline", true},
      {"baseline", "constrained-baseline", true},
      {"constrained-baseline", "constrained-baseline", true},
      {"constrained-baseline", "baseline", false},
      {"", "", false},
      {"extended", "extended", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.negotiated << " <- " << c.actual);
    EXPECT_EQ(H264SubProfileDecodable(c.negotiated, c.actual), c.want);
  }
}

}  // namespace
}  // namespace qv::platform
