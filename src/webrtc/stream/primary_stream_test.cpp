#include "webrtc/stream/primary_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "channels/fake_data_channel.h"
#include "core/fake_clock.h"
#include "core/log.h"
#include "platform/permissions/permissions.h"
#include "rtc/pacing/pacing_session.h"
#include "testing/log_capture.h"
#include "testing/wait_until.h"
#include "video/contracts/errors.h"
#include "video/policy/session_policy.h"
#include "video/policy/terminal_error.h"

namespace qv::webrtc {
namespace {

using namespace std::chrono_literals;
using rtc::peer::CodecParameters;
using rtc::peer::StaticSampleTrack;
using rtc::peer::TrackBinding;
using test::WaitUntil;

const CodecParameters kH264{"video/H264", 90000, 0, "", {}, 102};
constexpr int kW = 64;
constexpr int kH = 32;

// A screen whose content revision the test moves; it can fail on demand.
class FakeScreen : public video::VersionedBGRACaptureSource {
 public:
  // The scaled path's capture: the same screen, without a revision.
  Result<video::RGBAImage> Capture() override {
    std::lock_guard lock(mu);
    ++reads;
    if (error) return Fail(*error);
    return video::RGBAImage{kW, kH, pixels};
  }
  void Close() override {}
  video::FrameSize GetResolution() const override { return {kW, kH}; }
  void Start(video::FrameCallback) override {}
  void Stop() override { stops++; }
  Result<video::BGRAFrame> CaptureBGRA() override {
    auto v = CaptureBGRARevision();
    if (!v) return Fail(v.error());
    return v->frame;
  }
  Result<video::VersionedBGRAFrame> CaptureBGRARevision() override {
    std::lock_guard lock(mu);
    ++reads;
    if (error) return Fail(*error);
    return video::VersionedBGRAFrame{{pixels, kW, kH}, revision};
  }
  virtual void Change() {
    std::lock_guard lock(mu);
    ++revision;
  }
  void FailWith(std::optional<Error> e) {
    std::lock_guard lock(mu);
    error = std::move(e);
  }

  std::atomic<int> stops{0};
  std::atomic<int> reads{0};

 private:
  std::mutex mu;
  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(4 * kW * kH, 7);
  std::uint64_t revision = 1;
  std::optional<Error> error;
};

// A screen that tells of every stored frame, as the X11 capture does.
class NotifyingScreen final : public FakeScreen, public video::FrameNotifyingCaptureSource {
 public:
  void SetFrameListener(std::function<void()> l) override {
    std::lock_guard lock(listener_mu);
    listener = std::move(l);
  }
  void Change() override {
    FakeScreen::Change();
    Notify();
  }
  // A notice without new content (the producer must not encode for it).
  void Notify() {
    std::function<void()> l;
    {
      std::lock_guard lock(listener_mu);
      l = listener;
    }
    if (l) l();
  }
  bool Listened() {
    std::lock_guard lock(listener_mu);
    return static_cast<bool>(listener);
  }

 private:
  std::mutex listener_mu;
  std::function<void()> listener;
};

// An encoder that answers a few bytes per frame, a keyframe when asked,
// and the scripted error from a given encode on.
class ScriptedEncoder final : public video::VersionedBGRAEncoder, public video::RefinementReporter {
 public:
  explicit ScriptedEncoder(std::string codec = "H264") : codec_(std::move(codec)) {}
  void Close() override { closes++; }
  Result<video::EncodedFrame> Encode(const video::RGBAImage&) override {
    if (closes.load() > 0) return Fail(Error::New("encode after close"));
    const int n = ++encodes;
    return video::EncodedFrame{{0, 0, 0, 1, static_cast<std::uint8_t>(n)},
                               want_key.exchange(false)};
  }
  Result<video::EncodedFrame> EncodeBGRA(std::span<const std::uint8_t>, int width,
                                         int height) override {
    if (closes.load() > 0) return Fail(Error::New("encode after close"));
    if (auto ok = video::CheckFrameSize({kW, kH}, {width, height}); !ok) return Fail(ok.error());
    const int n = ++encodes;
    if (fail_from > 0 && n >= fail_from) return Fail(*fail_with);
    const bool key = want_key.exchange(false) || (key_every > 0 && n % key_every == 0);
    return video::EncodedFrame{{0, 0, 0, 1, static_cast<std::uint8_t>(n)}, key};
  }
  Result<video::EncodedFrame> EncodeBGRARevision(std::span<const std::uint8_t> data, int width,
                                                 int height, std::uint64_t revision) override {
    {
      std::lock_guard lock(revisions_mu);
      revisions.push_back(revision);
      held_encodes = revision != 0 && revision == held ? held_encodes + 1 : 1;
      held = revision;
    }
    return EncodeBGRA(data, width, height);
  }
  // Settled once the held revision was encoded `settle_after` times.
  bool RefinementPending(std::uint64_t revision) const override {
    std::lock_guard lock(revisions_mu);
    return settle_after < 0 || revision == 0 || revision != held || held_encodes < settle_after;
  }
  std::vector<std::uint64_t> Revisions() {
    std::lock_guard lock(revisions_mu);
    return revisions;
  }
  void ForceKeyframe() override {
    want_key = true;
    keyframes_asked++;
  }
  std::string GetCodec() const override { return codec_; }
  std::string GetMimeType() const override { return "video/" + codec_; }
  Result<void> SetBitrate(std::int64_t) override { return {}; }

  std::atomic<int> encodes{0};
  std::atomic<int> closes{0};
  std::atomic<int> keyframes_asked{0};
  std::atomic<bool> want_key{true};
  int fail_from = 0;
  std::optional<Error> fail_with;
  int key_every = 0;  // a keyframe of its own every n frames (0: none)
  // Encodes of one revision after which nothing is left to refine in it
  // (-1: there always is).
  std::atomic<int> settle_after{-1};

 private:
  std::string codec_;
  mutable std::mutex revisions_mu;
  std::vector<std::uint64_t> revisions;  // told to EncodeBGRARevision, in order
  std::uint64_t held = 0;                // the last revision told
  int held_encodes = 0;                  // encodes of it in a row
};

struct Written {
  std::vector<std::uint8_t> data;
  std::uint32_t timestamp;
};

struct StreamFixture {
  FakeClock clock;
  std::shared_ptr<testing::FakeDataChannel> control =
      std::make_shared<testing::FakeDataChannel>("control_reliable");
  std::shared_ptr<StaticSampleTrack> track = std::make_shared<StaticSampleTrack>(kH264, "v", "s");
  std::shared_ptr<FakeScreen> screen;
  std::shared_ptr<ScriptedEncoder> encoder = std::make_shared<ScriptedEncoder>();
  std::vector<std::shared_ptr<ScriptedEncoder>> recovered;
  std::vector<Error> fatal;
  std::mutex mu;
  std::vector<Written> written;
  std::atomic<int> fail_sends{0};
  // Opens the capture again after it stopped; empty: the display is gone.
  std::function<Result<std::shared_ptr<video::CaptureSource>>(int)> reopen;  // guarded by mu
  std::shared_ptr<platform::ScriptedPermissions> permissions =
      std::make_shared<platform::ScriptedPermissions>();
  // Where generations are listed; set before the first starts.
  mediaregistry::PeerMedia media;
  // The grant's H.264 session policy, active until a test revokes it.
  std::shared_ptr<video::H264SessionPolicy> policy = video::NewH264SessionPolicy(false);
  // The peer's producer counts, which its monitor streams share.
  std::shared_ptr<ProducerCounts> producers = std::make_shared<ProducerCounts>();
  std::unique_ptr<PrimaryStream> stream;

