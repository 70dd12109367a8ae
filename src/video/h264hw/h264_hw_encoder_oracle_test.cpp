// The prepared H.264 encoder on the real x264 session, checked by an
// independent decoder: ffprobe must decode every frame at the configured
// size, see keyframes exactly where the encoder said (forced ones included),
// report the requested profile and level, and decode every keyframe on its
// own (so each carries its parameter sets); ffmpeg's PSNR of the decoded
// moving pattern must stay above 35 dB at the automatic bitrate, and a
// bitrate change must show in the stream's rate.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/scoped_temp_dir.h"
#include "video/h264hw/h264_hw_encoder.h"
#include "video/h264hw/hw_oracle.h"

// libx265 keeps frame-filter buffers past x265_encoder_close (the encoder
// list probes it); that is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace qv::video {
namespace {

using hworacle::Bytes;

struct StreamCase {
  const char* name;
  const char* profile;
  int level;  // 0: automatic
  int width, height;
  bool rgba;  // feed Encode instead of EncodeBGRA
  const char* want_ffprobe_profile;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class H264HWEncoderOracleTest : public testing::TestWithParam<StreamCase> {};

TEST_P(H264HWEncoderOracleTest, PreparedStreamDecodesAsRequested) {
  const StreamCase& c = GetParam();
  constexpr int kFrames = 60;
  const std::set<int> forced = {17, 41};

  EncoderConfig config;
  config.width = c.width;
  config.height = c.height;
  config.fps = 30;
  config.bitrate = hworacle::AutomaticBitrate(c.width, c.height, 30);
  config.h264_profile = H264Profile(c.profile);
  config.h264_level = c.level;
  hworacle::PacedClock pace(30);
  auto made = NewH264HWEncoder(config, pace.Env());
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  H264HWEncoder& enc = **made;
  EXPECT_EQ(enc.EncoderBackend(), (EncoderBackendInfo{"VideoToolbox-H264", false}));

  auto sps = enc.PrepareH264(Context::Background());
  ASSERT_TRUE(sps.has_value()) << sps.error().Text();
  EXPECT_TRUE(H264SPSMatchesRequested(*sps, H264Profile(c.profile)));
  if (c.level > 0) {
    EXPECT_EQ(sps->level_idc, c.level);
  }

  auto dir = ScopedTempDir::Create(std::filesystem::temp_directory_path());
  ASSERT_TRUE(dir.has_value());
  const auto stream_file = dir->path() / "stream.h264";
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
    const std::vector<int> types = hworacle::NalTypes(out->data, false);
    if (out->keyframe) {
      keyframe_outputs.push_back(out->data);
      ASSERT_GE(types.size(), 3u);
      EXPECT_EQ(types[0], 7);
      EXPECT_EQ(types[1], 8);
      EXPECT_EQ(types.back(), 5);
      EXPECT_EQ(ParseAnnexBSPS(out->data), *sps) << "every IDR carries the primed SPS";
    } else {
      for (int t : types) EXPECT_TRUE(t != 7 && t != 8 && t != 5) << "type " << t;
    }
    hworacle::AppendFile(stream_file, out->data);
    hworacle::AppendFile(reference_file, bgra);
  }
  std::vector<bool> want_keys(kFrames, false);
  want_keys[0] = true;
  for (int f : forced) want_keys[static_cast<std::size_t>(f)] = true;
  EXPECT_EQ(keyframes, want_keys);

  H264PrepareStats stats = enc.PrepareH264Stats();
  EXPECT_TRUE(stats.reset_verified);
  EXPECT_FALSE(stats.pending_first_real_idr);
  EXPECT_EQ(stats.first_real_idr_input, 0);

