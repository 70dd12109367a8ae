#include "webrtc/codec/offered_codecs.h"

#include <gtest/gtest.h>

#include "core/format.h"
#include "webrtc/stack_config.h"

namespace qv::webrtc {
// Named, not anonymous: the unity build puts several test files in one unit.
namespace offered_codecs_test {

std::string Offer(std::string_view video_lines) {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + std::string(video_lines);
}

std::vector<std::string> Describe(const std::vector<CodecParameters>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    out.push_back(
        Sprintf("%d %s/%d/%d %s", r.payload_type, r.mime_type, r.clock_rate, r.channels, r.fmtp));
  }
  return out;
}

TEST(OfferedCodecsTest, ReadsTheVideoRowsOfAnOffer) {
  const struct {
    const char* name;
    std::string sdp;
    std::vector<std::string> want;
  } kCases[] = {
      {"no video", Offer("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n"), {}},
      {"no rtpmap: static types get no default", Offer("m=video 9 UDP/TLS/RTP/SAVPF 26\r\n"), {}},
      {"names in any case, HEVC is H265",
       Offer("m=video 9 UDP/TLS/RTP/SAVPF 96 97 98\r\na=rtpmap:96 h264/90000\r\n"
             "a=rtpmap:97 HEVC/90000\r\na=rtpmap:98 vp8/90000\r\n"),
       {"96 video/H264/90000/0 ", "97 video/H265/90000/0 ", "98 video/VP8/90000/0 "}},
      {"companions skipped by name and by apt",
       Offer("m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99\r\na=rtpmap:96 VP8/90000\r\n"
             "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\na=rtpmap:98 VP8/90000\r\n"
             "a=fmtp:98 apt=96\r\na=rtpmap:99 ulpfec/90000\r\n"),
       {"96 video/VP8/90000/0 "}},
      {"absurd, malformed and repeated payload types",
       Offer("m=video 9 UDP/TLS/RTP/SAVPF 300 -1 x 96 96\r\na=rtpmap:300 VP8/90000\r\n"
             "a=rtpmap:-1 VP8/90000\r\na=rtpmap:x VP8/90000\r\na=rtpmap:96 VP8/90000\r\n"),
       {"96 video/VP8/90000/0 "}},
      {"bad clock rate ignored, later rtpmap and fmtp win",
       Offer("m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=rtpmap:96 VP8/ninety\r\n"
             "a=rtpmap:97 VP8/1\r\na=rtpmap:97 VP8/90000/2\r\na=fmtp:97 a=1\r\n"
             "a=fmtp:97  b=2 \r\n"),
       {"97 video/VP8/90000/2 b=2"}},
      {"every video section contributes, LF only",
       Offer("m=video 9 UDP/TLS/RTP/SAVPF 96\nm=video 9 UDP/TLS/RTP/SAVPF 100\n"
             "a=rtpmap:96 VP8/90000\na=rtpmap:100 AV1/90000\n"),
       {"96 video/VP8/90000/0 ", "100 video/AV1/90000/0 "}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(ParseVideoCodecsFromSDP(c.sdp)), c.want);
  }
}

TEST(OfferedCodecsTest, FmtpAndSummary) {
  auto p = ParseFmtpParameters(" Profile-Level-Id=42E01F; packetization-mode=1;;flag;x=1;x=2");
  EXPECT_EQ(p["profile-level-id"], "42E01F");
  EXPECT_EQ(p["packetization-mode"], "1");
  EXPECT_TRUE(p.contains("flag"));
  EXPECT_EQ(p["x"], "2");
  std::vector<CodecParameters> rows;
  for (int i = 0; i < 9; ++i)
    rows.push_back({"video/VP8", 90000, 0, i == 0 ? "a=\"b\"" : "", {}, 96});
  EXPECT_EQ(SummarizeOfferedCodecs(rows),
            "video/VP8/90000 fmtp=\"a=\\\"b\\\"\", video/VP8/90000, video/VP8/90000, "
            "video/VP8/90000, video/VP8/90000, video/VP8/90000, video/VP8/90000, "
            "video/VP8/90000, ...");
}

// Pairing against the host's own registered rows.
TEST(OfferedCodecsTest, PairsOfferedRowsWithTheRegisteredRows) {
  const auto registered = SupportedVideoCodecs();
  auto h264 = [](int pt, std::string fmtp) {
    return CodecParameters{"video/H264", 90000, 0, std::move(fmtp), {}, static_cast<uint8_t>(pt)};
  };
  const struct {
    const char* name;
    std::vector<CodecParameters> offered;
    std::string mime;
    std::vector<std::string> want;  // "remote pt -> local pt"
  } kCases[] = {
      {"level byte ignored; both pair with constrained baseline",
       {h264(100, "packetization-mode=1;profile-level-id=42e01f"),
        h264(101, "packetization-mode=1;profile-level-id=42e034")},
       "video/H264",
       {"100->109", "101->109"}},
      {"constraint byte differs from high",
       {h264(100, "packetization-mode=1;profile-level-id=640c1f")},
       "video/H264",
       {}},
      {"registration order first",
       {h264(100, "packetization-mode=1;profile-level-id=42e01f"),
        h264(101, "packetization-mode=1;profile-level-id=64001f")},
       "video/H264",
       {"101->119", "100->109"}},
      {"packetization mode 0 only",
       {h264(100, "packetization-mode=0;profile-level-id=42e01f")},
       "video/H264",
       {}},
      {"odd-length profile-level-id",
       {h264(100, "packetization-mode=1;profile-level-id=42e01")},
       "video/H264",
       {}},
      {"no packetization mode", {h264(100, "profile-level-id=42e01f")}, "video/H264", {}},
      {"H265 profile 1 never pairs with the profile 2 row",
       {{"video/H265", 90000, 0, "profile-id=1;level-id=93", {}, 50},
        {"video/H265", 90000, 0, "profile-id=2", {}, 51},
        {"video/H265", 90000, 0, "", {}, 52},
        {"video/H265", 90000, 0, "profile-id=1;tier-flag=1", {}, 53}},
       "video/H265",
       {"50->45", "52->45", "51->47"}},
      {"clock rate must match", {{"video/VP8", 48000, 0, "", {}, 96}}, "video/VP8", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& cand : OfferedCandidates(c.offered, registered, c.mime)) {
      got.push_back(Sprintf("%d->%d", cand.remote.payload_type, cand.local.payload_type));
      EXPECT_EQ(cand.Params().fmtp, cand.remote.fmtp);
      EXPECT_EQ(cand.Params().feedback, cand.local.feedback);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(OfferedCodecsTest, ProducibilityAndProfileIds) {
  auto row = [](std::string fmtp) { return CodecParameters{"", 90000, 0, std::move(fmtp), {}, 1}; };
  EXPECT_TRUE(EncoderCanProduce("AV1", "", row("")));
  EXPECT_TRUE(EncoderCanProduce("AV1", "", row("profile=0")));
  EXPECT_FALSE(EncoderCanProduce("AV1", "", row("profile=1")));
  EXPECT_TRUE(EncoderCanProduce("VP8", "", row("whatever")));
  EXPECT_TRUE(EncoderCanProduce("H265", "HEVC_Main_AutoLevel", row("profile-id=1")));
  EXPECT_FALSE(EncoderCanProduce("H265", "HEVC_Main_AutoLevel", row("profile-id=2")));
  EXPECT_TRUE(EncoderCanProduce("H265", "HEVC_Main10_AutoLevel", row("profile-id=2")));
  EXPECT_FALSE(EncoderCanProduce("H265", "HEVC_Main_AutoLevel", row("")))
      << "a row without profile-id is never producible";
  EXPECT_FALSE(EncoderCanProduce("H265", "HEVC_Main_AutoLevel", row("profile-id=1;tx-mode=MRST")));
  EXPECT_FALSE(EncoderCanProduce("H265", "unknown", row("profile-id=1")));
  EXPECT_EQ(HevcProfileID("hevc_main_10"), "2");
  EXPECT_EQ(ProfileLevelIDBytes("42E01F"), "42e0");
  EXPECT_EQ(ProfileLevelIDBytes("42e0"), "42e0");
  EXPECT_EQ(ProfileLevelIDBytes("42"), "");
  EXPECT_EQ(ProfileLevelIDBytes("zz001f"), "");
}

TEST(OfferedCodecsTest, H265LevelsServeEveryGeometry) {
  const std::vector<Geometry> hd{{1920, 1080}};
  const std::vector<Geometry> uhd{{3840, 2160}};
  const std::vector<Geometry> with_warm{{1920, 1080}, {1280, 720}};
  EXPECT_EQ(H265RequiredLevelIDC(hd, 30), 120);
  EXPECT_EQ(H265RequiredLevelIDC(uhd, 30), 150);
  EXPECT_EQ(H265RequiredLevelIDC(uhd, 60), 153);
  EXPECT_EQ(H265RequiredLevelIDC(std::vector<Geometry>{{640, 360}}, 30), 63);
  EXPECT_EQ(H265RequiredLevelIDC(std::vector<Geometry>{{16384, 16384}}, 30), std::nullopt);
  EXPECT_EQ(H265RequiredLevelIDC(hd, 0), std::nullopt);
  EXPECT_EQ(H265RequiredLevelIDC({}, 30), std::nullopt);
  const struct {
    const char* name;
    std::string fmtp;
    std::vector<Geometry> geometries;
    bool serves;
    std::string why;
  } kCases[] = {
      {"level 4 holds 1080p30", "level-id=120", hd, true, ""},
      {"level 3.1 does not", "level-id=93", with_warm, false,
       "offered level-id 93 is below required 120 for [{1920 1080} {1280 720}] at 30 fps"},
      {"unknown monitor size",
       "level-id=186",
       {{1920, 1080}, {0, 0}},
       false,
       "no HEVC level serves [{1920 1080} {0 0}] at 30 fps"},
      {"no level-id", "profile-id=1", hd, false, "offer has no usable level-id"},
      {"level-id 0", "level-id=0", hd, false, "offer has no usable level-id"},
      {"level-id not a number", "level-id=high", hd, false, "offer has no usable level-id"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto v = H265OfferServesGeometries(c.fmtp, c.geometries, 30);
    EXPECT_EQ(v.serves, c.serves);
    EXPECT_EQ(v.why, c.why);
  }
}

}  // namespace offered_codecs_test
}  // namespace qv::webrtc