  explicit StreamFixture(StreamQuality q = {.fps = 10},
                         std::shared_ptr<FakeScreen> s = std::make_shared<FakeScreen>())
      : screen(std::move(s)) {
    stream = std::make_unique<PrimaryStream>(StreamEnv{
        .clock = &clock,
        .control_reliable = [this] { return std::shared_ptr<ControlChannel>(control); },
        .reporter = nullptr,
        .permissions = permissions,
        .recovery_encoder =
            [this](const std::shared_ptr<StaticSampleTrack>& t,
                   const video::EncoderConfig& c) -> Result<std::shared_ptr<video::Encoder>> {
          EXPECT_EQ(t, track);
          EXPECT_EQ(c.width, kW);
          auto e = std::make_shared<ScriptedEncoder>();
          std::lock_guard lock(mu);
          recovered.push_back(e);
          return std::shared_ptr<video::Encoder>(e);
        },
        .on_fatal_error =
            [this](Error e) {
              std::lock_guard lock(mu);
              fatal.push_back(e);
            },
        .reopen_source = [this](int monitor) -> Result<std::shared_ptr<video::CaptureSource>> {
          std::function<Result<std::shared_ptr<video::CaptureSource>>(int)> fn;
          {
            std::lock_guard lock(mu);
            fn = reopen;
          }
          if (!fn) return Fail(Error::New("cannot open the display"));
          return fn(monitor);
        },
        .media = [this] { return media; },
        .write_policy_active = WritePolicyActive(policy),
        .client_buffer_ms = [] { return 180u; },
        .producers = producers});
    stream->SetTrack(track);
    stream->SetEncoder(encoder);
    stream->SetSource(screen);
    stream->SetQuality(q);
    track->Bind(TrackBinding{"ctx-1",
                             kH264,
                             [this](std::span<const std::uint8_t> d, std::uint32_t ts) {
                               if (fail_sends > 0) {
                                 --fail_sends;
                                 return Result<void>(Fail(Error::New("socket buffer full")));
                               }
                               std::lock_guard lock(mu);
                               written.push_back({{d.begin(), d.end()}, ts});
                               return Result<void>{};
                             },
                             {}});
  }
  ~StreamFixture() { stream->Close(); }

