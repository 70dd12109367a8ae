#include "webrtc/codec/negotiated_encoders.h"

#include <gtest/gtest.h>

#include "core/fake_clock.h"
#include "video/contracts/errors.h"
#include "webrtc/codec/h264_guard.h"
#include "webrtc/codec/testing_encoders.h"

namespace qv::webrtc {
// Named, not anonymous: the unity build puts several test files in one unit.
namespace negotiated_encoders_test {

using testing::ScriptedEncoder;

std::shared_ptr<rtc::peer::StaticSampleTrack> Track(std::string mime, std::string fmtp) {
  return std::make_shared<rtc::peer::StaticSampleTrack>(
      rtc::peer::CodecParameters{std::move(mime), 90000, 0, std::move(fmtp), {}, 96}, "video-1",
      "quorvane-screen-1");
}

video::EncoderConfig Config() {
  video::EncoderConfig c;
  c.width = 1280;
  c.height = 720;
  c.fps = 30;
  c.bitrate = 2'000'000;
  return c;
}

struct Script {
  std::vector<std::string> calls;
  std::vector<std::shared_ptr<testing::EncoderLog>> logs;
  std::function<void(ScriptedEncoder&)> shape = [](ScriptedEncoder&) {};
  std::optional<Error> fail;
  EncoderFactory Factory() {
    return [this](std::string_view codec, const video::EncoderConfig& c) -> video::EncoderResult {
      calls.push_back(
          Sprintf("%s %s %d %d", codec, c.h264_profile.name(), c.h264_level, c.bitrate));
      if (fail) return Fail(*fail);
      auto e = std::make_unique<ScriptedEncoder>(std::string(codec));
      logs.push_back(e->log());
      shape(*e);
      return std::unique_ptr<video::Encoder>(std::move(e));
    };
  }
};

TEST(NegotiatedEncodersTest, NonH264TracksGetTheirCodec) {
  FakeClock clock;
  Script script;
  NegotiatedEncoderEnv env;
  env.clock = &clock;
  env.factory = script.Factory();
  auto vp8 = CreateEncoderForNegotiatedTrack(env, Track("video/VP8", "").get(), Config());
  ASSERT_TRUE(vp8.has_value());
  EXPECT_EQ((*vp8)->GetCodec(), "VP8");

  EXPECT_EQ(CreateEncoderForNegotiatedTrack(env, nullptr, Config()).error().Text(),
            "no negotiated video track");
  EXPECT_EQ(
      CreateEncoderForNegotiatedTrack(env, Track("video/VP9", "").get(), Config()).error().Text(),
      "unsupported negotiated video codec \"video/VP9\"");
  NegotiatedEncoderEnv real;
  real.clock = &clock;
  EXPECT_EQ(
      CreateEncoderForNegotiatedTrack(real, Track("video/AV1", "").get(), Config()).error().Text(),
      "AV1 encoder unavailable for negotiated codec: AV1 hardware encoding not available on "
      "this platform");
  script.shape = [](ScriptedEncoder& e) { e.set_profile("HEVC_Main_AutoLevel"); };
  auto hevc2 =
      CreateEncoderForNegotiatedTrack(env, Track("video/H265", "profile-id=2").get(), Config());
  ASSERT_FALSE(hevc2.has_value());
  EXPECT_EQ(hevc2.error().Text(),
            "H265 encoder profile \"HEVC_Main_AutoLevel\" is incompatible with negotiated "
            "video/H265 fmtp \"profile-id=2\"");
  EXPECT_EQ(script.logs.back()->closes.load(), 1) << "the refused encoder is closed";
}

TEST(NegotiatedEncodersTest, H264TrackGetsAGuardedAdmittedEncoder) {
  FakeClock clock;
  Script script;
  script.shape = [](ScriptedEncoder& e) { e.set_prepare(video::SPSProfileLevel{66, 0xC0, 31}); };
  std::atomic<std::int64_t> ceiling{1'500'000};
  NegotiatedEncoderEnv env;
  env.clock = &clock;
  env.factory = script.Factory();
  env.path_ceiling = &ceiling;
  auto track = Track("video/H264", "packetization-mode=1;profile-level-id=42e01f");
  auto got = CreateEncoderForNegotiatedTrack(env, track.get(), Config());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_NE(dynamic_cast<H264GuardEncoder*>(got->get()), nullptr);
  EXPECT_EQ(script.calls, std::vector<std::string>{"H264 constrained-baseline 31 1500000"});

  // Every recipe's SPS refused: the reasons name it, each encoder closed.
  script.shape = [](ScriptedEncoder& e) { e.set_prepare(video::SPSProfileLevel{100, 0, 31}); };
  auto refused = CreateEncoderForNegotiatedTrack(env, track.get(), Config());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Text().starts_with(
      "H264 encoder rejected for negotiated video/H264 fmtp "
      "\"packetization-mode=1;profile-level-id=42e01f\": prepared H264 SPS 64001f rejected: "))
      << refused.error().Text();
  EXPECT_EQ(script.logs.back()->closes.load(), 1);

  // Hardware unavailable and no software encoder here.
  script.fail = video::ErrHardwareH264Unavailable();
  auto none = CreateEncoderForNegotiatedTrack(env, track.get(), Config());
  EXPECT_EQ(none.error().Text(),
            "H264 encoder unavailable for negotiated codec: video: hardware H.264 encoder "
            "unavailable");

  EXPECT_EQ(H264CapabilityForTrack(Track("video/VP8", "").get()).error().Text(),
            "negotiated track is video/VP8, not H264");
  EXPECT_TRUE(
      H264CapabilityForTrack(
          Track("video/H264", "packetization-mode=1;profile-level-id=42e01f;max-foo=1").get())
          .error()
          .Text()
          .starts_with("unsupported H264 capability extensions"));
}

}  // namespace negotiated_encoders_test
}  // namespace qv::webrtc
