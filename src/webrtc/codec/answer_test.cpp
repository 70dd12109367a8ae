#include "webrtc/codec/answer.h"

#include <gtest/gtest.h>

#include "core/fake_clock.h"
#include "rtc/peer/fake_peer.h"
#include "webrtc/codec/testing_encoders.h"
#include "webrtc/stack_config.h"

namespace qv::webrtc {
// Named, not anonymous: the unity build puts several test files in one unit.
namespace answer_test {

using testing::ScriptedEncoder;

const std::string kH264 = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";

std::string Offer(const std::string& rows) {
  return "v=0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF " + rows;
}
const std::string kVP8Offer = Offer("96\r\na=rtpmap:96 VP8/90000\r\n");
const std::string kH264Offer =
    Offer("102\r\na=rtpmap:102 H264/90000\r\na=fmtp:102 " + kH264 + "\r\n");

struct Harness {
  FakeClock clock;
  std::vector<std::shared_ptr<testing::EncoderLog>> logs;
  int stops = 0, waits = 0;
  std::vector<std::vector<video::MonitorInfo>> enumerations;
  std::optional<Error> enumeration_error;
  std::unique_ptr<rtc::peer::FakePeer> pc;
  std::shared_ptr<rtc::peer::Transceiver> transceiver;
  std::unique_ptr<VideoAnswerer> answerer;

  explicit Harness(bool with_transceiver = true) {
    rtc::peer::MediaEngine engine;
    EXPECT_TRUE(RegisterCodecsWithHighProfile(engine).has_value());
    pc = std::make_unique<rtc::peer::FakePeer>(rtc::peer::Callbacks{}, std::move(engine));
    if (with_transceiver) {
      transceiver = *pc->AddTransceiver(
          rtc::peer::MediaKind::kVideo,
          rtc::peer::TransceiverInit{rtc::sdp::Direction::kSendOnly, {"screen"}});
    }
    VideoAnswererConfig cfg;
    cfg.clock = &clock;
    cfg.factory = [this](std::string_view codec,
                         const video::EncoderConfig& c) -> video::EncoderResult {
      auto e = std::make_unique<ScriptedEncoder>(std::string(codec));
      logs.push_back(e->log());
      if (codec == "H264") e->set_prepare(video::SPSProfileLevel{66, 0xC0, c.h264_level});
      return std::unique_ptr<video::Encoder>(std::move(e));
    };
    cfg.hint_disabled = [] { return false; };
    cfg.enumerate_monitors = [this]() -> Result<std::vector<video::MonitorInfo>> {
      if (enumeration_error) return Fail(*enumeration_error);
      return std::vector<video::MonitorInfo>{};
    };
    cfg.stop_stream = [this] {
      ++stops;
      return true;
    };
    cfg.wait_stream = [this] { ++waits; };
    answerer = std::make_unique<VideoAnswerer>(std::move(cfg));
    answerer->SetNativeSize(1280, 720);
    answerer->SetActiveMonitor(3);
  }
  int Open() const {
    int open = 0;
    for (const auto& l : logs) open += l->closes.load() == 0 ? 1 : 0;
    return open;
  }
};

TEST(VideoAnswererTest, InstallsTheChosenRowAndSwitchesOnAReOffer) {
  Harness h;
  auto first = h.answerer->PrepareVideoForAnswer(*h.pc, kVP8Offer);
  ASSERT_FALSE(first.error.has_value()) << first.error->Text();
  EXPECT_FALSE(first.stopped_stream) << "nothing ran yet";
  auto installed = h.answerer->Installed();
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->codec, "VP8");
  ASSERT_EQ(h.transceiver->CodecPreferences().size(), 1u);
  EXPECT_EQ(h.transceiver->CodecPreferences()[0], installed->params);
  EXPECT_EQ(h.transceiver->track(), installed->track);
  EXPECT_EQ(installed->track->id(), "video-3");
  EXPECT_EQ(installed->track->stream_id(), "quorvane-screen-3");
  EXPECT_EQ(h.logs[0]->keyframes.load(), 1);
  EXPECT_EQ(h.answerer->encoder_epoch(), 1u);