  std::size_t Frames() {
    std::lock_guard lock(mu);
    return written.size();
  }
  // Lets the producer reach its next wait, then moves time on.
  void Tick(std::chrono::nanoseconds d = 100ms) {
    ASSERT_TRUE(clock.AwaitPendingTimers(1));
    clock.Advance(d);
  }
  // Ticks until `n` frames were written.
  bool TickUntilFrames(std::size_t n, int max_ticks = 50) {
    for (int i = 0; i < max_ticks && Frames() < n; ++i) Tick();
    return Frames() >= n;
  }
  int KeyframeNotices() {
    int k = 0;
    for (const auto& s : control->sent()) k += s.bytes.find(R"("type":"keyframe")") != s.bytes.npos;
    return k;
  }
};

TEST(PrimaryStreamTest, AGenerationWritesFramesWithTheKeyframeNotice) {
  StreamFixture f;
  f.stream->StartCurrentVideoStream();
  const auto gen = f.stream->CurrentGeneration();
  EXPECT_GT(gen, 0u);
  ASSERT_TRUE(f.TickUntilFrames(1));
  EXPECT_EQ(f.KeyframeNotices(), 1);
  const std::string notice = f.control->sent().front().bytes;
  EXPECT_TRUE(notice.starts_with(R"({"timestamp":)")) << notice;
  // The same encoder keeps the generation.
  f.stream->StartCurrentVideoStream();
  EXPECT_EQ(f.stream->CurrentGeneration(), gen);
  // Frames 100 ms apart carry 100 ms of RTP clock between them.
  f.screen->Change();
  ASSERT_TRUE(f.TickUntilFrames(2));
  std::lock_guard lock(f.mu);
  EXPECT_EQ(f.written[1].timestamp - f.written[0].timestamp, 9000u);
}

TEST(PrimaryStreamTest, TheStatisticsLineCarriesTheViewersBuffer) {
  test::LogCapture logs;
  StreamFixture f;
  f.stream->StartCurrentVideoStream();
  ASSERT_TRUE(f.TickUntilFrames(1));
  for (int i = 0; i < 60 && !logs.Has("[VIDEO] Stats gen="); ++i) f.Tick();
  EXPECT_TRUE(logs.Has("clientBuf=180ms")) << logs.Text();
}

TEST(PrimaryStreamTest, ANewEncoderHandsOverToANewGenerationAndTheOldIsClosedOnce) {
  StreamFixture f;
  f.stream->StartCurrentVideoStream();
  ASSERT_TRUE(f.TickUntilFrames(1));
  const auto first = f.stream->CurrentGeneration();
  auto next = std::make_shared<ScriptedEncoder>();
  f.stream->SetEncoder(next);
  f.stream->StartCurrentVideoStream();
  EXPECT_GT(f.stream->CurrentGeneration(), first);
  // The successor starts with a keyframe of its own.
  ASSERT_TRUE(WaitUntil([&] { return next->encodes.load() > 0; }) || f.TickUntilFrames(2));
  ASSERT_TRUE(f.TickUntilFrames(2));
  EXPECT_TRUE(WaitUntil([&] { return f.encoder->closes.load() == 1; }));
  // Its notice follows its first encode on the producer's own thread.
  EXPECT_TRUE(WaitUntil([&] { return f.KeyframeNotices() == 2; }));
  f.stream->Close();
  EXPECT_EQ(f.KeyframeNotices(), 2);
  EXPECT_EQ(f.encoder->closes.load(), 1);
  EXPECT_EQ(next->closes.load(), 1);
}

TEST(PrimaryStreamTest, AStillScreenIsEncodedOnlyAsRefinementAndHeartbeats) {
  StreamFixture f(StreamQuality{.fps = 10});
  f.stream->StartCurrentVideoStream();
  ASSERT_TRUE(f.TickUntilFrames(1));
  // 1.5 s of refinement at 10 fps, then one heartbeat every 500 ms.
  for (int i = 0; i < 15; ++i) f.Tick();
  const int after_refinement = f.encoder->encodes.load();
  EXPECT_GE(after_refinement, 14);
  for (int i = 0; i < 20; ++i) f.Tick();  // two seconds still
  const int still = f.encoder->encodes.load() - after_refinement;
  EXPECT_GE(still, 3);
  EXPECT_LE(still, 5);
  EXPECT_GT(f.stream->counters().idle_encode_skips.load(), 10);
  // A change is encoded on the next tick.
  f.screen->Change();
  const int before = f.encoder->encodes.load();
  f.Tick();
  EXPECT_TRUE(WaitUntil([&] { return f.encoder->encodes.load() > before; }));
  // After a still spell a change is encoded when the capture shows it, not
  // at the next tick of the frame rate (100 ms here).
  for (int i = 0; i < 20; ++i) f.Tick();
  const int quiet = f.encoder->encodes.load();
  f.screen->Change();
  f.Tick(8ms);
  EXPECT_TRUE(WaitUntil([&] { return f.encoder->encodes.load() > quiet; }));
  // So is a forced refresh.
  for (int i = 0; i < 20; ++i) f.Tick();
  const int idle = f.encoder->encodes.load();
  f.stream->RequestKeyframe();
  f.Tick();
  EXPECT_TRUE(WaitUntil([&] { return f.encoder->encodes.load() > idle; }));
}

TEST(PrimaryStreamTest, RefinementsStopWhenTheEncoderHasNothingLeftToRefine) {
  StreamFixture f(StreamQuality{.fps = 10});
  f.encoder->settle_after = 3;
  f.stream->StartCurrentVideoStream();
  ASSERT_TRUE(f.TickUntilFrames(1));
  // The first encode of a generation tells no revision; the revision is then
  // encoded three times and settles. Nothing more is encoded until the
  // heartbeat, 500 ms after the last frame written.
  for (int i = 0; i < 10 && f.encoder->encodes.load() < 4; ++i) {
    f.Tick();
    ASSERT_TRUE(f.clock.AwaitPendingTimers(1));
  }
  ASSERT_EQ(f.encoder->encodes.load(), 4);
  for (int i = 0; i < 4; ++i) f.Tick();
  ASSERT_TRUE(f.clock.AwaitPendingTimers(1));
  EXPECT_EQ(f.encoder->encodes.load(), 4);
  EXPECT_EQ(f.stream->counters().settled_refinement_skips.load(), 4);
  f.Tick();
  ASSERT_TRUE(WaitUntil([&] { return f.encoder->encodes.load() == 5; }));
  EXPECT_EQ(f.stream->counters().idle_heartbeat_encodes.load(), 1);
  // Within the refinement window still: a change is refined again until it
  // settles, and a forced refresh of settled content is encoded.
  f.screen->Change();
  for (int i = 0; i < 6; ++i) f.Tick();
  ASSERT_TRUE(f.clock.AwaitPendingTimers(1));
  EXPECT_EQ(f.encoder->encodes.load(), 8);
  f.stream->RequestKeyframe();
  f.Tick();
  ASSERT_TRUE(WaitUntil([&] { return f.encoder->encodes.load() == 9; }));
  // An encoder that always has something left refines on every tick.
  StreamFixture g(StreamQuality{.fps = 10});
  g.stream->StartCurrentVideoStream();
  ASSERT_TRUE(g.TickUntilFrames(1));
  for (int i = 0; i < 8; ++i) g.Tick();
  ASSERT_TRUE(WaitUntil([&] { return g.encoder->encodes.load() == 9; }));
  EXPECT_EQ(g.stream->counters().settled_refinement_skips.load(), 0);
}

TEST(PrimaryStreamTest, AStoredChangeIsEncodedAtOnceAndMotionKeepsTheFrameRate) {
  auto screen = std::make_shared<NotifyingScreen>();
  StreamFixture f(StreamQuality{.fps = 10}, screen);
  f.stream->StartCurrentVideoStream();
  ASSERT_TRUE(f.TickUntilFrames(1));
  for (int i = 0; i < 3; ++i) f.Tick();  // refinement encodes on the 100 ms ticks
  // Between two ticks a stored change is encoded without the clock moving.
  f.Tick(30ms);
  ASSERT_TRUE(f.clock.AwaitPendingTimers(1));
  const int before = f.encoder->encodes.load();
  screen->Change();
  ASSERT_TRUE(WaitUntil([&] { return f.encoder->encodes.load() == before + 1; }));
  // Changes within a frame period of it wait for the period and go out as
  // one frame; the tick re-phased to the change adds no second encode.
  f.Tick(0ms);
  screen->Change();
  f.Tick(40ms);
  screen->Change();
  f.Tick(60ms);
  ASSERT_TRUE(WaitUntil([&] { return f.encoder->encodes.load() >= before + 2; }));
  ASSERT_TRUE(f.clock.AwaitPendingTimers(1));
  EXPECT_EQ(f.encoder->encodes.load(), before + 2);
  // A frame period on, the tick refines; a notice of content already sent
  // then encodes nothing: refinement stays on the ticks.
  f.Tick(100ms);
  ASSERT_TRUE(WaitUntil([&] { return f.encoder->encodes.load() == before + 3; }));
  ASSERT_TRUE(f.clock.AwaitPendingTimers(1));
  const int reads = screen->reads.load();
  const int encodes = f.encoder->encodes.load();
  screen->Notify();
  ASSERT_TRUE(WaitUntil([&] { return screen->reads.load() > reads; }));
  ASSERT_TRUE(f.clock.AwaitPendingTimers(1));
  EXPECT_EQ(f.encoder->encodes.load(), encodes);
  // The producer lets go of the source when it ends.
  EXPECT_TRUE(screen->Listened());
  f.stream->Close();
  EXPECT_FALSE(screen->Listened());
}

// The automatic quality's motion measure counts only captures that carry a
// revision: a scaled stream (the bottom rung's) sends frames of a moving
// screen, but they say nothing of whether it moved.
TEST(PrimaryStreamTest, OnlyRevisionedCapturesCountForMotion) {
  struct Case {
    const char* name;
    double scale;
    bool moving;
    bool counted;         // revisioned captures advance
    bool revision_moves;  // and their revision changes
  };
  const Case cases[] = {
      {"unscaled, moving screen", 1.0, true, true, true},
      {"unscaled, still screen", 1.0, false, true, false},
      {"scaled, moving screen", 0.75, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFixture f(StreamQuality{.fps = 10, .scale = c.scale});
    f.stream->StartCurrentVideoStream();
    ASSERT_TRUE(f.TickUntilFrames(1));
    const StreamCounters& n = f.stream->counters();
    const std::int64_t captures = n.revisioned_captures.load();
    const std::uint64_t revision = n.capture_revision.load();
    const std::int64_t frames = n.frames_sent.load();
    for (int i = 0; i < 10; ++i) {
      if (c.moving) f.screen->Change();
      f.Tick();
    }
    ASSERT_TRUE(f.clock.AwaitPendingTimers(1));
    if (c.moving) {
      EXPECT_GE(n.frames_sent.load() - frames, 9) << "the frames flow";
    }
    EXPECT_EQ(n.revisioned_captures.load() - captures >= 10, c.counted);
    EXPECT_EQ(n.revisioned_captures.load() == captures, !c.counted);
    EXPECT_EQ(n.capture_revision.load() != revision, c.revision_moves);
  }
}

// Encodes stay on a fixed cadence: a wake that comes a little late costs
// no frame, neither itself nor the on-time one after it, and the change
// poll's granularity does not stretch the frame period; nor does the
// cadence ever run faster than the frame rate.
TEST(PrimaryStreamTest, LateWakesKeepTheFrameRate) {
  struct Case {
    const char* name;
    bool notifying;
    int fps;
    std::vector<std::chrono::milliseconds> steps;  // repeated `rounds` times
    int rounds;
    bool motion;  // the screen changes before every step
    int want;     // encodes after the first frame
  };
  const Case cases[] = {
      // Refinement ticks at 10 fps, every other one woken 3 ms late.
      {"late tick then an on-time one", true, 10, {103ms, 97ms}, 6, false, 12},
      {"ticks late by varying amounts", true, 10, {101ms, 104ms, 95ms}, 4, false, 12},
      // Without notices the screen is polled every 8 ms; at 30 fps a change
      // is due every 33.3 ms, not at the 40 ms poll after it.
      {"polled motion at 30 fps", false, 30, {8ms}, 125, true, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<FakeScreen> screen =
        c.notifying ? std::make_shared<NotifyingScreen>() : std::make_shared<FakeScreen>();
    StreamFixture f(StreamQuality{.fps = c.fps}, screen);
    f.stream->StartCurrentVideoStream();
    ASSERT_TRUE(WaitUntil([&] { return f.encoder->encodes.load() == 1; }));
    for (int r = 0; r < c.rounds; ++r) {
      for (const auto step : c.steps) {
        if (c.motion) screen->Change();
        f.Tick(step);
      }
    }
    ASSERT_TRUE(f.clock.AwaitPendingTimers(1));
    EXPECT_EQ(f.encoder->encodes.load() - 1, c.want);
    EXPECT_EQ(f.stream->counters().pushback_skips.load(), 0);
  }
}

TEST(PrimaryStreamTest, AnOldPacerQueueSkipsFramesUntilItDrains) {
  StreamFixture f(StreamQuality{.fps = 10});
  std::atomic<std::int64_t> age_ms{0};
  f.stream->SetPushback(std::make_shared<PushbackGate>(
      f.clock, [&] { return std::chrono::milliseconds(age_ms.load()); }, /*disabled=*/false));
  f.stream->StartCurrentVideoStream();
  ASSERT_TRUE(f.TickUntilFrames(1));
  // A young queue lets every change through.
  for (int i = 0; i < 3; ++i) {
    f.screen->Change();
    f.Tick();
  }
  ASSERT_TRUE(f.clock.AwaitPendingTimers(1));
  EXPECT_EQ(f.stream->counters().pushback_skips.load(), 0);
  // An old queue: a second of changes is captured but none is encoded.
  age_ms = 300;
  f.screen->Change();
  f.Tick();
  ASSERT_TRUE(f.clock.AwaitPendingTimers(1));
  const int held = f.encoder->encodes.load();
  for (int i = 0; i < 10; ++i) {
    f.screen->Change();
    f.Tick();
  }
  ASSERT_TRUE(f.clock.AwaitPendingTimers(1));
  EXPECT_EQ(f.encoder->encodes.load(), held);
  EXPECT_GE(f.stream->counters().pushback_skips.load(), 10);
  // Once the queue drained the next change goes out.
  age_ms = 50;
  f.screen->Change();
  f.Tick();
  EXPECT_TRUE(WaitUntil([&] { return f.encoder->encodes.load() > held; }));
}

TEST(PrimaryStreamTest, AnOldPacerQueueDoesNotHoldANewEncodersFirstFrame) {
  // The queue is old from the start and stays old: each encoder's first
  // frame (its keyframe) goes out at once, the changes after it are skipped.
  StreamFixture f(StreamQuality{.fps = 10});
  f.stream->SetPushback(std::make_shared<PushbackGate>(
      f.clock, [] { return std::chrono::milliseconds(300); }, /*disabled=*/false));
  f.stream->StartCurrentVideoStream();
  ASSERT_TRUE(f.TickUntilFrames(1, 3));
  for (int i = 0; i < 5; ++i) {
    f.screen->Change();
    f.Tick();
  }
  ASSERT_TRUE(f.clock.AwaitPendingTimers(1));
  EXPECT_EQ(f.encoder->encodes.load(), 1);
  const auto skipped = f.stream->counters().pushback_skips.load();
  EXPECT_GE(skipped, 4);

  auto next = std::make_shared<ScriptedEncoder>();
  f.stream->SetEncoder(next);
  f.stream->StartCurrentVideoStream();
  f.screen->Change();
  ASSERT_TRUE(f.TickUntilFrames(2, 3));
  EXPECT_EQ(next->encodes.load(), 1);
  for (int i = 0; i < 5; ++i) {
    f.screen->Change();
    f.Tick();
  }
  ASSERT_TRUE(f.clock.AwaitPendingTimers(1));
  EXPECT_EQ(next->encodes.load(), 1);
  EXPECT_GE(f.stream->counters().pushback_skips.load(), skipped + 4);
}

TEST(PrimaryStreamTest, ATransientWriteErrorCostsOneFrameNotTheStream) {
  StreamFixture f;
  f.stream->StartCurrentVideoStream();
  ASSERT_TRUE(f.TickUntilFrames(1));
  const auto gen = f.stream->CurrentGeneration();
  const int keys = f.encoder->keyframes_asked.load();
  f.fail_sends = 1;
  f.screen->Change();
  f.Tick();
  f.screen->Change();
  ASSERT_TRUE(f.TickUntilFrames(2));
  EXPECT_EQ(f.stream->CurrentGeneration(), gen);
  EXPECT_EQ(f.stream->counters().transient_write_errors.load(), 1);
  // The frame after the lost one is a keyframe again.
  EXPECT_GT(f.encoder->keyframes_asked.load(), keys);
}

// The grant ends while a generation streams: its next frame is refused like
// a replaced generation's, and the generation ends without another frame.
TEST(PrimaryStreamTest, ARevokedSessionPolicyEndsTheGenerationAtItsNextWrite) {
  test::LogCapture log;
  StreamFixture f;
  f.stream->StartCurrentVideoStream();
  ASSERT_TRUE(f.TickUntilFrames(1));
  const std::size_t frames = f.Frames();
  f.policy->Revoke();
  // Until the producer ends it waits on the frame ticker.
  for (int i = 0; i < 50 && !log.Has("[VIDEO] Producer exit"); ++i) {
    f.screen->Change();
    if (f.clock.AwaitPendingTimers(1, 200ms)) f.clock.Advance(100ms);
  }
  EXPECT_TRUE(log.Has("[VIDEO] Producer exit"));
  EXPECT_TRUE(log.Has("[VIDEO] WriteSample failed: video write admission denied"));
  EXPECT_EQ(f.Frames(), frames);
}

TEST(PrimaryStreamTest, ATrackClosedUnderAWriteCostsThatFrameAndTheNextBindingStartsWithAKeyframe) {
  StreamFixture f;
  f.stream->StartCurrentVideoStream();
  ASSERT_TRUE(f.TickUntilFrames(1));
  const auto gen = f.stream->CurrentGeneration();
  // The sender goes away while the frame is on its way out.
  std::atomic<bool> closing{true};
  f.track->Bind(TrackBinding{"ctx-2",
                             kH264,
                             [&](std::span<const std::uint8_t> d, std::uint32_t ts) {
                               if (closing.exchange(false)) {
                                 f.track->Unbind("ctx-2");
                                 return Result<void>(Fail(Error::New("sender is not sending")));
                               }
                               std::lock_guard lock(f.mu);
                               f.written.push_back({{d.begin(), d.end()}, ts});
                               return Result<void>{};
                             },
                             {}});
  const std::size_t before = f.Frames();
  for (int i = 0; i < 5; ++i) {
    f.screen->Change();
    f.Tick();
  }
  ASSERT_TRUE(WaitUntil([&] { return f.stream->counters().transient_write_errors.load() == 1; }));
  EXPECT_FALSE(closing.load());
  EXPECT_EQ(f.Frames(), before);  // nobody receives while the track is unbound
  EXPECT_EQ(f.stream->CurrentGeneration(), gen);
  // A new sender binds the track: its first frame is a keyframe. (The
  // producer is waiting for its next tick when the count is taken.)
  ASSERT_TRUE(f.clock.AwaitPendingTimers(1));
  const int notices = f.KeyframeNotices();
  f.track->Bind(TrackBinding{"ctx-3",
                             kH264,
                             [&](std::span<const std::uint8_t> d, std::uint32_t ts) {
                               std::lock_guard lock(f.mu);
                               f.written.push_back({{d.begin(), d.end()}, ts});
                               return Result<void>{};
                             },
                             {}});
  f.screen->Change();
  ASSERT_TRUE(f.TickUntilFrames(before + 1));
  EXPECT_GT(f.KeyframeNotices(), notices);
  EXPECT_EQ(f.stream->CurrentGeneration(), gen);
}

// A sender that binds the track gets a keyframe at once, and nothing is
// encoded while no sender has it (the encode would be thrown away and spend
// the keyframe the next sender needs). Each case leaves the producer running
// on a track nobody has bound and returns that track.
TEST(PrimaryStreamTest, ANewSenderIsServedAKeyframeAtOnceAndNothingIsEncodedUnbound) {
  struct Case {
    const char* name;
    bool notifying;
    std::function<std::shared_ptr<StaticSampleTrack>(StreamFixture&)> unbind;
  };
  auto first_sender = [](StreamFixture& f) {
    f.track->Unbind("ctx-1");
    f.stream->StartCurrentVideoStream();
    return f.track;
  };
  auto sender_gone = [](StreamFixture& f) {
    f.stream->StartCurrentVideoStream();
    EXPECT_TRUE(f.TickUntilFrames(1));
    f.track->Unbind("ctx-1");
    return f.track;
  };
  // A selection: new capture, encoder and a renamed track, which its
  // sender takes only after the swap.
  auto renamed = [](StreamFixture& f) {
    f.stream->StartCurrentVideoStream();
    EXPECT_TRUE(f.TickUntilFrames(1));
    auto next = std::make_shared<StaticSampleTrack>(kH264, "video-1", "quorvane-screen-1");
    f.encoder = std::make_shared<ScriptedEncoder>();
    auto swapped =
        f.stream->SwapMedia(f.track.get(), f.screen, 1, f.encoder, StreamQuality{.fps = 10}, next);
    EXPECT_TRUE(swapped && swapped->started);
    f.track->Unbind("ctx-1");
    return next;
  };
  const Case cases[] = {
      {"first sender, polled capture", false, first_sender},
      {"first sender, notifying capture", true, first_sender},
      {"sender gone and back, polled capture", false, sender_gone},
      {"sender gone and back, notifying capture", true, sender_gone},
      {"renamed track after a swap, polled capture", false, renamed},
      {"renamed track after a swap, notifying capture", true, renamed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<FakeScreen> screen =
        c.notifying ? std::make_shared<NotifyingScreen>() : std::make_shared<FakeScreen>();
    StreamFixture f(StreamQuality{.fps = 10}, screen);
    auto track = c.unbind(f);
    // An encode that began before the unbind ends before the count is
    // taken: the producer is parked on its next tick.
    ASSERT_TRUE(f.clock.AwaitPendingTimers(1));
    // Changes on an unbound track are looked at, never encoded.
    const int encodes = f.encoder->encodes.load();
    const int reads = screen->reads.load();
    for (int i = 0; i < 5; ++i) {
      screen->Change();
      f.Tick();
    }
    ASSERT_TRUE(f.clock.AwaitPendingTimers(1));
    EXPECT_GT(screen->reads.load(), reads);
    EXPECT_EQ(f.encoder->encodes.load(), encodes);
    EXPECT_GT(f.stream->counters().unbound_encode_skips.load(), 0);
    // The producer waits for its next tick (100 ms away) when the sender
    // binds; the frame goes out without the clock moving, as a keyframe.
    const std::size_t frames = f.Frames();
    const int notices = f.KeyframeNotices();
    track->Bind(TrackBinding{"ctx-new",
                             kH264,
                             [&f](std::span<const std::uint8_t> d, std::uint32_t ts) {
                               std::lock_guard lock(f.mu);
                               f.written.push_back({{d.begin(), d.end()}, ts});
                               return Result<void>{};
                             },
                             {}});
    EXPECT_TRUE(WaitUntil([&] { return f.Frames() == frames + 1; }));
    EXPECT_TRUE(WaitUntil([&] { return f.KeyframeNotices() == notices + 1; }));
    EXPECT_EQ(f.encoder->encodes.load(), encodes + 1);
    f.stream->Close();
  }
}

// A selection renames the track: the new one goes on from the old one's
// timestamps and at its pace, so the viewer sees the time that passed
// between the last frame of the old track and the first of the new.
TEST(PrimaryStreamTest, ARenamedTrackGoesOnInRtpTimeFromTheOldOne) {
  StreamFixture f;
  f.stream->StartCurrentVideoStream();
  ASSERT_TRUE(f.TickUntilFrames(1));
  ASSERT_TRUE(f.clock.AwaitPendingTimers(1));
  std::uint32_t last = 0;
  {
    std::lock_guard lock(f.mu);
    last = f.written.back().timestamp;
  }
  auto next = std::make_shared<StaticSampleTrack>(kH264, "video-1", "quorvane-screen-1");
  auto swapped =
      f.stream->SwapMedia(f.track.get(), f.screen, 1, f.encoder, StreamQuality{.fps = 10}, next);
  ASSERT_TRUE(swapped && swapped->old_done);
  swapped->old_done->Wait();
  next->ContinueTimestampsFrom(*f.track);
  const std::size_t frames = f.Frames();
  f.clock.Advance(250ms);  // the sender takes the new track a while later
  next->Bind(TrackBinding{"ctx-2",
                          kH264,
                          [&f](std::span<const std::uint8_t> d, std::uint32_t ts) {
                            std::lock_guard lock(f.mu);
                            f.written.push_back({{d.begin(), d.end()}, ts});
                            return Result<void>{};
                          },
                          {}});
  ASSERT_TRUE(WaitUntil([&] { return f.Frames() == frames + 1; }));
  std::lock_guard lock(f.mu);
  EXPECT_EQ(f.written.back().timestamp - last, 250u * 90u);
}

TEST(PrimaryStreamTest, AViewerThatStopsReadingCostsTheNoticesNotTheStream) {
  StreamFixture f;
  f.stream->StartCurrentVideoStream();
  ASSERT_TRUE(f.TickUntilFrames(1));
  const auto gen = f.stream->CurrentGeneration();
  const auto notices = f.stream->counters().keyframe_notices.load();
  // The control channel's queue is full: every send fails at once.
  f.control->FailSends("sctp: send queue full (131072 bytes waiting)");
  for (int i = 0; i < 5; ++i) {
    f.stream->RequestKeyframe();
    f.screen->Change();
    ASSERT_TRUE(f.TickUntilFrames(2 + i));
  }
  EXPECT_EQ(f.stream->counters().keyframe_notices.load(), notices);
  EXPECT_EQ(f.stream->CurrentGeneration(), gen);
  // Reading again: the next keyframe's notice goes out. The request can
  // land while the producer is already encoding the frame before it, so the
  // keyframe is the next frame or the one after.
  f.control->FailSends("");
  f.stream->RequestKeyframe();
  f.screen->Change();
  for (std::size_t n = 7; n <= 8 && f.stream->counters().keyframe_notices.load() == notices; ++n) {
    ASSERT_TRUE(f.TickUntilFrames(n));
  }
  EXPECT_EQ(f.stream->counters().keyframe_notices.load(), notices + 1);
}

TEST(PrimaryStreamTest, KeyframesFarMoreOftenThanConfiguredAndUnaskedAreReported) {
  std::mutex lines_mu;
  int reports = 0;
  std::string line;
  auto prev = log::SetOutput([&](std::string_view l) {
    if (l.find("[ENC-DIAG] unexpected keyframe cadence") == std::string_view::npos) return;
    std::lock_guard lock(lines_mu);
    ++reports;
    line = std::string(l);
  });
  {
    StreamFixture f;
    f.encoder->key_every = 3;  // an encoder cutting scenes on its own
    f.stream->StartCurrentVideoStream();
    for (int i = 0; i < 15; ++i) {
      f.screen->Change();
      ASSERT_TRUE(f.TickUntilFrames(static_cast<std::size_t>(i) + 1));
    }
    f.stream->Close();
  }
  log::SetOutput(prev);
  std::lock_guard lock(lines_mu);
  EXPECT_EQ(reports, 1);  // then at most once a minute
  EXPECT_NE(line.find("codec=H264 encoder=\"H264\""), std::string::npos) << line;
  EXPECT_NE(line.find("interval_frames=3 requested_frames=150"), std::string::npos) << line;
}

TEST(PrimaryStreamTest, ATerminalH264FailureBringsANewGenerationWithAKeyframe) {
  StreamFixture f;
  f.encoder->fail_from = 3;
  f.encoder->fail_with = video::NewH264TerminalError(Error::New("x264 gave up"), 0);
  f.stream->StartCurrentVideoStream();
  const auto first = f.stream->CurrentGeneration();
  for (int i = 0; i < 4; ++i) {
    f.screen->Change();
    f.Tick();
  }
  ASSERT_TRUE(WaitUntil([&] { return f.stream->CurrentGeneration() != first; }));
  ASSERT_TRUE(WaitUntil([&] { return f.encoder->closes.load() == 1; }));
  const std::size_t before = f.Frames();
  f.screen->Change();
  ASSERT_TRUE(f.TickUntilFrames(before + 1));
  std::shared_ptr<ScriptedEncoder> next;
  {
    std::lock_guard lock(f.mu);
    ASSERT_EQ(f.recovered.size(), 1u);
    next = f.recovered[0];
    EXPECT_TRUE(f.fatal.empty());
  }
  EXPECT_GE(next->keyframes_asked.load(), 1);
  EXPECT_GE(f.KeyframeNotices(), 2);
  f.stream->Close();
  EXPECT_EQ(f.encoder->closes.load(), 1);  // closed once, by the recovery
  EXPECT_EQ(f.stream->registry().RetiredCount(), 2u);
}

TEST(PrimaryStreamTest, ATerminalHEVCFailureAsksForANewMediaGeneration) {
  StreamFixture f;
  f.encoder->fail_from = 1;
  f.encoder->fail_with = video::NewH265TerminalError(Error::New("x265 gave up"), 0);
  f.stream->StartCurrentVideoStream();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(f.mu);
    return !f.fatal.empty();
  }));
  std::lock_guard lock(f.mu);
  EXPECT_TRUE(Is(f.fatal[0], video::ErrTerminalHEVC()));
  EXPECT_TRUE(f.recovered.empty());
  EXPECT_EQ(f.encoder->closes.load(), 1);
}

TEST(PrimaryStreamTest, HEVCEncodeErrorLinesAreLimitedToOnePerFiveSeconds) {
  std::mutex lines_mu;
  int lines = 0;
  auto prev = log::SetOutput([&](std::string_view l) {
    std::lock_guard lock(lines_mu);
    lines += l.find("H265 encode: hw busy") != std::string_view::npos;
  });
  {
    StreamFixture f;
    auto hevc = std::make_shared<ScriptedEncoder>("H265");
    hevc->fail_from = 1;
    hevc->fail_with = Error::New("hw busy");
    f.stream->SetEncoder(hevc);
    f.stream->StartCurrentVideoStream();
    ASSERT_TRUE(WaitUntil([&] { return hevc->encodes.load() >= 1; }));
    for (int i = 0; i < 40; ++i) {  // 4 s of frames, each failing
      f.screen->Change();
      f.Tick();
    }
    ASSERT_TRUE(WaitUntil([&] { return hevc->encodes.load() >= 30; }));
    {
      std::lock_guard lock(lines_mu);
      EXPECT_EQ(lines, 1);
    }
    for (int i = 0; i < 15; ++i) {
      f.screen->Change();
      f.Tick();
    }
    EXPECT_TRUE(WaitUntil([&] {
      std::lock_guard lock(lines_mu);
      return lines == 2;
    }));
    f.stream->Close();
  }
  log::SetOutput(prev);
}

TEST(PrimaryStreamTest, AReofferStopsTheGenerationAndTheAnswerStartsTheNext) {
  StreamFixture f;
  EXPECT_FALSE(f.stream->StopForReoffer());  // nothing runs yet
  f.stream->StartCurrentVideoStream();
  ASSERT_TRUE(f.TickUntilFrames(1));
  const auto first = f.stream->CurrentGeneration();
  EXPECT_TRUE(f.stream->StopForReoffer());
  const int notices = f.KeyframeNotices();
  f.stream->ResumeAfterReoffer(false);
  EXPECT_GT(f.stream->CurrentGeneration(), first);
  f.screen->Change();
  // The new generation re-keys the same encoder.
  for (int i = 0; i < 50 && f.KeyframeNotices() == notices; ++i) f.Tick();
  EXPECT_EQ(f.KeyframeNotices(), notices + 1);
}

// The connection failed (the stream stopped) and an ICE restart offer is
// answered while the connection comes back: the generation the reconnection
// started on the old track and encoder hands over to the answer's, whose
// track the sender now carries.
TEST(PrimaryStreamTest, AGenerationStartedWhileAReofferWasPreparedTakesTheAnswersMedia) {
  const struct {
    const char* name;
    bool new_media;
  } kCases[] = {{"the answer installed new media", true}, {"the answer kept the media", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StreamFixture f;
    f.stream->StartCurrentVideoStream();
    ASSERT_TRUE(f.TickUntilFrames(1));
    f.stream->StopVideoStreamWithCleanup(false);
    EXPECT_FALSE(f.stream->StopForReoffer()) << "nothing runs to stop";
    f.stream->StartCurrentVideoStream();  // the connection is back
    const auto reconnected = f.stream->CurrentGeneration();
    auto track = std::make_shared<StaticSampleTrack>(kH264, "video-0", "quorvane-screen-0");
    std::atomic<int> on_new_track{0};
    track->Bind(TrackBinding{"ctx-2",
                             kH264,
                             [&](std::span<const std::uint8_t>, std::uint32_t) {
                               ++on_new_track;
                               return Result<void>{};
                             },
                             {}});
    if (c.new_media) {
      f.stream->SetTrack(track);
      f.stream->SetEncoder(std::make_shared<ScriptedEncoder>());
    }
    f.stream->ResumeAfterReoffer(false);
    if (!c.new_media) {
      EXPECT_EQ(f.stream->CurrentGeneration(), reconnected);
      continue;
    }
    EXPECT_GT(f.stream->CurrentGeneration(), reconnected);
    f.screen->Change();
    for (int i = 0; i < 50 && on_new_track.load() == 0; ++i) f.Tick();
    EXPECT_GT(on_new_track.load(), 0) << "frames reach the track the sender carries";
    f.stream->Close();
  }
}

TEST(PrimaryStreamTest, ACaptureFailureIsToldOnceAndTheStreamGoesOn) {
  StreamFixture f;
  f.stream->StartCurrentVideoStream();
  ASSERT_TRUE(f.TickUntilFrames(1));
  f.screen->FailWith(Errorf("%w: X server went away", video::ErrCaptureStopped()));
  for (int i = 0; i < 5; ++i) f.Tick();
  int told = 0;
  for (const auto& s : f.control->sent()) {
    told += s.bytes.find("hostmsg.capture.videoInterrupted") != s.bytes.npos;
  }
  EXPECT_EQ(told, 1);
  f.screen->FailWith(std::nullopt);
  f.screen->Change();
  ASSERT_TRUE(f.TickUntilFrames(2));
}

// Only new content proves the capture healthy again: a heartbeat of the frame
// it held when it failed does not, so a failure that comes back around it is
// not told twice, while one after a real recovery is.
TEST(PrimaryStreamTest, AFailureAroundAHeartbeatOfTheHeldFrameIsToldOnce) {
  StreamFixture f;
  f.stream->StartCurrentVideoStream();
  ASSERT_TRUE(f.TickUntilFrames(1));
  auto told = [&] {
    int n = 0;
    for (const auto& s : f.control->sent()) {
      n += s.bytes.find("hostmsg.capture.videoInterrupted") != s.bytes.npos;
    }
    return n;
  };
  const auto fail = [&] {
    f.screen->FailWith(Errorf("%w: X server went away", video::ErrCaptureStopped()));
    for (int i = 0; i < 5; ++i) f.Tick();
  };
  fail();
  EXPECT_EQ(told(), 1);
  // The held frame comes back unchanged for a while: heartbeats only.
  f.screen->FailWith(std::nullopt);
  const std::size_t held = f.Frames();
  for (int i = 0; i < 100 && f.Frames() == held; ++i) f.Tick(50ms);
  ASSERT_GT(f.Frames(), held) << "no heartbeat of the held frame";
  fail();
  EXPECT_EQ(told(), 1);
  // New content: the capture works again, and a new failure is told.
  f.screen->FailWith(std::nullopt);
  f.screen->Change();
  ASSERT_TRUE(f.TickUntilFrames(f.Frames() + 1));
  fail();
  EXPECT_EQ(told(), 2);
}

TEST(PrimaryStreamTest, AStoppedCaptureIsReopenedOnADoublingWaitAndANewGenerationTakesOver) {
  std::mutex lines_mu;
  std::vector<std::string> lines;
  auto prev = log::SetOutput([&](std::string_view l) {
    std::lock_guard lock(lines_mu);
    lines.emplace_back(l);
  });
  {
    StreamFixture f;
    f.stream->StartCurrentVideoStream();
    ASSERT_TRUE(f.TickUntilFrames(1));
    const auto first = f.stream->CurrentGeneration();
    const int notices = f.KeyframeNotices();
    // The X server goes away: the capture has stopped for good.
    f.screen->FailWith(Errorf("%w: X connection lost", video::ErrCaptureStopped()));
    std::vector<Clock::MonoTime> attempts;
    auto fresh = std::make_shared<FakeScreen>();
    {
      std::lock_guard lock(f.mu);
      f.reopen = [&](int monitor) -> Result<std::shared_ptr<video::CaptureSource>> {
        EXPECT_EQ(monitor, 0);
        attempts.push_back(f.clock.Monotonic());
        if (attempts.size() < 4) return Fail(Error::New("cannot open display :9"));
        return std::shared_ptr<video::CaptureSource>(fresh);
      };
    }
    const auto t0 = f.clock.Monotonic();
    for (int i = 0; i < 150 && f.stream->CurrentGeneration() == first; ++i) f.Tick(50ms);
    ASSERT_NE(f.stream->CurrentGeneration(), first);
    {
      std::lock_guard lock(f.mu);
      ASSERT_EQ(attempts.size(), 4u);
      // 250 ms, then 500, 1000 and 2000 ms apart (to the 50 ms of a tick).
      EXPECT_LT(attempts[0] - t0, 400ms);
      for (std::size_t i = 1; i < attempts.size(); ++i) {
        const auto want = kReopenFirstWait * (1 << i);
        EXPECT_GE(attempts[i] - attempts[i - 1], want);
        EXPECT_LT(attempts[i] - attempts[i - 1], want + 120ms);
      }
    }
    EXPECT_EQ(f.screen->stops.load(), 1);
    EXPECT_EQ(f.stream->counters().capture_reopens.load(), 1);
    // The new generation streams the new screen, starting with a keyframe.
    fresh->Change();
    const std::size_t before = f.Frames();
    ASSERT_TRUE(f.TickUntilFrames(before + 1));
    EXPECT_GT(f.KeyframeNotices(), notices);
    // The new screen counts its revisions from the start again, so the
    // same encoder is told none for the first frame of each generation (it
    // must not take a revision of the old screen for the new one), and the
    // screen's revisions after it.
    ASSERT_TRUE(f.TickUntilFrames(f.Frames() + 2));
    const auto revisions = f.encoder->Revisions();
    ASSERT_GE(revisions.size(), 3u);
    EXPECT_EQ(revisions[0], 0u);
    EXPECT_EQ(std::ranges::count(revisions, 0u), 2) << ::testing::PrintToString(revisions);
    EXPECT_EQ(revisions.back(), 2u);
    // Told once, however long it took.
    int told = 0;
    for (const auto& s : f.control->sent()) {
      told += s.bytes.find("hostmsg.capture.videoInterrupted") != s.bytes.npos;
    }
    EXPECT_EQ(told, 1);
    f.stream->Close();
    EXPECT_EQ(fresh->stops.load(), 1);
  }
  log::SetOutput(prev);
  std::lock_guard lock(lines_mu);
  EXPECT_EQ(std::ranges::count_if(lines,
                                  [](const std::string& l) {
                                    return l.find("[CAPTURE] reopen failed") != std::string::npos;
                                  }),
            3);
}

TEST(PrimaryStreamTest, ACaptureFailureIsToldAsThePlatformsGrantsSayIt) {
  const struct {
    const char* name;
    platform::PermissionState grants;
    const char* want;
  } kCases[] = {
      {"all granted", {.screen_capture = true, .accessibility = true}, "videoInterrupted"},
      {"capture denied", {.screen_capture = false, .accessibility = true}, "permissionRevoked"},
      {"input denied", {.screen_capture = true, .accessibility = false}, "permissionRevoked"},
      {"restart pending",
       {.screen_capture = true, .accessibility = true, .relaunch_needed = true},
       "permissionRevoked"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StreamFixture f;
    f.permissions->Set(c.grants);
    f.stream->StartCurrentVideoStream();
    ASSERT_TRUE(f.TickUntilFrames(1));
    f.screen->FailWith(Errorf("%w: X server went away", video::ErrCaptureStopped()));
    const std::string code = std::string("hostmsg.capture.") + c.want;
    auto told = [&] {
      int n = 0;
      for (const auto& s : f.control->sent()) n += s.bytes.find("hostmsg.capture.") != s.bytes.npos;
      return n;
    };
    for (int i = 0; i < 20 && told() == 0; ++i) f.Tick();
    ASSERT_EQ(told(), 1);
    int matching = 0;
    for (const auto& s : f.control->sent()) matching += s.bytes.find(code) != s.bytes.npos;
    EXPECT_EQ(matching, 1);
    EXPECT_GE(f.permissions->reads(), 1);
  }
}

TEST(PrimaryStreamTest, EachGenerationIsListedAsAPrimaryProducerWhileItRuns) {
  StreamFixture f;
  auto registry = std::make_shared<mediaregistry::ProcessMediaRegistry>();
  auto policy = video::NewH264SessionPolicy(false);
  f.media = {registry, registry->RegisterPeer(), policy};
  auto producers = [&] { return registry->Snapshot().producers; };

  f.stream->StartCurrentVideoStream();
  const auto first = f.stream->CurrentGeneration();
  ASSERT_TRUE(f.TickUntilFrames(1));
  auto listed = producers();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].info.kind, "primary");
  EXPECT_EQ(listed[0].info.run_id, first);
  EXPECT_EQ(listed[0].info.monitor_id, 0);
  EXPECT_EQ(listed[0].info.scope_source, "approved_session_policy");
  EXPECT_EQ(listed[0].state, "running");
  EXPECT_EQ(listed[0].phase, "publishing");
  // A second tick can land before the first frame is counted, so the run
  // may have written more than one frame by now, but never more than the
  // track received.
  EXPECT_GE(listed[0].counts.successful_writes, 1);
  EXPECT_LE(listed[0].counts.successful_writes, static_cast<std::int64_t>(f.Frames()));
  EXPECT_EQ(listed[0].counts.monitor_peak_in_flight, 1);

  // A new encoder: the successor is listed and the predecessor leaves once
  // its task has ended.
  f.stream->SetEncoder(std::make_shared<ScriptedEncoder>());
  f.stream->StartCurrentVideoStream();
  const auto second = f.stream->CurrentGeneration();
  ASSERT_GT(second, first);
  ASSERT_TRUE(WaitUntil([&] {
    auto p = producers();
    return p.size() == 1 && p[0].info.run_id == second && p[0].state == "running";
  }));
  ASSERT_TRUE(f.TickUntilFrames(2));
  EXPECT_GT(listed[0].producer_id, 0u);
  EXPECT_GT(producers()[0].producer_id, listed[0].producer_id);

  // Stopped: nothing is listed; the session saw every frame commit in order.
  f.stream->StopVideoStreamWithCleanup(false);
  EXPECT_TRUE(WaitUntil([&] { return producers().empty(); }));
  const auto session = policy->MediaObservations();
  ASSERT_EQ(session.monitors.size(), 1u);
  EXPECT_EQ(session.monitors[0].commits, static_cast<std::int64_t>(f.Frames()));
  EXPECT_EQ(session.monitors[0].publisher_order_regressions, 0);
}

// A generation names its track by the process-wide diagnostic id, so two
// streams' tracks never read alike, and counts as that track's producer in
// the counts the peer shares with its monitor streams while it runs.
TEST(PrimaryStreamTest, AGenerationIsAProducerOfItsTracksProcessWideId) {
  StreamFixture f, g;
  auto registry = std::make_shared<mediaregistry::ProcessMediaRegistry>();
  f.media = g.media = {registry, registry->RegisterPeer(), nullptr};
  const std::uint64_t f_track = TrackDiagnosticID(f.track);
  const std::uint64_t g_track = TrackDiagnosticID(g.track);
  ASSERT_NE(f_track, g_track);
  EXPECT_EQ(f.stream->source(), f.screen);

  f.stream->StartCurrentVideoStream();
  g.stream->StartCurrentVideoStream();
  ASSERT_TRUE(f.TickUntilFrames(1));
  ASSERT_TRUE(g.TickUntilFrames(1));
  std::map<std::uint64_t, std::uint64_t> track_of_run;
  for (const auto& p : registry->Snapshot().producers)
    track_of_run[p.info.run_id] = p.info.track_id;
  EXPECT_EQ(track_of_run[f.stream->CurrentGeneration()], f_track);
  EXPECT_EQ(track_of_run[g.stream->CurrentGeneration()], g_track);
  EXPECT_EQ(f.producers->Count(f_track), 1);
  EXPECT_EQ(f.stream->ProducerCount(f_track), 1);
  EXPECT_EQ(f.producers->Count(g_track), 0);
  // A monitor run on the same track counts in the same place.
  f.producers->Started(f_track);
  EXPECT_EQ(f.stream->ProducerCount(f_track), 2);
  f.producers->Finished(f_track);

  f.stream->StopVideoStreamWithCleanup(false);
  EXPECT_TRUE(WaitUntil([&] { return f.producers->Count(f_track) == 0; }));
  EXPECT_EQ(g.producers->Count(g_track), 1);
}

TEST(PrimaryStreamTest, CloseLeavesNoGenerationListed) {
  StreamFixture f;
  auto registry = std::make_shared<mediaregistry::ProcessMediaRegistry>();
  f.media = {registry, registry->RegisterPeer(), nullptr};
  f.stream->StartCurrentVideoStream();
  ASSERT_TRUE(f.TickUntilFrames(1));
  f.stream->Close();
  EXPECT_TRUE(registry->Snapshot().producers.empty());
}

TEST(PrimaryStreamTest, CloseEndsEveryTaskAndRefusesLaterWrites) {
  StreamFixture f;
  f.stream->StartCurrentVideoStream();
  ASSERT_TRUE(f.TickUntilFrames(1));
  f.stream->StopVideoStreamWithCleanup(true);
  EXPECT_EQ(f.stream->CurrentGeneration(), 0u);
  EXPECT_EQ(f.screen->stops.load(), 1);
  f.stream->Close();
  f.stream->StartCurrentVideoStream();  // after close: nothing
  EXPECT_EQ(f.stream->CurrentGeneration(), 0u);
}

// ---- The stream on the peer's pacing and feedback ------------------------------------------

constexpr std::uint32_t kSsrc = 0x1234;

rtc::pacing::PacingSessionOptions PacingOptions(
    Clock& clock, std::shared_ptr<std::atomic<std::int64_t>> target = nullptr) {
  rtc::pacing::PacingSessionOptions o;
  o.clock = &clock;
  o.encoder_target = std::move(target);
  return o;
}

// The stream attached to a peer's pacing session, its sender read there.
struct PacedFixture : StreamFixture {
  std::vector<std::string> lines;
  std::mutex lines_mu;
  log::Output previous;
  std::shared_ptr<std::atomic<std::int64_t>> target =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::unique_ptr<rtc::pacing::PacingSession> pacing;
  std::shared_ptr<rtc::peer::RtpSender> sender =
      std::make_shared<rtc::peer::RtpSender>(rtc::peer::MediaKind::kVideo, kSsrc, nullptr);

