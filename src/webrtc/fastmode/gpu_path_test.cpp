#include "webrtc/fastmode/gpu_path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fake_clock.h"
#include "testing/log_capture.h"
#include "video/gpupipe/errors.h"
#include "webrtc/fastmode/gpu_pipe_encoder.h"

namespace qv::webrtc::fastmode {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A GPU-path encoder on the GPP1 test child in `mode`.
std::unique_ptr<GpuPipeEncoder> StartChild(const std::string& mode,
                                           std::shared_ptr<RevisionCounter> revisions = nullptr) {
  gpupipe::HostOptions o;
  o.program = GPUPIPE_TEST_CHILD;
  o.args = {std::string(gpupipe::kChildArg), mode};
  o.start = {
      .monitor = "", .width = 640, .height = 480, .fps = 30, .bitrate_kbps = 4000, .flags = 0};
  auto host = gpupipe::StartHost(std::move(o));
  EXPECT_TRUE(host.has_value()) << host.error().Text();
  if (!host) return nullptr;
  return std::make_unique<GpuPipeEncoder>(HostPipe(std::move(*host)), 640, 480, 30, 4'000'000,
                                          std::move(revisions));
}

TEST(GpuPipeEncoderTest, ContractAnswers) {
  auto enc = StartChild("well");
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(enc->GetCodec(), "AV1");
  EXPECT_EQ(enc->GetMimeType(), "video/AV1");
  EXPECT_EQ(enc->GetProfile(), "AV1_Main");
  EXPECT_EQ(enc->EncoderBackend(), (video::EncoderBackendInfo{"GPUPIPE-NVIDIA-AV1", true}));
  EXPECT_EQ(enc->ConfiguredDimensions(), (video::FrameSize{640, 480}));
  EXPECT_TRUE(enc->CongestionLiveBitrate());
  video::RGBAImage img;
  auto encoded = enc->Encode(img);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().Text(), "gpupipe encoder takes no pixel input");

  const struct {
    int fps_from, fps_to;
    double scale_from, scale_to;
    bool recreate;
  } changes[] = {
      {30, 30, 1.0, 1.0, false},
      {30, 60, 1.0, 1.0, true},
      {30, 30, 1.0, 0.5, true},
  };
  for (const auto& c : changes) {
    // A bitrate change alone is live.
    EXPECT_EQ(enc->RecreateForQualityChange(1'000'000, c.fps_from, c.scale_from, 9'000'000,
                                            c.fps_to, c.scale_to),
              c.recreate)
        << c.fps_from << "->" << c.fps_to << " " << c.scale_from << "->" << c.scale_to;
  }
  enc->Close();
  enc->Close();  // once
}

TEST(GpuPipeEncoderTest, BitrateRangeAndHandOver) {
  auto enc = StartChild("well");
  ASSERT_NE(enc, nullptr);
  const struct {
    std::int64_t bps;
    bool ok;
  } cases[] = {
      {99'999, false}, {100'000, true}, {200'000'999, true}, {200'001'000, false}, {-5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bps);
    const std::int64_t before = enc->Bitrate();
    auto ok = enc->SetBitrate(c.bps);
    EXPECT_EQ(ok.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(enc->Bitrate(), c.bps);
    } else {
      EXPECT_EQ(ok.error().Text(),
                "gpupipe encoder: bitrate " + std::to_string(c.bps) + " out of range");
      EXPECT_EQ(enc->Bitrate(), before) << "the previous one stays in force";
    }
  }
  // The last accepted value reaches the child before the next frame (the
  // test child echoes it in the encoder timing).
  auto reply = enc->Next(0, false);
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(reply->timings.encoder_us, 200'000u);
}

TEST(GpuPipeEncoderTest, KeyframesAndMappedRevisions) {
  auto counter = std::make_shared<RevisionCounter>(0);
  auto first = StartChild("well", counter);
  ASSERT_NE(first, nullptr);
  const struct {
    bool force_key;
    bool skip;
    std::uint16_t type;
    bool key;
    std::uint64_t revision;
  } steps[] = {
      {false, false, gpupipe::kMsgFrame, true, 1},  // the first frame is a keyframe
      {false, false, gpupipe::kMsgFrame, false, 2},
      {false, true, gpupipe::kMsgUnchanged, false, 2},  // same child revision, same mapping
      {true, false, gpupipe::kMsgFrame, true, 3},       // a requested keyframe
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    if (steps[i].force_key) first->ForceKeyframe();
    auto r = first->Next(0, steps[i].skip);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->type, steps[i].type);
    EXPECT_EQ(r->Key(), steps[i].key);
    EXPECT_EQ(r->revision, steps[i].revision);
  }
  first->Close();
  // A later child counts from 1 again; its revisions are new ones.
  auto second = StartChild("well", counter);
  ASSERT_NE(second, nullptr);
  auto r = second->Next(0, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->revision, 4u);
}

