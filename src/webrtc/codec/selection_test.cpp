#include "webrtc/codec/selection.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "core/fake_clock.h"
#include "video/contracts/errors.h"
#include "webrtc/codec/h264_guard.h"
#include "webrtc/codec/testing_encoders.h"
#include "webrtc/stack_config.h"

namespace qv::webrtc {
// Named, not anonymous: the unity build puts several test files in one unit.
namespace selection_test {

using namespace std::chrono_literals;
using testing::ScriptedEncoder;

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(QV_CODEC_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An offer of one video section with the given rows ("pt NAME fmtp").
std::string Offer(const std::vector<std::string>& rows, std::string extra = "") {
  std::string pts, attrs;
  for (const auto& r : rows) {
    std::istringstream in(r);
    std::string pt, name, fmtp;
    in >> pt >> name;
    std::getline(in, fmtp);
    pts += " " + pt;
    attrs += "a=rtpmap:" + pt + " " + name + "/90000\r\n";
    if (fmtp.size() > 1) attrs += "a=fmtp:" + pt + " " + fmtp.substr(1) + "\r\n";
  }
  return "v=0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF" + pts + "\r\n" + attrs + extra;
}

// The platform stood in for: encoders whose SPS is what their recipe asks.
struct Platform {
  std::vector<std::string> starts;
  std::vector<std::shared_ptr<testing::EncoderLog>> logs;
  bool h264_hardware = true;
  std::optional<Error> h264_error;
  std::function<void()> h264_block;

  // A start abandoned at its deadline runs on while the selection goes on.
  std::mutex mu;

  EncoderFactory Factory() {
    return [this](std::string_view codec, const video::EncoderConfig& c) -> video::EncoderResult {
      auto e = std::make_unique<ScriptedEncoder>(std::string(codec));
      {
        std::lock_guard lock(mu);
        starts.push_back(std::string(codec) +
                         (codec == "H264" ? " " + c.h264_profile.name() : std::string()));
        logs.push_back(e->log());
      }
      if (codec == "AV1") return Fail(Error::New("no AV1"));
      if (codec == "H265") e->set_profile("HEVC_Main_AutoLevel");
      if (codec == "H264") {
        if (h264_block) h264_block();
        if (h264_error) return Fail(*h264_error);
        const auto p = c.h264_profile.name();
        const int idc = p == "high" ? 100 : p == "main" ? 77 : 66;
        const int flags = p == "constrained-baseline" ? 0xC0 : 0;
        e->set_prepare(video::SPSProfileLevel{idc, flags, c.h264_level});
        e->set_backend({"x264", h264_hardware});
      }
      return std::unique_ptr<video::Encoder>(std::move(e));
    };
  }
  int Open() {
    std::lock_guard lock(mu);
    int open = 0;
    for (const auto& l : logs) open += l->closes.load() == 0 ? 1 : 0;
    return open;
  }
};

SelectionEnv Env(FakeClock& clock) {
  SelectionEnv env;
  env.clock = &clock;
  return env;
}

SelectionRequest Request(const std::string& sdp, Platform& platform) {
  SelectionRequest r;
  r.offered = ParseVideoCodecsFromSDP(sdp);
  r.registered = SupportedVideoCodecs();
  r.factory = platform.Factory();
  r.config.width = 1920;
  r.config.height = 1080;
  r.config.fps = 30;
  r.config.bitrate = 4'000'000;
  r.level_fps = 30;
  return r;
}

// Offers in the shapes browsers send, each mapped to the answer's one row.
TEST(SelectionTest, EachOfferGetsOneCodecRow) {
  const std::string kCB = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
  const struct {
    const char* name;
    std::string sdp;
    std::vector<Geometry> warm;
    std::string want_codec;  // empty: no common codec
    int want_pt;
    std::string want_fmtp;
  } kCases[] = {
      {"chromium's own offer", Fixture("chromium_offer.sdp"), {}, "H264", 108, kCB},
      {"VP8 only", Offer({"96 VP8"}), {}, "VP8", 96, ""},
      {"H.264 with several profiles",
       Offer({"100 H264 packetization-mode=1;level-asymmetry-allowed=1;profile-level-id=640c1f",
              "101 H264 packetization-mode=1;level-asymmetry-allowed=1;profile-level-id=42e01f",
              "102 H264 packetization-mode=1;level-asymmetry-allowed=1;profile-level-id=4d0032"}),
       {},
       "H264",
       101,
       "packetization-mode=1;level-asymmetry-allowed=1;profile-level-id=42e01f"},
      {"H.264 at level 3.1 without asymmetry cannot carry 1080p",
       Offer({"101 H264 packetization-mode=1;profile-level-id=42e01f", "96 VP8"}),
       {},
       "VP8",
       96,
       ""},
      {"high profile first",
       Offer({"101 H264 " + kCB,
              "100 H264 packetization-mode=1;level-asymmetry-allowed=1;profile-level-id=64001f"}),
       {},
       "H264",
       100,
       "packetization-mode=1;level-asymmetry-allowed=1;profile-level-id=64001f"},
      {"H.265 level 4 serves 1080p",
       Offer({"45 H265 profile-id=1;level-id=120", "96 VP8"}),
       {},
       "H265",
       45,
       "profile-id=1;level-id=120"},
      {"H.265 level 3.1 does not",
       Offer({"45 H265 profile-id=1;level-id=93", "96 VP8"}),
       {},
       "VP8",
       96,
       ""},
      {"H.265 level 5 serves a 4K warm monitor",
       Offer({"45 H265 profile-id=1;level-id=150", "96 VP8"}),
       {{3840, 2160}},
       "H265",
       45,
       "profile-id=1;level-id=150"},
      {"H.265 level 4 does not",
       Offer({"45 H265 profile-id=1;level-id=120", "96 VP8"}),
       {{3840, 2160}},
       "VP8",
       96,
       ""},
      {"H.265 without profile-id", Offer({"45 H265 level-id=186", "96 VP8"}), {}, "VP8", 96, ""},
      {"unknown warm size leaves only VP8",
       Offer({"45 H265 profile-id=1;level-id=186", "101 H264 " + kCB, "96 VP8"}),
       {{0, 0}},
       "VP8",
       96,
       ""},
      {"H.264 level beyond the table",
       Offer({"101 H264 packetization-mode=1;profile-level-id=42e0ff", "96 VP8"}),
       {},
       "VP8",
       96,
       ""},
      {"packetization mode 0 only",
       Offer({"101 H264 packetization-mode=0;profile-level-id=42e01f"}),
       {},
       "",
       0,
       ""},
      {"VP9 only", Offer({"98 VP9 profile-id=0"}), {}, "", 0, ""},
      {"AV1 and VP8", Offer({"45 AV1 profile=0", "96 VP8"}), {}, "VP8", 96, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Platform platform;
    FakeClock clock;
    SelectionRequest r = Request(c.sdp, platform);
    r.warm = c.warm;
    auto got = SelectVideoCodecWithHint(r, Env(clock));
    if (c.want_codec.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Text().starts_with("no mutually supported video codec (offered "))
          << got.error().Text();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->codec, c.want_codec);
      EXPECT_EQ(got->params.payload_type, c.want_pt);
      EXPECT_EQ(got->params.fmtp, c.want_fmtp);
      EXPECT_FALSE(got->params.feedback.empty()) << "the host's feedback";
      if (c.want_codec == "H264") {
        EXPECT_NE(dynamic_cast<H264GuardEncoder*>(got->encoder.get()), nullptr);
      }
      got->encoder->Close();
    }
    EXPECT_EQ(platform.Open(), 0) << "every started encoder returned or closed";
  }
}

TEST(SelectionTest, FailureNamesEveryRowAndReason) {
  Platform platform;
  FakeClock clock;
  std::vector<std::string> rows;
  for (int i = 0; i < 9; ++i) rows.push_back(std::to_string(100 + i) + " VP9");
  auto many = SelectVideoCodecWithHint(Request(Offer(rows), platform), Env(clock));
  EXPECT_EQ(many.error().Text(),
            "no mutually supported video codec (offered video/VP9/90000, video/VP9/90000, "
            "video/VP9/90000, video/VP9/90000, video/VP9/90000, video/VP9/90000, "
            "video/VP9/90000, video/VP9/90000, ...)");
  auto level = SelectVideoCodecWithHint(
      Request(Offer({"45 H265 profile-id=1;level-id=93"}), platform), Env(clock));
  EXPECT_EQ(level.error().Text(),
            "no mutually supported video codec (offered video/H265/90000 fmtp="
            "\"profile-id=1;level-id=93\"; H265 PT 45: offered level-id 93 is below required 120 "
            "for [{1920 1080}] at 30 fps; H265 encoder profile \"HEVC_Main_AutoLevel\" has no "
            "offered level that serves the current geometry)");
}

TEST(SelectionTest, HardwareH264UnavailableEndsH264AtOnce) {
  testing::LogCapture logs;
  Platform platform;
  FakeClock clock;
  platform.h264_error =
      Errorf("open stage=create hr 0x80004005: %w", video::ErrHardwareH264Unavailable());
  auto got = SelectVideoCodecWithHint(
      Request(
          Offer({"100 H264 packetization-mode=1;level-asymmetry-allowed=1;profile-level-id=64001f",
                 "101 H264 packetization-mode=1;level-asymmetry-allowed=1;profile-level-id=42e01f",
                 "96 VP8"}),
          platform),
      Env(clock));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->codec, "VP8");
  got->encoder->Close();
  EXPECT_EQ(platform.starts, (std::vector<std::string>{"H264 high", "VP8"}));
  EXPECT_EQ(logs.Matching("[CODEC] H.264 hardware unavailable (stage=create hr=0x80004005); using "
                          "VP8")
                .size(),
            1u);
  EXPECT_EQ(logs.Matching("[CODEC] encoder rejected before VP8 fallback: H264 hardware "
                          "unavailable")
                .size(),
            1u);
}

TEST(SelectionTest, HintTiersPreferHardwareAndHoldSoftwareH264) {
  const std::string kOffer =
      Offer({"101 H264 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
             "96 VP8"});
  const struct {
    const char* name;
    std::string hint;
    bool h264_hardware;
    std::string want_codec;
    std::string want_log;
  } kCases[] = {
      {"hw decode, hw encode", "a=x-quorvane-decode:h264=hw;vp8=sw;size=1920x1080", true, "H264",
       "[CODEC] tier=1 H264 (host hw, admin hw)"},
      {"hint smaller than the stream", "a=x-quorvane-decode:h264=hw;size=1280x720", true, "H264",
       "[CODEC] tier=2 H264 (host hw, admin unknown)"},
      {"software H.264 is held for tier 3, ahead of VP8", "a=x-quorvane-decode:h264=sw;vp8=sw",
       false, "H264", "[CODEC] tier=3 H264 (host sw, admin sw)"},
      {"the hint's no only labels", "a=x-quorvane-decode:h264=no", true, "H264",
       "[CODEC] tier=2 H264 (host hw, admin sw)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    Platform platform;
    platform.h264_hardware = c.h264_hardware;
    FakeClock clock;
    SelectionRequest r = Request(kOffer, platform);
    r.hint = ParseDecodeHintAttribute(c.hint);
    ASSERT_TRUE(r.hint.has_value());
    auto got = SelectVideoCodecWithHint(r, Env(clock));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->codec, c.want_codec);
    EXPECT_EQ(logs.Matching("[CODEC] tier="), std::vector<std::string>{c.want_log});
    got->encoder->Close();
    EXPECT_EQ(platform.Open(), 0);
  }
}

// An H.264 encoder that never starts: the final deadline lets VP8 win, and
// the late encoder is closed when it finally arrives.
TEST(SelectionTest, AnEncoderThatNeverStartsLosesToVP8) {
  testing::LogCapture logs;
  Platform platform;
  FakeClock clock;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  platform.h264_block = [released] { released.wait(); };
  SelectionRequest r = Request(
      Offer({"101 H264 packetization-mode=1;level-asymmetry-allowed=1;profile-level-id=42e01f",
             "96 VP8"}),
      platform);
  auto pending =
      std::async(std::launch::async, [&] { return SelectVideoCodecWithHint(r, Env(clock)); });
  // The context's deadline timer and the start's wait.
  ASSERT_TRUE(clock.AwaitPendingTimers(2));
  clock.Advance(8300ms);
  auto got = pending.get();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->codec, "VP8");
  got->encoder->Close();
  release.set_value();
  for (int i = 0; i < 2000 && platform.Open() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(platform.Open(), 0) << "the late H.264 encoder is closed";
  // Its task ends with that line; the test outlives it.
  for (int i = 0; i < 2000 && logs.Matching("[CODEC] late H264 encoder closed").empty(); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(logs.Matching("[CODEC] late H264 encoder closed").size(), 1u);
}

TEST(SelectionTest, WarmGeometriesSkipTheActiveMonitor) {
  std::vector<video::MonitorInfo> monitors(3);
  monitors[0].id = 1;
  monitors[0].native_width = 1920;
  monitors[0].native_height = 1080;
  monitors[1].id = 2;
  monitors[1].width = 1279;  // points only
  monitors[1].height = 719;
  monitors[2].id = 3;
  EXPECT_EQ(WarmMonitorGeometries(monitors, 1, 0), (std::vector<Geometry>{{1280, 720}, {0, 0}}));
  EXPECT_EQ(WarmMonitorGeometries(monitors, 3, 0.5),
            (std::vector<Geometry>{{960, 540}, {640, 360}}));
}

}  // namespace selection_test
}  // namespace qv::webrtc
