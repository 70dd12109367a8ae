#include "webrtc/codec/factories.h"

#include <gtest/gtest.h>

#include "core/fake_clock.h"
#include "video/contracts/errors.h"
#include "webrtc/codec/testing_encoders.h"

namespace qv::webrtc {
// Named, not anonymous: the unity build puts several test files in one unit.
namespace factories_test {

using testing::ScriptedEncoder;

video::EncoderConfig Config(int width, int height, std::int64_t bitrate, int fps) {
  video::EncoderConfig c;
  c.width = width;
  c.height = height;
  c.bitrate = bitrate;
  c.fps = fps;
  return c;
}

// Backends that record which constructor ran and with what.
struct Recorder {
  std::vector<std::string> calls;
  EncoderBackends Backends() {
    auto make = [this](std::string name) {
      return [this, name](const video::EncoderConfig& c) -> video::EncoderResult {
        calls.push_back(Sprintf("%s %dx%d", name, c.width, c.height));
        return std::unique_ptr<video::Encoder>(std::make_unique<ScriptedEncoder>(name));
      };
    };
    return {.new_h265 = make("H265"),
            .new_h264 = make("H264"),
            .new_h264_software = [this](const video::EncoderConfig&) -> video::EncoderResult {
              calls.push_back("H264 software");
              return Fail(video::ErrHardwareH264Unavailable());
            },
            .new_vp8 = [this](int w, int h, int kbps, int fps) -> video::EncoderResult {
              calls.push_back(Sprintf("VP8 %dx%d %d kbps %d fps", w, h, kbps, fps));
              return std::unique_ptr<video::Encoder>(std::make_unique<ScriptedEncoder>("VP8"));
            }};
  }
};

TEST(EncoderFactoryTest, DefaultAndSoftwareOnlyByCodecName) {
  const video::EncoderConfig config = Config(1920, 1080, 0, 30);
  const struct {
    const char* name;
    bool software_only;
    std::string codec;
    std::string want_call;   // empty: no constructor runs
    std::string want_error;  // empty: an encoder
  } kCases[] = {
      {"av1", false, "AV1", "", "AV1 hardware encoding not available on this platform"},
      {"vp8 automatic rate", false, "VP8", "VP8 1920x1080 9331 kbps 30 fps", ""},
      {"h264", false, "H264", "H264 1920x1080", ""},
      {"h265", false, "H265", "H265 1920x1080", ""},
      {"lower-case name", false, "h264", "", "unsupported video codec \"h264\""},
      {"sw av1", true, "AV1", "", "AV1: no hardware encoder in a software-only session"},
      {"sw h265", true, "H265", "", "H265: no hardware encoder in a software-only session"},
      {"sw h264", true, "H264", "H264 software", "video: hardware H.264 encoder unavailable"},
      {"sw vp8", true, "VP8", "VP8 1920x1080 9331 kbps 30 fps", ""},
      {"sw unknown", true, "VP9", "", "unsupported video codec \"VP9\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    EncoderFactory f = c.software_only ? SoftwareOnlyEncoderFactory(rec.Backends())
                                       : DefaultEncoderFactory(rec.Backends());
    auto got = f(c.codec, config);
    std::vector<std::string> want;
    if (!c.want_call.empty()) want.push_back(c.want_call);
    EXPECT_EQ(rec.calls, want);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.want_error);
    }
  }
}

TEST(EncoderFactoryTest, VP8RateRule) {
  EXPECT_EQ(VP8BitrateKbps(0, 1920, 1080, 30), 9331);
  EXPECT_EQ(VP8BitrateKbps(0, 640, 360, 5), 1000);
  EXPECT_EQ(VP8BitrateKbps(500, 1920, 1080, 30), 1);
  EXPECT_EQ(VP8BitrateKbps(2'500'000, 1920, 1080, 30), 2500);
}

TEST(EncoderFactoryTest, CodecForMime) {
  EXPECT_EQ(EncoderCodecForMime("video/h264"), "H264");
  EXPECT_EQ(EncoderCodecForMime("VIDEO/H265"), "H265");
  EXPECT_EQ(EncoderCodecForMime("video/AV1"), "AV1");
  EXPECT_EQ(EncoderCodecForMime("video/VP8"), "VP8");
  EXPECT_EQ(EncoderCodecForMime("video/VP9"), "");
  EXPECT_EQ(EncoderCodecForMime("audio/opus"), "");
}

TEST(EncoderConstructionTraceTest, BeginAndEndLines) {
  testing::LogCapture logs;
  FakeClock clock;
  video::EncoderConfig config = Config(1280, 720, 2'000'000, 30);
  config.h264_profile = video::H264Profile("constrained-baseline");
  config.h264_level = 31;
  ScriptedEncoder encoder("H264");
  EncoderConstructionTrace ok(clock, "primary_initial", "H264", TraceRecipe{66, 0xC0}, config);
  clock.Advance(std::chrono::milliseconds(42));
  ok.End(&encoder, std::nullopt);
  EncoderConstructionTrace failed(clock, "unspecified", "VP8", std::nullopt, config);
  failed.End(nullptr, Error::New("no \"vp8\"\nhere"));
  EncoderConstructionTrace nil(clock, "unspecified", "VP8", std::nullopt, config);
  nil.End(nullptr, std::nullopt);
  EXPECT_EQ(failed.seq(), ok.seq() + 1);
  const auto lines = logs.Matching("[ENC-TRACE]");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], Sprintf("[ENC-TRACE] seq=%d phase=begin purpose=primary_initial codec=H264 "
                              "width=1280 height=720 fps=30 bitrate=2000000 "
                              "profile=constrained-baseline level=31 recipe_idc=66 "
                              "recipe_constraints=0xc0",
                              ok.seq()));
  EXPECT_EQ(lines[1], Sprintf("[ENC-TRACE] seq=%d phase=end purpose=primary_initial codec=H264 "
                              "result=ok duration_ms=42 error=\"\"",
                              ok.seq()));
  EXPECT_NE(lines[2].find("recipe_idc=0 recipe_constraints=0x0"), std::string::npos);
  EXPECT_NE(lines[3].find("result=error duration_ms=0 error=\"no \\\"vp8\\\"here\""),
            std::string::npos)
      << lines[3];
  EXPECT_NE(lines[5].find("result=nil_encoder"), std::string::npos);
}

TEST(BoundedDetailTest, DropsControlsAndCutsAtTheBound) {
  const std::string printable(2048, 'a');
  const std::string kCut = "...(truncated)";
  EXPECT_EQ(BoundedCodecLogDetail(printable), printable + kCut);
  EXPECT_EQ(BoundedCodecLogDetail(std::string(2047, 'a')), std::string(2047, 'a'));
  EXPECT_EQ(BoundedCodecLogDetail("a\tb\x7f"
                                  "c\r\n"),
            "abc");
  EXPECT_EQ(BoundedCodecLogDetail("x\xff"
                                  "y"),
            "x\xEF\xBF\xBDy");
  EXPECT_EQ(BoundedCodecLogDetail("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(BoundedEncoderTraceDetail(std::string(600, 'b')), std::string(512, 'b') + kCut);
}

}  // namespace factories_test
}  // namespace qv::webrtc
