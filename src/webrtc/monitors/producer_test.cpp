#include "webrtc/monitors/producer.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/fake_clock.h"
#include "testing/log_capture.h"
#include "video/contracts/errors.h"
#include "video/policy/session_policy.h"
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

// Every refused monitor write is counted and logged with the run the owner
// holds now; a refusal the owner decided (a run was given) also counts as a
// denied admission, on the peer and on the run's observation.
TEST(WriteMonitorSamplePair, RefusalsAreCountedAndLogged) {
  rtc::peer::CodecParameters vp8{"video/VP8", 90000, 0, "", {}, 96};
  enum Policy { kNoPolicy, kActive, kRevoked };
  const struct {
    const char* name;
    bool give_run;
    bool replaced;  // another run is current
    bool peer_closed;
    Policy policy;
    std::string line;  // empty: admitted
  } kCases[] = {
      {"current run, active policy", true, false, false, kActive, ""},
      {"no policy at all", true, false, false, kNoPolicy, ""},
      {"revoked policy", true, false, false, kRevoked,
       "[MONITORS] Discarding stale run sample monitor=3 run=7 current=7"},
      {"a successor is current", true, true, false, kActive,
       "[MONITORS] Discarding stale run sample monitor=3 run=7 current=8"},
      {"peer closed", true, false, true, kActive,
       "[MONITORS] Discarding stale run sample monitor=3 run=7 current=7"},
      {"no run", false, false, false, kActive,
       "[MONITORS] Discarding stale run sample monitor=0 run=0 current=0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    FakeClock clock;
    TrackClocks clocks(clock);
    auto track = std::make_shared<rtc::peer::StaticSampleTrack>(vp8, "video-3", "screen-3");
    auto tclock = clocks.For(track);
    MonitorRunOwner owner;
    auto make = [&](std::uint64_t id) {
      auto r = std::make_shared<MonitorRun>();
      r->run_id = id;
      r->monitor_id = 3;
      r->track = track;
      r->observation = std::make_shared<ProducerObservation>(id);
      return r;
    };
    auto run = make(7);
    ASSERT_TRUE(owner.Launch(run));
    if (c.replaced) {
      ASSERT_TRUE(owner.Replace(run, make(8)));
    }
    auto policy = video::NewH264SessionPolicy(false);
    if (c.policy == kRevoked) policy->Revoke();
    const std::function<bool()> test =
        c.policy == kNoPolicy ? std::function<bool()>{} : WritePolicyActive(policy);
    MonitorWriteCounters counters;
    std::atomic<std::uint64_t> sequence{0};
    auto got = WriteMonitorSamplePair(MonitorWriteEnv{.clock = clock,
                                                      .peer_closed = c.peer_closed,
                                                      .write_policy_active = test,
                                                      .counters = counters,
                                                      .sequence = sequence},
                                      owner, c.give_run ? run : nullptr, *tclock,
                                      std::vector<std::uint8_t>{1});
    const bool refused = !c.line.empty();
    EXPECT_EQ(!got.has_value(), refused);
    if (refused) {
      EXPECT_TRUE(Is(got.error(), video::ErrWriteAdmissionDenied()));
    }
    EXPECT_EQ(counters.stale_monitor_writes.load(), refused ? 1 : 0);
    EXPECT_EQ(counters.admission_denied.load(), refused && c.give_run ? 1 : 0);
    EXPECT_EQ(run->observation->admission_denied(), refused && c.give_run ? 1 : 0);
    EXPECT_EQ(sequence.load(), refused ? 0u : 1u);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), refused ? 1u : 0u);
    if (refused) {
      EXPECT_TRUE(lines[0].ends_with(c.line + "\n")) << lines[0];
    }
  }
}

// One run of a monitor producer on the fake clock, on a track whose
// sender the test binds and unbinds.
struct ProducerRig {
  explicit ProducerRig(bool notifies) {
    if (notifies) {
      source = std::make_shared<NotifyingCapture>();
    } else {
      source = std::make_shared<ScriptedCapture>();
    }
    vp8.mime_type = "video/VP8";
    vp8.clock_rate = 90000;
    track = std::make_shared<rtc::peer::StaticSampleTrack>(vp8, "video-1", "screen-1");
    clocks.For(track);
    run->run_id = 7;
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
  }
  void Start() {
    ASSERT_TRUE(owner.Launch(run));
    producer = std::thread([this] {
      RunMonitorProducer(
          {.clock = clock, .registry = registry, .clocks = clocks, .peer_closed = peer_closed},
          owner, run);
    });
  }
  void BindSender(const std::string& id) {
    track->Bind({.id = id,
                 .codec = vp8,
                 .send = [this](std::span<const std::uint8_t>, std::uint32_t) -> Result<void> {
                   ++sent;
                   return {};
                 },
                 .send_rtp = nullptr});
  }
  // Moves the clock in frame-sized steps, the screen changing at each.
  void ChangeFor(std::chrono::milliseconds total) {
    for (auto t = 0ms; t < total; t += 33ms) {
      source->Change();
      ASSERT_TRUE(clock.AwaitPendingTimers(1));
      clock.Advance(33ms);
    }
    ASSERT_TRUE(clock.AwaitPendingTimers(1));
  }
  // Moves the clock in 5 ms steps.
  void Advance(std::chrono::milliseconds total) {
    for (auto t = 0ms; t < total; t += 5ms) {
      ASSERT_TRUE(clock.AwaitPendingTimers(1));
      clock.Advance(5ms);
    }
  }
  void Stop() {
    run->stop->Close();
    if (producer.joinable()) producer.join();
  }
  ~ProducerRig() {
    Stop();
    encoder->Close();
  }