  auto second = h.answerer->PrepareVideoForAnswer(*h.pc, kH264Offer);
  ASSERT_FALSE(second.error.has_value()) << second.error->Text();
  EXPECT_TRUE(second.stopped_stream);
  EXPECT_EQ(h.waits, 1);
  installed = h.answerer->Installed();
  EXPECT_EQ(installed->codec, "H264");
  EXPECT_EQ(installed->params.payload_type, 102);
  EXPECT_EQ(installed->params.fmtp, kH264);
  EXPECT_EQ(h.transceiver->CodecPreferences()[0].payload_type, 102);
  EXPECT_EQ(h.logs[0]->closes.load(), 1) << "the VP8 encoder is retired";
  EXPECT_EQ(h.Open(), 1);
  h.answerer->Close();
  EXPECT_EQ(h.Open(), 0);
}

TEST(VideoAnswererTest, AFailedReOfferKeepsWhatWasInstalled) {
  Harness h;
  ASSERT_FALSE(h.answerer->PrepareVideoForAnswer(*h.pc, kVP8Offer).error.has_value());
  const auto before = h.answerer->Installed();
  const struct {
    const char* name;
    std::string sdp;
    std::string want;
    bool stops;
  } kCases[] = {
      {"no video", "v=0\r\ns=-\r\nt=0 0\r\n",
       "failed to select video codec: offer has no usable video codecs", false},
      {"no common codec", Offer("98\r\na=rtpmap:98 VP9/90000\r\n"),
       "failed to select video codec: no mutually supported video codec (offered "
       "video/VP9/90000)",
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const int stops = h.stops;
    auto out = h.answerer->PrepareVideoForAnswer(*h.pc, c.sdp);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->Text(), c.want);
    EXPECT_EQ(out.stopped_stream, c.stops);
    EXPECT_EQ(h.stops - stops, c.stops ? 1 : 0);
    EXPECT_EQ(h.answerer->Installed()->track, before->track);
    EXPECT_EQ(h.transceiver->track(), before->track);
    EXPECT_EQ(h.transceiver->CodecPreferences()[0], before->params);
  }
  EXPECT_EQ(h.Open(), 1);
}

TEST(VideoAnswererTest, InstallationFailuresCloseTheNewEncoder) {
  Harness none(false);
  auto out = none.answerer->PrepareVideoForAnswer(*none.pc, kVP8Offer);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->Text(), "failed to install video track: video transceiver is unavailable");
  EXPECT_EQ(none.Open(), 0);

  Harness closed;
  closed.answerer->Close();
  out = closed.answerer->PrepareVideoForAnswer(*closed.pc, kVP8Offer);
  EXPECT_EQ(out.error->Text(), "failed to install video track: peer is closed");
  EXPECT_EQ(closed.Open(), 0);
}

TEST(VideoAnswererTest, EnumerationFailureUsesTheCachedMonitors) {
  testing::LogCapture logs;
  Harness h;
  std::vector<video::MonitorInfo> cached(2);
  cached[0].id = 3;
  cached[1].id = 4;  // unknown size: no level serves it, so only VP8
  h.answerer->SetMonitors(cached);
  h.enumeration_error = Error::New("display gone");
  auto out = h.answerer->PrepareVideoForAnswer(
      *h.pc, Offer("102 96\r\na=rtpmap:102 H264/90000\r\na=fmtp:102 " + kH264 +
                   "\r\na=rtpmap:96 VP8/90000\r\n"));
  ASSERT_FALSE(out.error.has_value());
  EXPECT_EQ(h.answerer->Installed()->codec, "VP8");
  EXPECT_EQ(logs.Matching("[CODEC] Warm monitor admission enumeration failed: display gone "
                          "(using 2 cached monitors)")
                .size(),
            1u);
  EXPECT_EQ(logs.Matching("[CODEC] Selected VP8 encoder (profile \"\") for offered video/VP8/90000 "
                          "payload 96 fmtp \"\"")
                .size(),
            1u);
}

}  // namespace answer_test
}  // namespace qv::webrtc
