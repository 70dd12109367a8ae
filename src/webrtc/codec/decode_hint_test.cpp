#include "webrtc/codec/decode_hint.h"

#include <gtest/gtest.h>

namespace qv::webrtc {
// Named, not anonymous: the unity build puts several test files in one unit.
namespace decode_hint_test {

using enum DecodeSupport;

std::string Sdp(std::string video_attrs, std::string audio_attrs = "") {
  return "v=0\r\ns=-\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n" + audio_attrs +
         "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n" + video_attrs;
}

TEST(DecodeHintTest, ReadsTheAttributeStrictly) {
  const std::string kFull = "a=x-quorvane-decode:av1=hw;hevc=sw;h264=hw;vp8=sw;size=1920x1080";
  const struct {
    const char* name;
    std::string line;
    std::optional<DecodeHint> want;
  } kCases[] = {
      {"full", kFull,
       DecodeHint{
           {{"AV1", kHardware}, {"HEVC", kSoftware}, {"H264", kHardware}, {"VP8", kSoftware}},
           1920,
           1080}},
      {"trailing semicolon", kFull + ";", std::nullopt},
      {"repeated codec", "a=x-quorvane-decode:h264=hw;h264=sw", std::nullopt},
      {"values lower-cased, blanks around", "a=x-quorvane-decode: h264 = HW ",
       DecodeHint{{{"H264", kHardware}}, 0, 0}},
      {"h265 is unknown: no codec item", "a=x-quorvane-decode:h265=hw", std::nullopt},
      {"unknown keys ignored", "a=x-quorvane-decode:vp9=hw;vp8=no",
       DecodeHint{{{"VP8", kNo}}, 0, 0}},
      {"invalid size ignored", "a=x-quorvane-decode:h264=hw;size=0x0",
       DecodeHint{{{"H264", kHardware}}, 0, 0}},
      {"later size wins", "a=x-quorvane-decode:size=10x10;h264=sw;SIZE=640x 360",
       DecodeHint{{{"H264", kSoftware}}, 640, 360}},
      {"size only", "a=x-quorvane-decode:size=640x360", std::nullopt},
      {"bad value", "a=x-quorvane-decode:h264=maybe", std::nullopt},
      {"item without =", "a=x-quorvane-decode:h264", std::nullopt},
      {"empty", "a=x-quorvane-decode:", std::nullopt},
      {"over 200 bytes", "a=x-quorvane-decode:h264=hw;" + std::string(180, ' ') + "vp8=sw",
       std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseDecodeHintAttribute(c.line), c.want);
  }
  EXPECT_EQ(ParseDecodeHintSize("16384x1"), (std::pair{16384, 1}));
  EXPECT_EQ(ParseDecodeHintSize("16385x1"), std::nullopt);
  EXPECT_EQ(ParseDecodeHintSize("-1x5"), std::nullopt);
}

TEST(DecodeHintTest, OnlyTheFirstLineOfAVideoSectionCounts) {
  const std::string kHint = "a=x-quorvane-decode:h264=hw\r\n";
  EXPECT_EQ(ParseDecodeHint(Sdp(kHint)), (DecodeHint{{{"H264", kHardware}}, 0, 0}));
  EXPECT_EQ(ParseDecodeHint(Sdp("", kHint)), std::nullopt) << "the audio section's is not seen";
  EXPECT_EQ(ParseDecodeHint(Sdp("a=x-quorvane-decode:h264=hw;\r\n" + kHint)), std::nullopt)
      << "the first line decides, valid or not";
  EXPECT_EQ(ParseDecodeHint(Sdp("a=x-quorvane-decode:vp8=sw \t\r\n")),
            (DecodeHint{{{"VP8", kSoftware}}, 0, 0}));
  EXPECT_EQ(ParseDecodeHint("m=video 9 X 96\ra=x-quorvane-decode:vp8=no\r"),
            (DecodeHint{{{"VP8", kNo}}, 0, 0}));
}

TEST(DecodeHintTest, MemoryKeepsTheLastValidHint) {
  DecodeHintMemory memory;
  EXPECT_EQ(memory.Resolve(Sdp(""), false), std::nullopt);
  const DecodeHint first{{{"H264", kHardware}}, 0, 0};
  EXPECT_EQ(memory.Resolve(Sdp("a=x-quorvane-decode:h264=hw\r\n"), false), first);
  EXPECT_EQ(memory.Resolve(Sdp("a=x-quorvane-decode:h264=hw;\r\n"), false), first);
  EXPECT_EQ(memory.Resolve(Sdp(""), false), first);
  EXPECT_EQ(memory.Resolve(Sdp("a=x-quorvane-decode:vp8=hw\r\n"), true), std::nullopt);
  EXPECT_EQ(memory.Resolve(Sdp(""), false), first) << "a disabled lookup changes nothing";
}

TEST(DecodeHintTest, DisabledOnlyByExactlyOne) {
  auto env = [](std::optional<std::string> v) {
    return [v](const std::string& name) -> std::optional<std::string> {
      return name == "QUORVANE_DISABLE_DECODE_HINT" ? v : std::nullopt;
    };
  };
  EXPECT_TRUE(DecodeHintDisabled(env(" 1 ")));
  EXPECT_FALSE(DecodeHintDisabled(env("true")));
  EXPECT_FALSE(DecodeHintDisabled(env(std::nullopt)));
}

}  // namespace decode_hint_test
}  // namespace qv::webrtc