class GpuTickTest : public ::testing::Test {
 public:
  FastModeTicker Ticker() {
    return FastModeTicker(
        clock_, {.fallback = [this](Error e) { fallbacks_.push_back(e); },
                 .stopping = [this] { return stopping_; },
                 .stage = [this](std::string_view s,
                                 std::chrono::microseconds) { stages_.emplace_back(s); }});
  }
  test::LogCapture logs_;
  FakeClock clock_;
  std::vector<Error> fallbacks_;
  std::vector<std::string> stages_;
  bool stopping_ = false;
};

TEST_F(GpuTickTest, FramesAreProduced) {
  auto enc = StartChild("well");
  ASSERT_NE(enc, nullptr);
  auto ticker = Ticker();
  auto t = ticker.Tick(*enc, false);
  EXPECT_TRUE(t.produced);
  EXPECT_FALSE(t.stop);
  EXPECT_TRUE(t.keyframe);
  EXPECT_FALSE(t.frame.empty());
  EXPECT_EQ(t.revision, 1u);
  EXPECT_THAT(stages_, ::testing::ElementsAre("pipe_acquire", "pipe_convert", "pipe_encode",
                                              "pipe_total", "pipe_age", "pipe_stale"));
  // Nothing new: an idle skip, nothing produced.
  auto idle = ticker.Tick(*enc, true);
  EXPECT_FALSE(idle.produced);
  EXPECT_FALSE(idle.stop);
  EXPECT_EQ(ticker.IdleSkips(), 1);
  EXPECT_TRUE(fallbacks_.empty());
}

