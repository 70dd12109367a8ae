// Chromium's own offers (captured by tests/e2e/tools/capture_codec_offers.mjs)
// through a real peer: each answer the peer creates carries one video codec
// row, the viewer's own payload type and format parameters. Encoders are
// scripted as this machine's are: H.264 from x264 (software), VP8.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "rtc/ice/event_loop.h"
#include "rtc/peer/peer_connection.h"
#include "webrtc/codec/answer.h"
#include "webrtc/codec/testing_encoders.h"
#include "webrtc/stack_config.h"

namespace qv::webrtc {
// Named, not anonymous: the unity build puts several test files in one unit.
namespace answer_fixtures_test {

using testing::ScriptedEncoder;

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(QV_CODEC_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Split(const std::string& text, const std::string& sep) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto end = text.find(sep, at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + sep.size();
  }
  return out;
}

// A codec row of a description's video section.
struct Row {
  int pt = -1;
  std::string name;  // "H264"
  std::string fmtp;
};

// The rows of the video section, in the m= line's order.
std::vector<Row> VideoRows(const std::string& sdp) {
  std::vector<std::string> section;
  bool in_video = false;
  for (const auto& line : Split(sdp, "\r\n")) {
    if (line.starts_with("m=")) in_video = line.starts_with("m=video ");
    if (in_video) section.push_back(line);
  }
  std::vector<Row> rows;
  if (section.empty()) return rows;
  const auto fields = Split(section[0], " ");
  for (std::size_t i = 3; i < fields.size(); ++i) {
    Row row{std::stoi(fields[i]), "", ""};
    const std::string pt = fields[i] + " ";
    for (const auto& line : section) {
      if (line.starts_with("a=rtpmap:" + pt)) {
        row.name = line.substr(line.find(' ') + 1);
        row.name = row.name.substr(0, row.name.find('/'));
      }
      if (line.starts_with("a=fmtp:" + pt)) row.fmtp = line.substr(line.find(' ') + 1);
    }
    rows.push_back(row);
  }
  return rows;
}

TEST(AnswerFixturesTest, EachChromiumOfferGetsOneRowInTheAnswer) {
  const std::string kCB = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
  const struct {
    const char* fixture;
    const char* want_codec;
    int want_pt;
    std::string want_fmtp;
  } kCases[] = {
      // Every codec offered: H.264 ahead of VP8; of Chromium's H.264 rows the
      // constrained baseline one in packetization mode 1.
      {"chromium_offer.sdp", "H264", 108, kCB},
      // H.264 is decoded in hardware there (the hint); x264 is held through
      // the first two tiers and still comes ahead of VP8.
      {"chromium_offer_decode_hint.sdp", "H264", 108, kCB},
      // setCodecPreferences: H.264 only (its eight rows and their RTX).
      {"chromium_offer_h264_only.sdp", "H264", 108, kCB},
      // setCodecPreferences: VP8 only.
      {"chromium_offer_vp8_only.sdp", "VP8", 96, ""},
  };
  auto loop = rtc::ice::EventLoop::Create();
  ASSERT_TRUE(loop.has_value());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fixture);
    const std::string offer = Fixture(c.fixture);
    ASSERT_FALSE(offer.empty());
    StackOptions so;
    so.loop = *loop;
    auto stack = NewRTCStack(std::move(so));
    ASSERT_TRUE(stack.has_value()) << stack.error().Text();
    auto pc = rtc::peer::PeerConnection::Create(stack->config, {});
    ASSERT_TRUE(pc.has_value()) << pc.error().Text();
    ASSERT_TRUE((*pc)->SetRemoteDescription({rtc::jsep::SdpType::kOffer, offer}).has_value());

    VideoAnswererConfig cfg;
    cfg.hint_disabled = [] { return false; };
    cfg.factory = [](std::string_view codec,
                     const video::EncoderConfig& config) -> video::EncoderResult {
      auto e = std::make_unique<ScriptedEncoder>(std::string(codec));
      if (codec == "H264") {
        const auto p = config.h264_profile.name();
        const int idc = p == "high" ? 100 : p == "main" ? 77 : 66;
        const int flags = p == "constrained-baseline" ? 0xC0 : 0;
        e->set_prepare(video::SPSProfileLevel{idc, flags, config.h264_level});
        e->set_backend({"x264", false});
      }
      return std::unique_ptr<video::Encoder>(std::move(e));
    };
    VideoAnswerer answerer(std::move(cfg));
    answerer.SetNativeSize(1920, 1080);
    auto prepared = answerer.PrepareVideoForAnswer(**pc, offer);
    ASSERT_FALSE(prepared.error.has_value()) << prepared.error->Text();
    auto answer = (*pc)->CreateAnswer();
    ASSERT_TRUE(answer.has_value()) << answer.error().Text();

    const auto answered = VideoRows(answer->sdp);
    ASSERT_EQ(answered.size(), 1u) << answer->sdp;
    EXPECT_EQ(answered[0].name, c.want_codec);
    EXPECT_EQ(answered[0].pt, c.want_pt);
    EXPECT_EQ(answered[0].fmtp, c.want_fmtp);
    // The viewer's own row, as offered.
    bool offered = false;
    for (const auto& row : VideoRows(offer)) {
      if (row.pt != answered[0].pt) continue;
      offered = true;
      EXPECT_EQ(row.name, answered[0].name);
      EXPECT_EQ(row.fmtp, answered[0].fmtp);
    }
    EXPECT_TRUE(offered);
    const auto installed = answerer.Installed();
    ASSERT_TRUE(installed.has_value());
    EXPECT_EQ(installed->codec, c.want_codec);
    answerer.Close();
    (*pc)->Close();
  }
}

}  // namespace answer_fixtures_test
}  // namespace qv::webrtc