  FakeClock clock;
  EncoderRegistry registry;
  TrackClocks clocks{clock};
  const std::atomic<bool> peer_closed{false};
  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<ScriptedCapture> source;
  std::shared_ptr<testing::ByteEncoder> encoder = std::make_shared<testing::ByteEncoder>(live);
  rtc::peer::CodecParameters vp8;
  std::shared_ptr<rtc::peer::StaticSampleTrack> track;
  std::atomic<int> sent{0};
  MonitorRunOwner owner;
  std::shared_ptr<MonitorRun> run = std::make_shared<MonitorRun>();
  std::thread producer;
};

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
    ProducerRig rig(c.notifies);
    rig.BindSender("sender-1");
    rig.Start();
    // The first frame and the encoder's refinement of it, then 10 s idle.
    rig.Advance(3s);
    EXPECT_GT(rig.sent.load(), 0);
    ASSERT_TRUE(rig.run->observation);
    EXPECT_GT(rig.run->observation->successful_writes(), 0);
    EXPECT_EQ(rig.run->observation->in_flight(), 0);
    const int reads0 = rig.source->reads(), encodes0 = rig.encoder->encodes.load();
    rig.Advance(10s);
    const int idle_reads = rig.source->reads() - reads0;
    EXPECT_GE(idle_reads, c.min_idle_reads);
    EXPECT_LE(idle_reads, c.max_idle_reads);
    // Heartbeats only: every second.
    EXPECT_GE(rig.encoder->encodes.load() - encodes0, 9);
    EXPECT_LE(rig.encoder->encodes.load() - encodes0, 11);

    // A change: with notice it is encoded before the clock moves on.
    const int encodes1 = rig.encoder->encodes.load();
    rig.source->Change();
    if (c.notifies) {
      EXPECT_TRUE(Eventually([&] { return rig.encoder->encodes.load() > encodes1; }));
    } else {
      rig.Advance(40ms);
      EXPECT_GT(rig.encoder->encodes.load(), encodes1);
    }

    rig.Stop();
    EXPECT_TRUE(rig.run->done->IsClosed());
    EXPECT_FALSE(rig.source->listening());  // the listener goes with the run
  }
}

// Nothing is encoded while no sender has the track: the encode would be
// thrown away and spend the keyframe the next sender needs. A sender that
// binds is served a keyframe at once, without waiting for a tick.
TEST(MonitorProducer, NothingEncodedUnboundAndANewSenderGetsAKeyframeAtOnce) {
  const struct {
    const char* name;
    bool notifies;
    bool bound_before;  // a sender had the track and left
  } kCases[] = {
      {"first sender, polled capture", false, false},
      {"first sender, notifying capture", true, false},
      {"sender gone and back, polled capture", false, true},
      {"sender gone and back, notifying capture", true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ProducerRig rig(c.notifies);
    if (c.bound_before) rig.BindSender("sender-1");
    rig.Start();
    if (c.bound_before) {
      rig.ChangeFor(200ms);
      ASSERT_GT(rig.sent.load(), 0);
      rig.track->Unbind("sender-1");
    }
    const int encodes = rig.encoder->encodes.load();
    const int keyframes = rig.encoder->keyframes.load();
    const int reads = rig.source->reads();
    const int sent = rig.sent.load();
    rig.ChangeFor(1s);
    // Changes on an unbound track are read, never encoded.
    EXPECT_GT(rig.source->reads(), reads);
    EXPECT_EQ(rig.encoder->encodes.load(), encodes);
    EXPECT_GT(rig.run->unbound_encode_skips.load(), 0);
    EXPECT_EQ(rig.sent.load(), sent);
    // The next frame tick is a period away; the bind alone brings the frame.
    rig.BindSender("sender-2");
    EXPECT_TRUE(Eventually([&] { return rig.sent.load() > sent; }));
    EXPECT_EQ(rig.encoder->encodes.load(), encodes + 1);
    EXPECT_EQ(rig.encoder->keyframes.load(), keyframes + 1);
  }
}

}  // namespace
}  // namespace qv::webrtc