  PacedFixture() {
    previous = log::SetOutput([this](std::string_view l) {
      std::lock_guard lock(lines_mu);
      lines.emplace_back(l);
    });
    pacing = std::make_unique<rtc::pacing::PacingSession>(PacingOptions(clock, target));
    stream->SetSender(sender);
    stream->AttachPacing(pacing.get());
  }
  ~PacedFixture() {
    stream->Close();
    pacing->Close();
    log::SetOutput(previous);
  }
  int Lines(std::string_view part) {
    std::lock_guard lock(lines_mu);
    return static_cast<int>(std::ranges::count_if(
        lines, [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  void Pli() { sender->DeliverRtcp(rtc::rtcp::Pli{.sender_ssrc = 1, .media_ssrc = kSsrc}); }
};

TEST(PrimaryStreamPacingTest, APliForcesOneLimitedRepairKeyframeAndIsLogged) {
  PacedFixture f;
  f.stream->StartCurrentVideoStream();
  ASSERT_TRUE(f.TickUntilFrames(1));
  const int asked = f.encoder->keyframes_asked.load();
  f.Pli();
  EXPECT_EQ(f.encoder->keyframes_asked.load(), asked + 1);
  // Two more within the window come out as one deferred keyframe.
  f.Pli();
  f.Pli();
  EXPECT_EQ(f.encoder->keyframes_asked.load(), asked + 1);
  const auto counts = f.pacing->limiter().Snapshot();
  EXPECT_EQ(counts.immediate, 1);
  EXPECT_EQ(counts.coalesced, 2);
  f.clock.Advance(rtc::pacing::KeyframeLimiter::kWindow);
  EXPECT_TRUE(WaitUntil([&] { return f.encoder->keyframes_asked.load() == asked + 2; }));
  EXPECT_EQ(f.pacing->rtcp().PliCount(), 3);
  EXPECT_GE(f.Lines("[REPAIR] stream=primary"), 1);
  EXPECT_GE(f.Lines("event=pli"), 1);
  // The repair keyframe is written and noted on the sender's entry.
  f.screen->Change();
  ASSERT_TRUE(f.TickUntilFrames(f.Frames() + 1));
  auto entry = f.pacing->rtcp().Primary();
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(WaitUntil([&] { return entry->counters().keyframe_writes.load() >= 2; }));
  EXPECT_GE(entry->counters().encoded_keyframes.load(), 2);
  EXPECT_GE(entry->counters().frame_writes.load(), 2);
}

TEST(PrimaryStreamPacingTest, TheViewersRequestGoesThroughTheLimiter) {
  PacedFixture f;
  f.stream->StartCurrentVideoStream();
  ASSERT_TRUE(f.TickUntilFrames(1));
  const int asked = f.encoder->keyframes_asked.load();
  f.stream->RequestKeyframe();
  f.stream->RequestKeyframe();
  EXPECT_EQ(f.encoder->keyframes_asked.load(), asked + 1);
  EXPECT_EQ(f.pacing->limiter().Snapshot().requested, 2);
  // Without a session the request is served at once.
  f.stream->AttachPacing(nullptr);
  f.stream->RequestKeyframe();
  EXPECT_EQ(f.encoder->keyframes_asked.load(), asked + 2);
  EXPECT_EQ(f.pacing->limiter().Snapshot().requested, 2);
}

TEST(PrimaryStreamPacingTest, AReplacedEncoderIsRetiredInTheLimiterAndPliReachesItsSuccessor) {
  PacedFixture f;
  f.stream->StartCurrentVideoStream();
  ASSERT_TRUE(f.TickUntilFrames(1));
  const auto first = f.stream->PrimaryEncoder();
  ASSERT_TRUE(first.has_value());
  auto next = std::make_shared<ScriptedEncoder>();
  f.stream->SetEncoder(next);
  f.stream->StartCurrentVideoStream();
  ASSERT_TRUE(WaitUntil([&] { return f.encoder->closes.load() == 1; }));
  const auto second = f.stream->PrimaryEncoder();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  // The old encoder can no longer be served, by the limiter or the stream.
  bool called = false;
  f.pacing->limiter().Request(*first, true,
                              [&](rtc::pacing::KeyframeEncoder, bool) { return called = true; });
  EXPECT_FALSE(called);
  EXPECT_FALSE(f.stream->ForceKeyframeForRepair(*first, true));
  // A PLI now repairs the successor (once it has asked for its own first
  // keyframe).
  f.screen->Change();
  ASSERT_TRUE(f.TickUntilFrames(f.Frames() + 1));
  ASSERT_TRUE(WaitUntil([&] { return next->encodes.load() > 0; }));
  const int asked = next->keyframes_asked.load();
  f.Pli();
  EXPECT_EQ(next->keyframes_asked.load(), asked + 1);
}

TEST(PrimaryStreamPacingTest, TheEncoderTargetFollowsTheStreamAndDetachingClearsEverything) {
  PacedFixture f;
  f.stream->StartCurrentVideoStream();
  ASSERT_TRUE(f.TickUntilFrames(1));
  EXPECT_GT(f.target->load(), 0);
  f.stream->SetEncoderTarget(1'500'000);
  EXPECT_EQ(f.target->load(), 1'500'000);
  f.stream->AttachPacing(nullptr);
  EXPECT_EQ(f.target->load(), 0);
  EXPECT_EQ(f.pacing->rtcp().Primary(), nullptr);
  // A PLI after the detach reaches nothing, and the session may go.
  const int asked = f.encoder->keyframes_asked.load();
  f.Pli();
  EXPECT_EQ(f.encoder->keyframes_asked.load(), asked);
  EXPECT_EQ(f.pacing->RequestKeyframe().issued, false);
  f.pacing->Close();
  f.pacing.reset();
  f.pacing = std::make_unique<rtc::pacing::PacingSession>(PacingOptions(f.clock));
  // A later peer gets the stream, its sender and its target again.
  f.stream->AttachPacing(f.pacing.get());
  ASSERT_NE(f.pacing->rtcp().Primary(), nullptr);
  f.Pli();
  EXPECT_EQ(f.encoder->keyframes_asked.load(), asked + 1);
}

}  // namespace
}  // namespace qv::webrtc