  hworacle::Probe probe = hworacle::RunFFprobe(stream_file, "h264");
  ASSERT_EQ(probe.exit_code, 0);
  ASSERT_EQ(probe.frames.size(), static_cast<std::size_t>(kFrames));
  for (std::size_t i = 0; i < probe.frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(probe.frames[i]["key_frame"], keyframes[i] ? "1" : "0");
    EXPECT_EQ(probe.frames[i]["width"], std::to_string(c.width));
    EXPECT_EQ(probe.frames[i]["height"], std::to_string(c.height));
  }
  EXPECT_EQ(probe.stream["codec_name"], "h264");
  EXPECT_EQ(probe.stream["profile"], c.want_ffprobe_profile);
  EXPECT_EQ(probe.stream["level"], std::to_string(sps->level_idc));

  for (std::size_t k = 0; k < keyframe_outputs.size(); ++k) {
    SCOPED_TRACE(::testing::Message() << "keyframe output " << k);
    auto file = dir->path() / ("key" + std::to_string(k) + ".h264");
    hworacle::WriteFile(file, keyframe_outputs[k]);
    hworacle::Probe one = hworacle::RunFFprobe(file, "h264");
    ASSERT_EQ(one.frames.size(), 1u);
    EXPECT_EQ(one.frames[0]["key_frame"], "1");
  }

  auto psnr = hworacle::StreamPSNR(stream_file, "h264", reference_file, c.width, c.height,
                                   dir->path() / "psnr.log");
  ASSERT_TRUE(psnr.has_value());
  EXPECT_EQ(psnr->frames, kFrames);
  EXPECT_GT(psnr->db, 35.0) << "worst frame " << psnr->min_db << " dB";
  enc.Close();
}

INSTANTIATE_TEST_SUITE_P(
    Streams, H264HWEncoderOracleTest,
    testing::Values(StreamCase{"main_3_1", "main", 31, 640, 360, false, "Main"},
                    StreamCase{"high_4_0_720p_rgba", "high", 40, 1280, 720, true, "High"},
                    StreamCase{"baseline_3_2", "baseline", 32, 640, 360, false,
                               "Constrained Baseline"},
                    StreamCase{"constrained_baseline_auto", "constrained-baseline", 0, 640, 360,
                               false, "Constrained Baseline"},
                    StreamCase{"default_profile_auto", "", 0, 854, 480, false, "High"}),
    [](const testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

TEST(H264HWEncoderOracle, RefusedLevelFallsBackAndPreparationSaysSo) {
  // 1080p breaks level 3.1's frame size: the session refuses that level and
  // opens at the automatic one, which preparation then reports as too high.
  EncoderConfig config;
  config.width = 1920;
  config.height = 1080;
  config.fps = 30;
  config.bitrate = hworacle::AutomaticBitrate(1920, 1080, 30);
  config.h264_profile = H264Profile("high");
  config.h264_level = 31;
  auto made = NewH264HWEncoder(config);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  EXPECT_EQ((*made)->GetProfile(), "H264_High_AutoLevel");
  auto sps = (*made)->PrepareH264(Context::Background());
  ASSERT_FALSE(sps.has_value());
  EXPECT_EQ(sps.error().Text(), "prepared SPS level 40 exceeds requested level 31");
  auto frame = (*made)->EncodeBGRA(Bytes(4 * 1920 * 1080, 0), 1920, 1080);
  ASSERT_FALSE(frame.has_value());
  EXPECT_TRUE(Is(frame.error(), ErrH264PreparationFailed()));
}

// A quarter of a 640x360 picture keeps the run cheap under the sanitizer:
// with the moving pattern, a session left at its first rate still spends it
// there (2.00 Mb/s and 0.70 Mb/s at 320x180), far outside the tolerance
// around the new rate.
TEST(H264HWEncoderOracle, BitrateChangeIsHonoured) {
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
    config.h264_profile = H264Profile("high");
    hworacle::PacedClock pace(30);
    auto made = NewH264HWEncoder(config, pace.Env());
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    const double rate = hworacle::RateAfterChange(**made, pace, kWidth, kHeight, c.to);
    EXPECT_NEAR(rate, static_cast<double>(c.to), 0.15 * static_cast<double>(c.to));
  }
}

}  // namespace
}  // namespace qv::video
