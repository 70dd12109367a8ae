// Parameter sets written by a real encoder (x264 through ffmpeg's CLI), with
// what ffprobe and ffmpeg's trace_headers report for them as the expected
// values. Each stream is the encoder's output up to its first SEI: access
// unit delimiter, SPS and PPS with their start codes. Made with
//   ffmpeg -f lavfi -i testsrc=size=WxH:rate=R -frames:v 1 -pix_fmt yuv420p
//     -c:v libx264 -profile:v P [-level L] -x264-params aud=1
//     -bsf:v h264_mp4toannexb -f h264 out.h264
// The 1920x1080 streams code 1088 lines and crop 8 (frame_cropping_flag).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/codec.h"
#include "platform/h264level/level.h"
#include "video/h264/capability.h"
#include "video/h264/sps.h"
#include "video/h264/stream_check.h"

namespace qv::video {
namespace {

struct EncoderStream {
  const char* name;
  const char* hex;
  // ffprobe -show_streams
  int width, height, fps;
  const char* ffprobe_profile;
  int ffprobe_level;
  // trace_headers: constraint_set0..5 as the SPS byte
  int constraint_flags;
  bool level_was_chosen_by_x264;  // no -level given
};

const EncoderStream kStreams[] = {
    {"baseline 3.1 640x480",
     "000000010910000000016742c01fd900a03db0110000030001000003003c0f1832480000000168cb83cb20", 640,
     480, 30, "Constrained Baseline", 31, 0xc0, false},
    {"main 3.1 1280x720",
     "00000001091000000001674d401feca02802dd8088000003000800000301e078c18cb00000000168ebe3cb20",
     1280, 720, 30, "Main", 31, 0x40, false},
    {"high 4.0 1920x1080",
     "0000000109100000000167640028acd940780227e5c044000003000400000300f03c60c6580000000168ebe3cb22c"
     "0",
     1920, 1080, 30, "High", 40, 0x00, false},
    {"high auto 1920x1080",
     "0000000109100000000167640028acd940780227e5c044000003000400000300f03c60c6580000000168ebe3cb22c"
     "0",
     1920, 1080, 30, "High", 40, 0x00, true},
    {"high auto 1280x720",
     "000000010910000000016764001facd9405005bb0110000003001000000303c0f18319600000000168ebe3cb22c0",
     1280, 720, 30, "High", 31, 0x00, true},
    {"high auto 2560x1440 at 60",
     "0000000109100000000167640033acd9402800b5b011000003000100000300780f1831960000000168ebe3cb22c0",
     2560, 1440, 60, "High", 51, 0x00, true},
    {"high auto 3840x2160",
     "0000000109100000000167640033acd9403c0043ec0440000003004000000f03c60c65800000000168ebe3cb22c0",
     3840, 2160, 30, "High", 51, 0x00, true},
    {"high forced 3.1 at 1920x1080",
     "000000010910000000016764001facd940780227e5c044000003000400000300f03c60c6580000000168eae3cb22c"
     "0",
     1920, 1080, 30, "High", 31, 0x00, false},
    {"baseline 1b 176x144",
     "000000010910000000016742d00bd902c4ec0440000003004000000783c489920000000168cb83cb20", 176, 144,
     15, "Constrained Baseline", 11, 0xd0, false},
    {"main 1b 176x144",
     "00000001091000000001674d500beca162760220000003002000000303c1e244b2c00000000168ebe3cb20", 176,
     144, 15, "Main", 11, 0x50, false},
    {"high 1b 176x144",
     "0000000109100000000167640009acd942c4ec0440000003004000000783c48965800000000168ebe3cb22c0",
     176, 144, 15, "High", 9, 0x00, false},
};

std::vector<std::uint8_t> Unhex(const char* hex) {
  auto bytes = HexDecode(hex);
  EXPECT_TRUE(bytes.has_value());
  const std::string& s = bytes.value();
  return {s.begin(), s.end()};
}

// ffprobe's profile names for what the SPS bytes say.
std::string FFprobeProfileName(const SPSProfileLevel& sps) {
  switch (sps.profile_idc) {
    case 66:
      return (sps.constraint_flags & platform::kH264ConstraintSet1) ? "Constrained Baseline"
                                                                    : "Baseline";
    case 77:
      return "Main";
    case 100:
      return "High";
    default:
      return "?";
  }
}

H264Capability EncoderCap(const char* text) {
  auto cap = ParseH264Capability(text);
  EXPECT_TRUE(cap.has_value()) << text;
  return cap.value_or(H264Capability{});
}

TEST(EncoderStreamTest, SPSBytesMatchFFprobe) {
  for (const EncoderStream& s : kStreams) {
    SCOPED_TRACE(s.name);
    const auto sps = ParseAnnexBSPS(Unhex(s.hex));
    ASSERT_TRUE(sps.has_value());
    EXPECT_EQ(sps->level_idc, s.ffprobe_level);
    EXPECT_EQ(sps->constraint_flags, s.constraint_flags);
    EXPECT_EQ(FFprobeProfileName(*sps), s.ffprobe_profile);
  }
}

TEST(EncoderStreamTest, EncoderProfilesAreRecognised) {
  const struct {
    const char* stream;
    const char* profile;
    const char* sub_profile;
    platform::H264Level level;
  } kCases[] = {
      {"baseline 3.1 640x480", "constrained-baseline", "constrained-baseline", {31, false}},
      {"main 3.1 1280x720", "main", "main", {31, false}},
      {"high 4.0 1920x1080", "high", "high", {40, false}},
      {"baseline 1b 176x144", "constrained-baseline", "constrained-baseline", {11, true}},
      {"main 1b 176x144", "main", "main", {11, true}},
      {"high 1b 176x144", "high", "high", {}},  // x264 writes level_idc 9, which High lacks
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stream);
    const EncoderStream* s = nullptr;
    for (const EncoderStream& e : kStreams) {
      if (std::string_view(e.name) == c.stream) s = &e;
    }
    ASSERT_NE(s, nullptr);
    const auto sps = ParseAnnexBSPS(Unhex(s->hex));
    ASSERT_TRUE(sps.has_value());
    EXPECT_EQ(sps->Profile(), H264Profile(c.profile));
    EXPECT_TRUE(sps->MatchesProfile(H264Profile(c.profile)));
    EXPECT_EQ(platform::H264SubProfileFrom(sps->profile_idc, sps->constraint_flags), c.sub_profile);
    EXPECT_EQ(platform::H264LevelFromBytes(sps->profile_idc, sps->constraint_flags, sps->level_idc),
              c.level);
  }
}

// Where x264 chose the level itself, it chose the lowest that holds the
// frames, as our level choice does.
TEST(EncoderStreamTest, LevelChoiceAgreesWithX264) {
  const H264Capability chrome_high_5_2 =
      EncoderCap("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640034");
  for (const EncoderStream& s : kStreams) {
    if (!s.level_was_chosen_by_x264) continue;
    SCOPED_TRACE(s.name);
    const std::vector<H264FrameGeometry> frames = {{s.width, s.height}};
    const auto level = SelectH264LevelForGeometries(frames, s.fps, chrome_high_5_2);
    ASSERT_TRUE(level.has_value());
    EXPECT_EQ(level->idc, s.ffprobe_level);
    EXPECT_FALSE(level->one_b);
  }
}

TEST(EncoderStreamTest, StreamCheckAgainstBrowserOffers) {
  const struct {
    const char* stream;
    const char* offer;
    std::vector<std::string> reasons;
  } kCases[] = {
      {"baseline 3.1 640x480",
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
       {}},
      {"baseline 3.1 640x480",
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f",
       {}},
      {"baseline 3.1 640x480",
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f",
       {"actual sub-profile \"constrained-baseline\" is not decodable under negotiated "
        "sub-profile \"high\""}},
      {"main 3.1 1280x720",
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f",
       {}},
      {"high 4.0 1920x1080",
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640034",
       {}},
      {"high 4.0 1920x1080",
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f",
       {"actual level 4.0 exceeds receiver maximum level 3.1"}},
      {"high auto 3840x2160",
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640034",
       {}},
      {"high forced 3.1 at 1920x1080",
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640034",
       {"macroblock count 8160 exceeds limit 3600 for level 3.1",
        "macroblock rate 244800 exceeds limit 108000 for level 3.1"}},
      {"baseline 1b 176x144",
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
       {}},
      {"main 1b 176x144",
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f",
       {}},
      {"high 1b 176x144",
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f",
       {"actual SPS level 09 for profile 64 is unknown or unsupported"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.stream << " / " << c.offer);
    const EncoderStream* s = nullptr;
    for (const EncoderStream& e : kStreams) {
      if (std::string_view(e.name) == c.stream) s = &e;
    }
    ASSERT_NE(s, nullptr);
    const auto sps = ParseAnnexBSPS(Unhex(s->hex));
    ASSERT_TRUE(sps.has_value());
    const H264StreamCheck check =
        CheckH264ActualStream(sps->profile_idc, sps->constraint_flags, sps->level_idc, s->width,
                              s->height, s->fps, EncoderCap(c.offer));
    EXPECT_EQ(check.reasons, c.reasons);
    EXPECT_EQ(check.ok, c.reasons.empty());
  }
}

}  // namespace
}  // namespace qv::video
