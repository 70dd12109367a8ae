// The rules by which a host row, a codec preference and an offered row meet:
// payload types, the parameters that matter, and the answer's rows.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "rtc/peer/local_description.h"
#include "rtc/peer/media_engine.h"
#include "rtc/peer/transceiver.h"

namespace qv::rtc::peer {
namespace {

const std::vector<sdp::Feedback> kHostFeedback = {{"nack", "pli"}, {"transport-cc", std::nullopt}};

CodecParameters Row(std::string mime, std::string fmtp, uint8_t pt) {
  return CodecParameters{std::move(mime), 90000, 0, std::move(fmtp), kHostFeedback, pt};
}

TEST(CodecMatchTest, RegistersEveryDynamicPayloadTypeAndNothingElse) {
  const struct {
    int pt;
    bool accepted;
  } kCases[] = {{0, false},  {34, false}, {35, true}, {41, true},  {63, true},
                {64, false}, {95, false}, {96, true}, {127, true}, {128, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pt);
    MediaEngine engine;
    CodecParameters row = Row("video/VP8", "", static_cast<uint8_t>(c.pt));
    EXPECT_EQ(engine.RegisterCodec(row, MediaKind::kVideo).has_value(), c.accepted);
    EXPECT_EQ(IsDynamicPayloadType(c.pt), c.accepted);
  }
}

TEST(CodecMatchTest, MatchesByCodecAndTheParametersThatMatter) {
  const std::string kBase = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=";
  const struct {
    const char* name;
    CodecParameters a, b;
    bool match;
  } kCases[] = {
      {"H.264 other level and payload type", Row("video/H264", kBase + "42e01f", 96),
       Row("video/H264", kBase + "42e034", 41), true},
      {"H.264 parameter order and case", Row("video/H264", kBase + "42E01F", 96),
       Row("video/h264", "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1",
           45),
       true},
      {"H.264 other profile", Row("video/H264", kBase + "42e01f", 96),
       Row("video/H264", kBase + "64001f", 96), false},
      {"H.264 other packetization mode", Row("video/H264", kBase + "42e01f", 96),
       Row("video/H264", "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f",
           96),
       false},
      {"H.264 without level asymmetry", Row("video/H264", kBase + "42e01f", 96),
       Row("video/H264", "packetization-mode=1;profile-level-id=42e01f", 96), false},
      {"H.265 other level", Row("video/H265", "profile-id=1;tier-flag=0;level-id=93", 49),
       Row("video/H265", "level-id=180;profile-id=1;tier-flag=0", 50), true},
      {"H.265 other tier", Row("video/H265", "profile-id=1;tier-flag=0;level-id=93", 49),
       Row("video/H265", "profile-id=1;tier-flag=1;level-id=93", 49), false},
      {"H.265 other profile", Row("video/H265", "profile-id=1", 49),
       Row("video/H265", "profile-id=2", 49), false},
      {"VP8 ignores parameters", Row("video/VP8", "", 96), Row("video/VP8", "max-fr=30", 47), true},
      {"other codec", Row("video/VP8", "", 96), Row("video/VP9", "", 96), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodecsMatch(c.a, c.b), c.match);
    EXPECT_EQ(CodecsMatch(c.b, c.a), c.match);
  }
}

TEST(CodecMatchTest, PreferencesMayNameTheOfferedRow) {
  const std::vector<CodecParameters> rows = {
      Row("video/H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f",
          102),
      Row("video/VP8", "", 96)};
  Transceiver transceiver(
      MediaKind::kVideo, {}, 1, "t", rows, [] {},
      std::make_shared<RtpSender>(MediaKind::kVideo, 1, nullptr));
  // The viewer's row: its payload type and its level.
  const CodecParameters offered = Row(
      "video/H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c34", 41);
  ASSERT_TRUE(transceiver.SetCodecPreferences({offered}));
  EXPECT_EQ(transceiver.CodecPreferences(), std::vector<CodecParameters>{offered});
  EXPECT_FALSE(transceiver.SetCodecPreferences(
      {Row("video/H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
           41)}));
  EXPECT_FALSE(transceiver.SetCodecPreferences({Row("video/AV1", "", 45)}));
}

std::string ChromiumOffer() {
  std::ifstream in(
      std::string(QV_SOURCE_DIR) + "/src/rtc/sdp/testdata/chromium_video_recvonly_offer.sdp",
      std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CodecMatchTest, AnswerCarriesTheOfferedRowOfAPreference) {
  auto offer = sdp::Parse(ChromiumOffer());
  ASSERT_TRUE(offer.has_value());
  const std::string mid(offer->media[0].Mid().value_or(""));
  const std::string kLa = "level-asymmetry-allowed=1;";
  const struct {
    const char* name;
    CodecParameters preference;
    int want_pt;  // -1: refused
    std::string want_fmtp;
  } kCases[] = {
      {"the offered row itself, payload type below 64",
       Row("video/H264", kLa + "packetization-mode=1;profile-level-id=f4001f", 41), 41,
       kLa + "packetization-mode=1;profile-level-id=f4001f"},
      {"the host's row text takes the offer's row",
       Row("video/H264", kLa + "packetization-mode=1;profile-level-id=42e034", 109), 108,
       kLa + "packetization-mode=1;profile-level-id=42e01f"},
      {"packetization mode 0",
       Row("video/H264", kLa + "packetization-mode=0;profile-level-id=4d001f", 39), 39,
       kLa + "packetization-mode=0;profile-level-id=4d001f"},
      {"VP8", Row("video/VP8", "", 120), 96, ""},
      {"nothing offered matches",
       Row("video/H264", "packetization-mode=1;profile-level-id=42e01f", 108), -1, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LocalMedia media;
    media.mid = mid;
    media.direction = sdp::Direction::kSendOnly;
    media.codecs = {c.preference};
    media.preferred = true;
    media.ssrc = 7;
    media.stream_id = "quorvane-screen-1";
    media.track_id = "video-1";
    LocalParameters local;
    local.ice_ufrag = "ufrg";
    local.ice_pwd = "passwordpasswordpassword";
    local.fingerprint = std::string(95, 'A');
    local.session_id = "1";
    local.cname = "c";
    auto answer = BuildAnswer(*offer, local, [&](std::string_view m) -> const LocalMedia* {
      return m == mid ? &media : nullptr;
    });
    ASSERT_TRUE(answer.has_value()) << answer.error().Text();
    const auto& video = answer->media[0];
    if (c.want_pt < 0) {
      EXPECT_EQ(video.port, 0);
      continue;
    }
    auto codecs = video.Codecs();
    ASSERT_TRUE(codecs.has_value());
    ASSERT_EQ(codecs->size(), 1u);
    EXPECT_EQ(codecs->front().payload_type, c.want_pt);
    EXPECT_EQ(codecs->front().fmtp.value_or(""), c.want_fmtp);
    EXPECT_EQ(codecs->front().feedback, kHostFeedback);
    auto msids = video.Msids();
    ASSERT_TRUE(msids.has_value());
    ASSERT_EQ(msids->size(), 1u);
    EXPECT_EQ(msids->front().stream_id, "quorvane-screen-1");
    EXPECT_EQ(msids->front().track_id, "video-1");
  }
}

TEST(CodecMatchTest, TheTracksIdsNameTheSender) {
  const std::vector<CodecParameters> rows = {Row("video/VP8", "", 96)};
  auto sender = std::make_shared<RtpSender>(MediaKind::kVideo, 1, nullptr);
  Transceiver transceiver(
      MediaKind::kVideo, {.direction = sdp::Direction::kSendOnly, .stream_ids = {"made-with"}}, 1,
      "initial-track", rows, [] {}, sender);
  EXPECT_EQ(transceiver.Describe().stream_id, "made-with");
  EXPECT_EQ(transceiver.Describe().track_id, "initial-track");
  ASSERT_TRUE(transceiver.ReplaceTrack(
      std::make_shared<StaticSampleTrack>(rows[0], "video-2", "quorvane-screen-2")));
  EXPECT_EQ(transceiver.Describe().stream_id, "quorvane-screen-2");
  EXPECT_EQ(transceiver.Describe().track_id, "video-2");
}

}  // namespace
}  // namespace qv::rtc::peer