TEST_F(GpuTickTest, GeometryAndChildErrorsFallBack) {
  const struct {
    std::string mode;
    std::string text;
    std::string cls;
  } cases[] = {
      {"geometry", "desktop geometry changed to 2560x1440", "geometry"},
      {"error-next", "gpupipe child: encode", "failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fallbacks_.clear();
    auto enc = StartChild(c.mode);
    ASSERT_NE(enc, nullptr);
    auto ticker = Ticker();
    auto t = ticker.Tick(*enc, false);
    EXPECT_TRUE(t.stop);
    EXPECT_FALSE(t.produced);
    ASSERT_EQ(fallbacks_.size(), 1u);
    EXPECT_THAT(fallbacks_[0].Text(), HasSubstr(c.text));
    EXPECT_EQ(FailureClass(fallbacks_[0]), c.cls);
  }
}

TEST_F(GpuTickTest, AStoppingStreamOrAnEndedPipelineEndsWithoutFallBack) {
  auto enc = StartChild("geometry");
  ASSERT_NE(enc, nullptr);
  auto ticker = Ticker();
  ASSERT_TRUE(ticker.Tick(*enc, false).stop);
  fallbacks_.clear();
  // After a geometry answer the pipeline has ended: no second fall-back.
  EXPECT_TRUE(ticker.Tick(*enc, false).stop);
  EXPECT_TRUE(fallbacks_.empty());

  auto other = StartChild("error-next");
  ASSERT_NE(other, nullptr);
  stopping_ = true;
  EXPECT_TRUE(ticker.Tick(*other, false).stop);
  EXPECT_TRUE(fallbacks_.empty());
}

TEST_F(GpuTickTest, NoFirstPictureWithinTheLimitFallsBack) {
  auto enc = StartChild("no-picture");
  ASSERT_NE(enc, nullptr);
  auto ticker = Ticker();
  for (auto step : {0ms, 1000ms, 1499ms}) {
    clock_.Advance(step);
    auto t = ticker.Tick(*enc, false);
    EXPECT_FALSE(t.stop);
    EXPECT_FALSE(t.produced);
  }
  EXPECT_TRUE(fallbacks_.empty());
  clock_.Advance(1ms);  // 2.5 s since the first "no picture"
  auto t = ticker.Tick(*enc, false);
  EXPECT_TRUE(t.stop);
  ASSERT_EQ(fallbacks_.size(), 1u);
  EXPECT_TRUE(Is(fallbacks_[0], ErrNoPicture()));
  EXPECT_EQ(fallbacks_[0].Text(), "no picture from the GPU path in 2.5s");
  EXPECT_EQ(FailureClass(fallbacks_[0]), "failure");
  EXPECT_THAT(
      logs_.Text(),
      HasSubstr("[GPUPIPE] no first picture after 2.5s: leaving the GPU path (no_picture)"));
}

TEST_F(GpuTickTest, NoPictureRepliesAfterTheFirstFrameAreIgnored) {
  auto enc = StartChild("picture-then-none");
  ASSERT_NE(enc, nullptr);
  auto ticker = Ticker();
  EXPECT_TRUE(ticker.Tick(*enc, false).produced);
  for (int i = 0; i < 4; ++i) {
    clock_.Advance(1s);
    auto t = ticker.Tick(*enc, false);
    EXPECT_FALSE(t.stop);
    EXPECT_FALSE(t.produced);
  }
  EXPECT_TRUE(fallbacks_.empty());
  EXPECT_EQ(ticker.IdleSkips(), 0) << "no picture is not an idle skip";
}

TEST(GpuFallbackTest, ReasonsRetriesAndBackoff) {
  test::LogCapture logs;
  FakeClock clock;
  FastBackoff backoff(clock);
  std::mutex mu;
  std::vector<std::string> reports, retries, fatals;
  Result<void> leave_result;
  bool retired = true;
  FastModeFallback::Hooks hooks{
      .leave = [&]() { return leave_result; },
      .report_path =
          [&](std::string path, std::string reason) {
            std::lock_guard lock(mu);
            reports.push_back(path + " " + reason);
          },
      .schedule_retry =
          [&](std::string reason) {
            std::lock_guard lock(mu);
            retries.push_back(reason);
          },
      .retire = [&] { return retired; },
      .on_fatal =
          [&](Error e) {
            std::lock_guard lock(mu);
            fatals.push_back(e.Text());
          },
  };
  const Error geometry = Errorf("%w to %dx%d", ErrDesktopGeometryChanged(), 2560, 1440);
  const Error child = Error::New("gpupipe child: encode hr=0x80004005: encoder failed");
  const struct {
    std::string name;
    Error err;
    std::chrono::minutes after;  // since the previous step
    std::string report;          // "" : none
    std::string retry;           // "" : none
  } steps[] = {
      {"geometry is not a counted failure", geometry, 0min, "cpu geometry", "fallback geometry"},
      {"first failure", child, 0min, "cpu failure", "fallback failure"},
      {"second failure", child, 5min, "cpu failure", "fallback failure"},
      {"the first one left the window", child, 6min, "cpu failure", "fallback failure"},
      {"third within ten minutes latches", child, 1min, "cpu backoff", ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    clock.Advance(s.after);
    {
      std::lock_guard lock(mu);
      reports.clear();
      retries.clear();
    }
    FastModeFallback fb(backoff, hooks);
    fb.Run(s.err);
    fb.Close();
    std::lock_guard lock(mu);
    EXPECT_THAT(reports, ::testing::ElementsAre(s.report));
    if (s.retry.empty()) {
      EXPECT_TRUE(retries.empty());
    } else {
      EXPECT_THAT(retries, ::testing::ElementsAre(s.retry));
    }
  }
  EXPECT_TRUE(backoff.Blocked());
  EXPECT_THAT(logs.Text(), HasSubstr("[GPUPIPE] 3 failures in 10m0s (last: "));
  EXPECT_THAT(logs.Text(),
              HasSubstr("[GPUPIPE] fast mode failed (geometry): desktop geometry changed to "
                        "2560x1440; falling back to the normal path"));

  // A failed way back: reported as fatal only when the GPU-path encoder was
  // retired by it.
  leave_result = Fail(Error::New("no encoder"));
  for (bool retire : {true, false}) {
    SCOPED_TRACE(retire);
    retired = retire;
    {
      std::lock_guard lock(mu);
      reports.clear();
      fatals.clear();
    }
    FastModeFallback fb(backoff, hooks);
    fb.Run(child);
    fb.Close();
    std::lock_guard lock(mu);
    EXPECT_TRUE(reports.empty());
    if (retire) {
      EXPECT_THAT(fatals, ::testing::ElementsAre("GPU path fallback: no encoder"));
    } else {
      EXPECT_TRUE(fatals.empty());
    }
  }
  EXPECT_THAT(logs.Text(), HasSubstr("[GPUPIPE] fallback failed: no encoder"));
}

}  // namespace
}  // namespace qv::webrtc::fastmode
