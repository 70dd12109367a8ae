#include "video/factory/rates.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace qv::video {
namespace {

TEST(RatesTest, AutomaticBitrateScalesWithPixelsAndFrameRate) {
  const struct {
    const char* name;
    int width, height, fps;
    std::int64_t want;
  } kCases[] = {
      {"720p30", 1280, 720, 30, 2'764'800},
      {"1080p30", 1920, 1080, 30, 6'220'800},
      {"1080p60", 1920, 1080, 60, 12'441'600},
      {"VGA at 15 fps hits the floor", 640, 480, 15, 1'000'000},
      {"1x1 at 1 fps hits the floor", 1, 1, 1, 1'000'000},
      {"8K at 60 fps hits the ceiling", 7680, 4320, 60, 50'000'000},
      {"truncated toward zero", 333, 333, 91, 1'009'089},
      {"zero frame rate", 1920, 1080, 0, 1'000'000},
      {"negative frame rate", 1920, 1080, -30, 1'000'000},
      {"largest sides do not overflow", std::numeric_limits<int>::max(),
       std::numeric_limits<int>::max(), std::numeric_limits<int>::max(), 50'000'000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AutomaticBitrate(c.width, c.height, c.fps), c.want);
  }
}

TEST(RatesTest, EffectiveBitrateKeepsAnyPositiveRequest) {
  const struct {
    const char* name;
    std::int64_t requested;
    std::int64_t want;
  } kCases[] = {
      {"zero is automatic", 0, 2'764'800},
      {"negative is automatic", -5, 2'764'800},
      {"one bit is kept", 1, 1},
      {"below the automatic floor is kept", 500, 500},
      {"above the automatic ceiling is kept", 80'000'000, 80'000'000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EffectiveBitrate(c.requested, 1280, 720, 30), c.want);
  }
}

TEST(RatesTest, VP8RateUsesCallerRateOrTheRicherAutomaticRule) {
  const struct {
    const char* name;
    std::int64_t requested;
    int width, height, fps;
    int want_kbps;
  } kCases[] = {
      {"automatic 720p30", 0, 1280, 720, 30, 4147},
      {"automatic VGA at 15 fps hits the floor", 0, 640, 480, 15, 1000},
      {"automatic 8K at 60 fps hits the ceiling", 0, 7680, 4320, 60, 50'000},
      {"negative request is automatic", -1, 1280, 720, 30, 4147},
      {"caller 500 bps is at least 1 kbps", 500, 1280, 720, 30, 1},
      {"caller 2.5 Mbps", 2'500'000, 1280, 720, 30, 2500},
      {"caller rate below the automatic floor is kept", 200'000, 1920, 1080, 30, 200},
      {"caller rate truncates", 1'999, 1280, 720, 30, 1},
      {"caller rate above int kbps is capped, not wrapped", std::int64_t{1} << 45, 1280, 720, 30,
       std::numeric_limits<int>::max()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VP8RateKbps(c.requested, c.width, c.height, c.fps), c.want_kbps);
  }
}

}  // namespace
}  // namespace qv::video
