#include "video/contracts/keyframe_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace qv::video {
namespace {

TEST(KeyframePolicyTest, LegacyIsTheTrimmedWordInAnyCase) {
  const struct {
    const char* name;
    std::optional<std::string_view> env;
    bool legacy;
  } kCases[] = {
      {"unset", std::nullopt, false},    {"empty", "", false},
      {"exact", "legacy", true},         {"mixed case with blanks", "  Legacy \t\n", true},
      {"upper", "LEGACY", true},         {"longer word", "legacy2", false},
      {"inner blank", "leg acy", false}, {"other policy", "default", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeyframePolicyIsLegacy(c.env), c.legacy);
  }
}

TEST(KeyframePolicyTest, IntervalAndIntraCap) {
  const struct {
    bool legacy;
    int fps;
    int interval;
    int cap;
  } kCases[] = {
      {false, 30, 450, 900},
      {true, 30, 60, 0},
      {false, 0, 15, 300},
      {false, -7, 15, 300},
      {false, 5, 75, 300},
      {false, 10, 150, 300},
      {false, 11, 165, 330},
      {false, 60, 900, 1800},
      {true, 0, 2, 0},
      {false, 200'000'000, 2'147'483'647, 2'147'483'647},
      {true, 2'147'483'647, 2'147'483'647, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << (c.legacy ? "legacy " : "default ") << c.fps << " fps");
    EXPECT_EQ(KeyframeIntervalFramesFor(c.legacy, c.fps), c.interval);
    EXPECT_EQ(VP8MaxIntraBitratePctFor(c.legacy, c.fps), c.cap);
  }
}

// The process's answer comes from the environment the test binary runs in
// and stays the same on every call.
TEST(KeyframePolicyTest, ProcessPolicyIsStable) {
  const char* env = std::getenv("QUORVANE_KEYFRAME_POLICY");
  const bool want =
      KeyframePolicyIsLegacy(env ? std::optional<std::string_view>(env) : std::nullopt);
  EXPECT_EQ(KeyframePolicyLegacyConfigured(), want);
  EXPECT_EQ(KeyframePolicyLegacyConfigured(), want);
  EXPECT_EQ(KeyframeIntervalFrames(30), want ? 60 : 450);
  EXPECT_EQ(VP8MaxIntraBitratePct(30), want ? 0 : 900);
}

}  // namespace
}  // namespace qv::video
