// The HEVC encoder on the real x265 session, checked by an independent
// decoder: ffprobe must decode every frame at the configured size as Main
// profile, see keyframes exactly where the encoder said (forced ones
// included) and decode each keyframe on its own (VPS, SPS and PPS travel
// with it); ffmpeg's PSNR of the decoded moving pattern must stay above
// 35 dB at the automatic bitrate, and a bitrate change must show in the
// stream's rate.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/scoped_temp_dir.h"
#include "platform/compression/compression_session.h"
#include "video/h264hw/hw_oracle.h"
#include "video/h265hw/h265_hw_encoder.h"

// libx265 keeps frame-filter buffers past x265_encoder_close; that is the
// library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace qv::video {
namespace {

using hworacle::Bytes;

struct StreamCase {
  const char* name;
  int width, height;
  bool rgba;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class H265HWEncoderOracleTest : public testing::TestWithParam<StreamCase> {};

TEST_P(H265HWEncoderOracleTest, StreamDecodes) {
  const StreamCase& c = GetParam();
  constexpr int kFrames = 60;
  const std::set<int> forced = {17, 41};

  // x265 itself, whether or not the switch offers it for HEVC.
  ASSERT_TRUE(platform::HEVCEncoderProbe());
  EncoderConfig config;
  config.width = c.width;
  config.height = c.height;
  config.fps = 30;
  config.bitrate = hworacle::AutomaticBitrate(c.width, c.height, 30);
  hworacle::PacedClock pace(30);
  auto made = NewH265HWEncoder(config, pace.Env());
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  H265HWEncoder& enc = **made;
  EXPECT_EQ(enc.GetProfile(), "HEVC_Main_AutoLevel");
  EXPECT_EQ(enc.EncoderBackend(), (EncoderBackendInfo{"VideoToolbox-HEVC", false}));

  auto dir = ScopedTempDir::Create(std::filesystem::temp_directory_path());
  ASSERT_TRUE(dir.has_value());
  const auto stream_file = dir->path() / "stream.hevc";
  const auto reference_file = dir->path() / "reference.bgra";
  hworacle::MovingPattern pattern(c.width, c.height);
  RGBAImage rgba{c.width, c.height, {}};
  std::vector<bool> keyframes;
  std::vector<Bytes> keyframe_outputs;
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(::testing::Message() << "frame " << i);
    pace.Tick();
    if (forced.contains(i)) enc.ForceKeyframe();
    // The source frame, kept for the PSNR reference; the RGBA path gets the
    // same picture swapped, copied into an image whose buffer is reused.
    const Bytes& bgra = pattern.BGRA(i);
    if (c.rgba) rgba.pix = pattern.RGBA(i);
    Result<EncodedFrame> out = c.rgba ? enc.Encode(rgba) : enc.EncodeBGRA(bgra, c.width, c.height);
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    ASSERT_FALSE(out->data.empty()) << "a zero-latency session answers every frame";
    keyframes.push_back(out->keyframe);
    const std::vector<int> types = hworacle::NalTypes(out->data, true);
    if (out->keyframe) {
      keyframe_outputs.push_back(out->data);
      ASSERT_GE(types.size(), 4u);
      EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + 3), (std::vector<int>{32, 33, 34}));
    } else {
      for (int t : types) EXPECT_TRUE(t < 32 || t > 34) << "type " << t;
    }
    hworacle::AppendFile(stream_file, out->data);
    hworacle::AppendFile(reference_file, bgra);
  }
  std::vector<bool> want_keys(kFrames, false);
  want_keys[0] = true;
  for (int f : forced) want_keys[static_cast<std::size_t>(f)] = true;
  EXPECT_EQ(keyframes, want_keys);
  EXPECT_EQ(enc.ConsecutiveFailures(), 0);

  hworacle::Probe probe = hworacle::RunFFprobe(stream_file, "hevc");
  ASSERT_EQ(probe.exit_code, 0);
  ASSERT_EQ(probe.frames.size(), static_cast<std::size_t>(kFrames));
  for (std::size_t i = 0; i < probe.frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(probe.frames[i]["key_frame"], keyframes[i] ? "1" : "0");
    EXPECT_EQ(probe.frames[i]["width"], std::to_string(c.width));
    EXPECT_EQ(probe.frames[i]["height"], std::to_string(c.height));
  }
  EXPECT_EQ(probe.stream["codec_name"], "hevc");
  EXPECT_EQ(probe.stream["profile"], "Main");

  for (std::size_t k = 0; k < keyframe_outputs.size(); ++k) {
    SCOPED_TRACE(::testing::Message() << "keyframe output " << k);
    auto file = dir->path() / ("key" + std::to_string(k) + ".hevc");
    hworacle::WriteFile(file, keyframe_outputs[k]);
    hworacle::Probe one = hworacle::RunFFprobe(file, "hevc");
    ASSERT_EQ(one.frames.size(), 1u);
    EXPECT_EQ(one.frames[0]["key_frame"], "1");
  }

  auto psnr = hworacle::StreamPSNR(stream_file, "hevc", reference_file, c.width, c.height,
                                   dir->path() / "psnr.log");
  ASSERT_TRUE(psnr.has_value());
  EXPECT_EQ(psnr->frames, kFrames);
  EXPECT_GT(psnr->db, 35.0) << "worst frame " << psnr->min_db << " dB";
  enc.Close();
}

INSTANTIATE_TEST_SUITE_P(Streams, H265HWEncoderOracleTest,
                         testing::Values(StreamCase{"bgra_640x360", 640, 360, false},
                                         StreamCase{"rgba_1280x720", 1280, 720, true}),
                         [](const testing::TestParamInfo<StreamCase>& info) {
                           return std::string(info.param.name);
                         });

// libx265 3.5 ignores a rate given to x265_encoder_reconfig, so this also
// proves that the session really moves to the new rate. A quarter of a
// 640x360 picture keeps the run cheap under the sanitizer: with the noise,
// a session left at its first rate still spends it there (1.96 Mb/s and
// 0.69 Mb/s at 320x180), far outside the tolerance.
TEST(H265HWEncoderOracle, BitrateChangeIsHonoured) {
  struct Case {
    std::int64_t from, to;
  };
  const Case cases[] = {{2'000'000, 700'000}, {700'000, 1'800'000}};
  constexpr int kWidth = 320;
  constexpr int kHeight = 180;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to);
    EncoderConfig config;
    config.width = kWidth;
    config.height = kHeight;
    config.fps = 30;
    config.bitrate = c.from;
    hworacle::PacedClock pace(30);
    auto made = NewH265HWEncoder(config, pace.Env());
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    const double rate = hworacle::RateAfterChange(**made, pace, kWidth, kHeight, c.to);
    EXPECT_NEAR(rate, static_cast<double>(c.to), 0.15 * static_cast<double>(c.to));
  }
}

}  // namespace
}  // namespace qv::video
