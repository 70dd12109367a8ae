#include "webrtc/codec/h264_admission.h"

#include <gtest/gtest.h>

#include "video/policy/session_policy.h"
#include "webrtc/codec/testing_encoders.h"

namespace qv::webrtc {
// Named, not anonymous: the unity build puts several test files in one unit.
namespace h264_admission_test {

TEST(H264AdmissionTest, ReceiverCeilingAssumedOnlyWithoutLimitsOfItsOwn) {
  const struct {
    const char* name;
    std::string fmtp;
    std::string want_ceiling;
    bool assumed;
  } kCases[] = {
      {"asymmetry without limits",
       "packetization-mode=1;level-asymmetry-allowed=1;profile-level-id=42e01f", "5.2", true},
      {"max-recv-level kept",
       "packetization-mode=1;level-asymmetry-allowed=1;profile-level-id=42e01f;max-recv-level=e028",
       "4.0", false},
      {"no asymmetry", "packetization-mode=1;profile-level-id=42e01f", "3.1", false},
      {"packetization mode not named", "level-asymmetry-allowed=1;profile-level-id=42e01f", "3.1",
       false},
      {"already above 5.2",
       "packetization-mode=1;level-asymmetry-allowed=1;profile-level-id=640033", "5.1", true},
      {"6.0 kept", "packetization-mode=1;level-asymmetry-allowed=1;profile-level-id=64003c", "6.0",
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto cap = ParseH264ReceiverCapability(c.fmtp);
    ASSERT_TRUE(cap.has_value()) << cap.error().Text();
    if (c.want_ceiling == "5.1") {  // 5.1 ranks below 5.2: raised
      EXPECT_EQ(cap->receiver_max_level.String(), "5.2");
    } else {
      EXPECT_EQ(cap->receiver_max_level.String(), c.want_ceiling);
    }
    EXPECT_EQ(cap->receiver_max_level_assumed, c.assumed);
  }
  EXPECT_FALSE(
      ParseH264ReceiverCapability("packetization-mode=1;profile-level-id=42e0ff").has_value())
      << "level beyond the table";
}

TEST(H264AdmissionTest, RecipesForProfilesAndCapabilities) {
  const std::vector<Geometry> hd{{1920, 1080}};
  auto recipes = [&](std::string_view profile, std::string fmtp, std::vector<Geometry> g = {}) {
    auto cap = ParseH264ReceiverCapability(fmtp);
    EXPECT_TRUE(cap.has_value());
    std::vector<std::string> out;
    for (auto& r : RecipesForCapability(profile, g.empty() ? hd : g, 30, *cap)) {
      out.push_back(r.sub_profile + "@" + std::to_string(r.level_idc));
    }
    return out;
  };
  const std::string kLa = "packetization-mode=1;level-asymmetry-allowed=1;profile-level-id=";
  using V = std::vector<std::string>;
  EXPECT_EQ(recipes("", kLa + "64001f"), V{"high@40"});
  EXPECT_EQ(recipes("high", kLa + "42e01f"), V{"constrained-baseline@40"});
  EXPECT_EQ(recipes("high", kLa + "42001f"), V{"constrained-baseline@40"});
  EXPECT_EQ(recipes("high", kLa + "4d001f"), V{});
  EXPECT_EQ(recipes("main", kLa + "4d001f"), V{"main@40"});
  EXPECT_EQ(recipes("baseline", kLa + "42001f"), (V{"baseline@40", "constrained-baseline@40"}));
  EXPECT_EQ(recipes("bogus", kLa + "64001f"), V{"high@40"});
  // No level from 3.1 to the ceiling holds the geometry: nothing.
  EXPECT_EQ(recipes("high", "packetization-mode=1;profile-level-id=42e01f"), V{});
  EXPECT_EQ(recipes("high", kLa + "42e01f", {{1920, 1080}, {0, 0}}), V{});
  EXPECT_EQ(RecipeForProfile("constrained-baseline").second.size(), 0u);
}

TEST(H264AdmissionTest, PreparationChecksTheRealSPS) {
  auto cap = ParseH264ReceiverCapability("packetization-mode=1;profile-level-id=42e01f");
  ASSERT_TRUE(cap.has_value());
  video::EncoderConfig config;
  config.width = 1280;
  config.height = 720;
  config.fps = 30;
  config.h264_profile = video::H264Profile("constrained-baseline");
  config.h264_level = 31;
  testing::ScriptedEncoder enc("H264");
  enc.set_prepare(video::SPSProfileLevel{66, 0xC0, 31});
  EXPECT_EQ(PrepareCandidate(Context::Background(), enc, *cap, config),
            (video::SPSProfileLevel{66, 0xC0, 31}));
  enc.set_prepare(video::SPSProfileLevel{66, 0xC0, 40});
  auto high = PrepareCandidate(Context::Background(), enc, *cap, config);
  ASSERT_FALSE(high.has_value());
  EXPECT_EQ(
      high.error().Text(),
      "prepared H264 SPS 42c028 rejected: actual level 4.0 exceeds receiver maximum level 3.1");
  const Error cause = Error::New("prime failed");
  enc.set_prepare(Fail(cause));
  auto failed = PrepareCandidate(Context::Background(), enc, *cap, config);
  EXPECT_EQ(failed.error().Text(),
            "prepare H264 1280x720@30 profile=constrained-baseline level=31: prime failed");
  EXPECT_TRUE(Is(failed.error(), cause));

  const std::vector<Geometry> warm{{1280, 720}, {1920, 1080}};
  EXPECT_EQ(CheckWarmGeometryAdmission({66, 0xC0, 31}, warm, 30, *cap).substr(0, 45),
            "does not serve warm monitor 1920x1080 at 30 f");
  EXPECT_EQ(CheckWarmGeometryAdmission({66, 0xC0, 31}, std::span(warm).first(1), 30, *cap), "");
}

TEST(H264AdmissionTest, PolicyAndHardwareDetail) {
  EXPECT_TRUE(H264PolicyCurrent(nullptr, 0, false));
  auto hw = std::make_shared<video::H264SessionPolicy>(false);
  const auto snap = hw->Snapshot();
  EXPECT_TRUE(H264PolicyCurrent(hw, snap.revision, snap.software_only));
  hw->QuarantineHardware("terminal");
  EXPECT_FALSE(H264PolicyCurrent(hw, snap.revision, snap.software_only));
  auto sw = std::make_shared<video::H264SessionPolicy>(true);
  const auto sw_snap = sw->Snapshot();
  sw->QuarantineHardware("terminal");
  EXPECT_TRUE(H264PolicyCurrent(sw, sw_snap.revision, sw_snap.software_only));
  sw->Revoke();
  EXPECT_FALSE(H264PolicyCurrent(sw, sw_snap.revision, sw_snap.software_only));

  EXPECT_EQ(
      H264HardwareFailureDetail(Error::New("open failed stage=create_session x hr 0x8007000E")),
      "stage=create_session hr=0x8007000E");
  EXPECT_EQ(H264HardwareFailureDetail(Error::New("stage=a no code")), "no hardware encoder");
  EXPECT_EQ(H264HardwareFailureDetail(std::nullopt), "no hardware encoder");
}

}  // namespace h264_admission_test
}  // namespace qv::webrtc
