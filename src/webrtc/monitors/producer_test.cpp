#include "webrtc/monitors/producer.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/fake_clock.h"
#include "webrtc/monitors/monitors_testing.h"

namespace qv::webrtc {
namespace {

using namespace std::chrono_literals;

TEST(NextIdleLook, PeriodUntilPublishedAndWhileRefiningThenHeartbeat) {
  const Clock::MonoTime t0 = FakeClock::MonotonicStart() + 10s;
  const auto period = 33ms;
  const struct {
    const char* name;
    bool seen_bind;
    std::optional<Clock::MonoTime> published, refining_until;
    Clock::MonoTime want;
  } kCases[] = {
      {"nothing published yet", false, std::nullopt, std::nullopt, t0 + period},
      {"never bound", false, t0 - 100ms, std::nullopt, t0 + period},
      {"refining a change", true, t0 - 100ms, t0 + 1s, t0 + period},
      {"idle: the heartbeat after the last publish", true, t0 - 100ms, t0 - 1s,
       t0 - 100ms + kWarmIdleHeartbeat},
      {"heartbeat overdue: never sooner than a period", true, t0 - 2s, t0 - 1s, t0 + period},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    IdleEncodeState idle;
    idle.seen_bind = c.seen_bind;
    idle.last_publish_at = c.published;
    idle.refinement_until = c.refining_until;
    EXPECT_EQ(NextIdleLook(idle, t0, period), c.want);
  }
}

// A revisioned capture of a small frame whose content changes only when the
// test says so; counts its reads. NotifyingCapture also tells of each change.
class ScriptedCapture : public virtual video::VersionedBGRACaptureSource {
 public:
  ScriptedCapture() : pixels_(4 * 8 * 8, 0x20) {}

  void Change() {
    std::function<void()> listener;
    {
      std::lock_guard lock(mu_);
      ++revision_;
      listener = listener_;
    }
    if (listener) listener();
  }
  int reads() const { return reads_.load(); }
  bool listening() {
    std::lock_guard lock(mu_);
    return static_cast<bool>(listener_);
  }

  // VersionedBGRACaptureSource:
  Result<video::VersionedBGRAFrame> CaptureBGRARevision() override {
    ++reads_;
    video::VersionedBGRAFrame f;
    f.frame.data = pixels_;
    f.frame.width = 8;
    f.frame.height = 8;
    std::lock_guard lock(mu_);
    f.revision = revision_;
    return f;
  }
  Result<video::BGRAFrame> CaptureBGRA() override {
    auto f = CaptureBGRARevision();
    if (!f) return Fail(f.error());
    return f->frame;
  }
  Result<video::RGBAImage> Capture() override { return Fail(Error::New("BGRA only")); }
  void Close() override {}
  video::FrameSize GetResolution() const override { return {8, 8}; }
  void Start(video::FrameCallback) override {}
  void Stop() override {}

 protected:
  void Listen(std::function<void()> listener) {
    std::lock_guard lock(mu_);
    listener_ = std::move(listener);
  }

 private:
  const std::vector<std::uint8_t> pixels_;
  std::atomic<int> reads_{0};
  std::mutex mu_;
  std::uint64_t revision_ = 1;      // guarded by mu_
  std::function<void()> listener_;  // guarded by mu_
};

class NotifyingCapture final : public ScriptedCapture, public video::FrameNotifyingCaptureSource {
 public:
  // FrameNotifyingCaptureSource:
  void SetFrameListener(std::function<void()> listener) override { Listen(std::move(listener)); }
};

// Waits in real time, at most 10 s, for what another thread does.
template <class Pred>
bool Eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// An unchanged monitor costs a read per tick only when its capture cannot
// tell of new frames; one that can is read at the idle heartbeat, and a
// change still reaches the encoder without waiting for a tick.
TEST(MonitorProducer, IdleReadsAndWakeOnChange) {
  const struct {
    const char* name;
    bool notifies;
    int min_idle_reads, max_idle_reads;  // over 10 s of an unchanged screen at 30 fps
  } kCases[] = {
      {"capture that tells of new frames", true, 8, 13},
      {"capture that cannot tell", false, 290, 310},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    EncoderRegistry registry;
    TrackClocks clocks(clock);
    const std::atomic<bool> peer_closed{false};
    auto live = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<ScriptedCapture> source;
    if (c.notifies) {
      source = std::make_shared<NotifyingCapture>();
    } else {
      source = std::make_shared<ScriptedCapture>();
    }
    auto encoder = std::make_shared<testing::ByteEncoder>(live);
    rtc::peer::CodecParameters vp8;
    vp8.mime_type = "video/VP8";
    vp8.clock_rate = 90000;
    auto track = std::make_shared<rtc::peer::StaticSampleTrack>(vp8, "video-1", "screen-1");
    std::atomic<int> sent{0};
    clocks.For(track);
    track->Bind({.id = "sender-1",
                 .codec = vp8,
                 .send = [&](std::span<const std::uint8_t>, std::uint32_t) -> Result<void> {
                   ++sent;
                   return {};
                 },
                 .send_rtp = nullptr});

    MonitorRunOwner owner;
    auto run = std::make_shared<MonitorRun>();
    run->run_id = 1;
    run->monitor_id = 1;
    run->track = track;
    run->track_id = 1;
    run->source = source;
    run->encoder = encoder;
    run->encoder_id = 1;
    run->quality = {.bitrate = 1'000'000, .fps = 30, .scale = 1.0};
    run->native_width = 8;
    run->native_height = 8;
    run->observation = std::make_shared<ProducerObservation>(1);
    ASSERT_TRUE(owner.Launch(run));
    std::thread producer([&] {
      RunMonitorProducer(
          {.clock = clock, .registry = registry, .clocks = clocks, .peer_closed = peer_closed},
          owner, run);
    });
    auto advance = [&](std::chrono::milliseconds total) {
      for (auto t = 0ms; t < total; t += 5ms) {
        ASSERT_TRUE(clock.AwaitPendingTimers(1));
        clock.Advance(5ms);
      }
    };
    // The first frame and the encoder's refinement of it, then 10 s idle.
    advance(3s);
    EXPECT_GT(sent.load(), 0);
    ASSERT_TRUE(run->observation);
    EXPECT_GT(run->observation->successful_writes(), 0);
    EXPECT_EQ(run->observation->in_flight(), 0);
    const int reads0 = source->reads(), encodes0 = encoder->encodes.load();
    advance(10s);
    const int idle_reads = source->reads() - reads0;
    EXPECT_GE(idle_reads, c.min_idle_reads);
    EXPECT_LE(idle_reads, c.max_idle_reads);
    // Heartbeats only: every second.
    EXPECT_GE(encoder->encodes.load() - encodes0, 9);
    EXPECT_LE(encoder->encodes.load() - encodes0, 11);

    // A change: with notice it is encoded before the clock moves on.
    const int encodes1 = encoder->encodes.load();
    source->Change();
    if (c.notifies) {
      EXPECT_TRUE(Eventually([&] { return encoder->encodes.load() > encodes1; }));
    } else {
      advance(40ms);
      EXPECT_GT(encoder->encodes.load(), encodes1);
    }

    run->stop->Close();
    producer.join();
    EXPECT_TRUE(run->done->IsClosed());
    EXPECT_FALSE(source->listening());  // the listener goes with the run
    encoder->Close();
  }
}

}  // namespace
}  // namespace qv::webrtc
