#include "webrtc/stream/write_admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/fake_clock.h"
#include "core/log.h"
#include "video/contracts/errors.h"
#include "video/policy/session_policy.h"

namespace qv::webrtc {
namespace {

using namespace std::chrono_literals;
using rtc::peer::CodecParameters;
using rtc::peer::StaticSampleTrack;
using rtc::peer::TrackBinding;

const CodecParameters kVp8{"video/VP8", 90000, 0, "", {}, 96};

// The committed flag, or nullopt for an error.
std::optional<bool> Committed(const Result<bool>& r) {
  if (!r) return std::nullopt;
  return *r;
}

struct SentSample {
  std::vector<std::uint8_t> data;
  std::uint32_t timestamp;
};

// A peer's write path around one track: the authority, the counters, the
// clocks and a binding that records what reached the sender.
struct WriteFixture {
  FakeClock clock;
  PrimaryWriteAuthority authority;
  WriteCounters counters;
  std::atomic<std::uint64_t> current{0};
  std::atomic<bool> closed{false};
  std::shared_ptr<StaticSampleTrack> track = std::make_shared<StaticSampleTrack>(kVp8, "v", "s");
  TrackClocks clocks{clock};
  std::shared_ptr<TrackClock> tclock = clocks.For(track);
  std::vector<SentSample> sent;
  std::function<void()> during_send;

  PairEnv Env() { return PairEnv{clock, authority, counters, current, closed, 1}; }
  void Bind(const std::string& id) {
    track->Bind(TrackBinding{id,
                             kVp8,
                             [this](std::span<const std::uint8_t> d, std::uint32_t ts) {
                               sent.push_back({{d.begin(), d.end()}, ts});
                               if (during_send) std::exchange(during_send, nullptr)();
                               return Result<void>{};
                             },
                             {}});
  }
  void Own(std::uint64_t gen) {
    current = gen;
    authority.Publish(gen, track.get());
  }
  Result<bool> Write(std::uint64_t gen, std::vector<std::uint8_t> data,
                     ProducerObservation* obs = nullptr) {
    return WriteVideoSamplePair(Env(), PairWriter{.generation = gen, .observation = obs}, *tclock,
                                data);
  }
};

TEST(WriteAdmissionTest, AFrameOnAnUnboundTrackGoesNowhereAndLeavesTheClock) {
  WriteFixture f;
  f.Own(1);
  const std::uint32_t start = f.track->NextTimestamp();
  f.clock.Advance(500ms);
  auto got = f.Write(1, {1, 2, 3});
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  EXPECT_EQ(f.track->NextTimestamp(), start);
  EXPECT_EQ(f.counters.idle_clock_advances.load(), 0);
}

TEST(WriteAdmissionTest, FramesCarryTheTimeSinceTheBindAndBetweenEachOther) {
  WriteFixture f;
  f.Own(1);
  f.Bind("ctx-1");
  const std::uint32_t start = f.track->NextTimestamp();
  f.clock.Advance(100ms);  // the clock starts at the bind
  ASSERT_EQ(Committed(f.Write(1, {1})), std::optional<bool>(true));
  f.clock.Advance(40ms);
  ASSERT_EQ(Committed(f.Write(1, {2})), std::optional<bool>(true));
  // An empty frame still moves the clock; the next frame carries only the rest.
  f.clock.Advance(10ms);
  ASSERT_EQ(Committed(f.Write(1, {})), std::optional<bool>(false));
  f.clock.Advance(7ms);
  ASSERT_EQ(Committed(f.Write(1, {3})), std::optional<bool>(true));
  ASSERT_EQ(f.sent.size(), 3u);
  EXPECT_EQ(f.sent[0].timestamp, start + 9000u);
  EXPECT_EQ(f.sent[1].timestamp - f.sent[0].timestamp, 3600u);  // 40 ms at 90 kHz
  EXPECT_EQ(f.sent[2].timestamp - f.sent[1].timestamp, 1530u);  // 17 ms
}

TEST(WriteAdmissionTest, APairDuringARebindIsWrittenButNotCommitted) {
  WriteFixture f;
  f.Own(1);
  f.Bind("ctx-1");
  f.during_send = [&] { f.Bind("ctx-2"); };  // the sender rebinds mid-pair
  ProducerObservation obs(9);
  ASSERT_EQ(Committed(f.Write(1, {1}, &obs)), std::optional<bool>(false));
  EXPECT_EQ(obs.successful_writes(), 1);
  EXPECT_EQ(obs.in_flight(), 0);
  ASSERT_EQ(Committed(f.Write(1, {2}, &obs)), std::optional<bool>(true));
}

TEST(WriteAdmissionTest, OnlyTheCurrentGenerationWritesAndTheStaleOneIsLoggedOnce) {
  std::vector<std::string> lines;
  auto prev = log::SetOutput([&](std::string_view l) { lines.emplace_back(l); });
  WriteFixture f;
  f.Bind("ctx-1");
  f.Own(1);
  ASSERT_TRUE(f.Write(1, {1}).has_value());
  f.Own(2);  // a successor took over
  ProducerObservation stale(1);
  for (int i = 0; i < 3; ++i) {
    auto got = f.Write(1, {1}, &stale);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), video::ErrWriteAdmissionDenied()));
  }
  EXPECT_EQ(Committed(f.Write(2, {2})), std::optional<bool>(true));
  log::SetOutput(prev);
  EXPECT_EQ(stale.admission_denied(), 3);
  EXPECT_EQ(f.authority.denied(), 3);
  EXPECT_EQ(f.counters.stale_write_candidates.load(), 3);
  int stale_lines = 0;
  for (const auto& l : lines) stale_lines += l.find("stale-write-candidate gen=1 ") != l.npos;
  EXPECT_EQ(stale_lines, 1);

  // A stop withdraws the authority from everyone, the last generation too.
  f.authority.Publish(0, nullptr);
  f.current = 0;
  EXPECT_FALSE(f.Write(2, {3}).has_value());
  // A closed peer or a stopped generation is refused even with the authority.
  f.Own(3);
  f.closed = true;
  EXPECT_FALSE(f.Write(3, {3}).has_value());
  f.closed = false;
  EXPECT_FALSE(WriteVideoSamplePair(f.Env(), PairWriter{.generation = 3, .stopped = true},
                                    *f.tclock, std::vector<std::uint8_t>{1})
                   .has_value());
  EXPECT_TRUE(f.Write(3, {3}).has_value());
  EXPECT_TRUE(f.authority.QuietFor(3));
}

// The grant behind the peer's H.264 session policy ends: the current
// generation, which holds the authority on its own track, is refused too. A
// peer without a policy (no test, an empty one, or a null policy) writes.
TEST(WriteAdmissionTest, ARevokedSessionPolicyRefusesTheCurrentGeneration) {
  auto revoked = video::NewH264SessionPolicy(false);
  revoked->Revoke();
  const std::function<bool()> empty;
  const std::function<bool()> none = WritePolicyActive(nullptr);
  const std::function<bool()> active = WritePolicyActive(video::NewH264SessionPolicy(false));
  const std::function<bool()> gone = WritePolicyActive(revoked);
  const struct {
    const char* name;
    const std::function<bool()>* test;
    bool admitted;
  } kCases[] = {
      {"no test", nullptr, true},         {"an empty test", &empty, true},
      {"no policy", &none, true},         {"an active policy", &active, true},
      {"a revoked policy", &gone, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFixture f;
    f.Bind("ctx-1");
    f.Own(1);
    PairEnv env = f.Env();
    env.write_policy_active = c.test;
    ProducerObservation obs(1);
    auto got = WriteVideoSamplePair(env, PairWriter{.generation = 1, .observation = &obs},
                                    *f.tclock, std::vector<std::uint8_t>{1});
    if (c.admitted) {
      EXPECT_EQ(Committed(got), std::optional<bool>(true));
      EXPECT_EQ(f.sent.size(), 1u);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), video::ErrWriteAdmissionDenied()));
      EXPECT_TRUE(f.sent.empty());
    }
    EXPECT_EQ(f.authority.denied(), c.admitted ? 0 : 1);
    EXPECT_EQ(obs.admission_denied(), c.admitted ? 0 : 1);
    EXPECT_TRUE(f.authority.QuietFor(1));  // a refusal holds no lease
  }
}

TEST(WriteAdmissionTest, ClockEdges) {
  FakeClock clock;
  TrackClock c(nullptr);
  EXPECT_EQ(c.PeekAdvance(clock.Monotonic()), 0ns);  // never bound
  c.MarkUnbound("never-bound");                      // no entry, epoch still moves
  EXPECT_EQ(c.binding().bound, false);
  EXPECT_EQ(c.binding().epoch, 1u);
  const auto t0 = clock.Monotonic();
  c.MarkBound("a", t0 + 1s);
  c.MarkBound("a", t0 + 2s);          // counted twice, the position kept
  EXPECT_EQ(c.PeekAdvance(t0), 0ns);  // the position lies after now
  c.CommitAdvance(t0);
  EXPECT_EQ(c.PeekAdvance(t0 + 1500ms), 500ms);
  c.MarkUnbound("a");
  EXPECT_TRUE(c.binding().bound);
  c.MarkUnbound("a");
  EXPECT_FALSE(c.binding().bound);
  EXPECT_EQ(c.binding().epoch, 5u);
}

TEST(WriteAdmissionTest, AClockMadeAfterTheBindStartsBoundAndRetiringUnhooks) {
  FakeClock clock;
  auto track = std::make_shared<StaticSampleTrack>(kVp8, "v", "s");
  track->Bind(TrackBinding{"early", kVp8, [](auto, auto) { return Result<void>{}; }, {}});
  TrackClocks clocks(clock);
  auto c = clocks.For(track);
  EXPECT_TRUE(c->binding().bound);
  EXPECT_EQ(clocks.For(track), c);
  track->Unbind("early");
  EXPECT_FALSE(c->binding().bound);
  EXPECT_EQ(clocks.unbinds(), 1u);
  clocks.Retire(track);
  track->Bind(TrackBinding{"late", kVp8, [](auto, auto) { return Result<void>{}; }, {}});
  EXPECT_FALSE(c->binding().bound);  // no longer watched
  EXPECT_NE(clocks.For(track), c);
}

// The process-wide counts cover the clocks of every stream (the primary's
// and the monitors' keep clocks of their own); a track no clock watches
// does not count.
TEST(WriteAdmissionTest, EveryTrackClockCountsInTheProcessBindCounts) {
  FakeClock clock;
  TrackClocks primary(clock), monitors(clock);
  auto a = std::make_shared<StaticSampleTrack>(kVp8, "a", "s");
  auto b = std::make_shared<StaticSampleTrack>(kVp8, "b", "s");
  auto unwatched = std::make_shared<StaticSampleTrack>(kVp8, "c", "s");
  primary.For(a);
  monitors.For(b);
  const auto send = [](auto, auto) { return Result<void>{}; };
  const TrackBindCounts before = ProcessTrackBindCounts();
  a->Bind(TrackBinding{"a-1", kVp8, send, {}});
  b->Bind(TrackBinding{"b-1", kVp8, send, {}});
  unwatched->Bind(TrackBinding{"c-1", kVp8, send, {}});
  b->Unbind("b-1");
  const TrackBindCounts after = ProcessTrackBindCounts();
  EXPECT_EQ(after.binds - before.binds, 2u);
  EXPECT_EQ(after.unbinds - before.unbinds, 1u);
  EXPECT_EQ(primary.binds(), 1u);
  EXPECT_EQ(monitors.unbinds(), 1u);
}

TEST(WriteAdmissionTest, PhasesOnlyMoveForward) {
  ProducerObservation o(1);
  o.SetPhase(ProducerPhase::kPublishing);
  EXPECT_EQ(o.phase(), ProducerPhase::kPublishing);
  o.SetPhase(ProducerPhase::kDraining);
  o.SetPhase(ProducerPhase::kPublishing);
  EXPECT_EQ(o.phase(), ProducerPhase::kDraining);
  o.SetPhase(ProducerPhase::kClosed);
  o.SetPhase(ProducerPhase::kPreparing);
  EXPECT_EQ(o.phase(), ProducerPhase::kClosed);
}

// Two producers of one monitor, tied to the session's observation of it:
// the older "primary" (order 1) and the newer "monitor" run (order 2).
TEST(ProducerObservationTest, TiedWritesCountOnTheMonitorAndCommitsAreJudgedInOrder) {
  struct Step {
    char who;  // 'a' older, 'b' newer
    bool begin;
    bool written = true;
    bool failed = false;
  };
  struct Want {
    std::int64_t a_regressions, b_regressions;
    std::int64_t a_written, b_written, a_failed;
    video::MonitorMediaSnapshot monitor;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    Want want;
  } kCases[] = {
      {"one after the other in producer order",
       {{'a', true}, {'a', false}, {'b', true}, {'b', false}},
       {0, 0, 1, 1, 0, {.monitor_id = 4, .peak_in_flight_writes = 1, .commits = 2}}},
      {"the older producer admitted after the newer one committed",
       {{'b', true}, {'b', false}, {'a', true}, {'a', false}},
       {1,
        0,
        1,
        1,
        0,
        {.monitor_id = 4,
         .peak_in_flight_writes = 1,
         .commits = 2,
         .publisher_order_regressions = 1}}},
      {"the older producer admitted first but committed last",
       {{'a', true}, {'b', true}, {'b', false}, {'a', false}},
       {0,
        0,
        1,
        1,
        0,
        {.monitor_id = 4,
         .peak_in_flight_writes = 2,
         .overlap_writes = 1,
         .commits = 2,
         .late_older_admission_commits = 1}}},
      {"a failed or dropped write is not committed",
       {{'b', true},
        {'b', false},
        {'a', true},
        {'a', false, false, true},
        {'a', true},
        {'a', false, false, false}},
       {0, 0, 0, 1, 1, {.monitor_id = 4, .peak_in_flight_writes = 1, .commits = 1}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto monitor = std::make_shared<video::MonitorMediaObservation>(4);
    auto sequence = std::make_shared<std::atomic<std::uint64_t>>(0);
    ProducerObservation a(
        10, {.kind = "primary", .order = 1, .monitor = monitor, .sequence = sequence});
    ProducerObservation b(
        11, {.kind = "monitor", .order = 2, .monitor = monitor, .sequence = sequence});
    std::atomic<std::uint64_t> unused{100};
    std::map<char, std::uint64_t> open;
    for (const Step& st : c.steps) {
      ProducerObservation& o = st.who == 'a' ? a : b;
      if (st.begin) {
        open[st.who] = o.BeginWrite(unused);
      } else {
        o.EndWrite(open[st.who], st.written, st.failed);
      }
    }
    EXPECT_EQ(unused.load(), 100u);  // the tie's sequence numbers the writes
    EXPECT_EQ(a.commit_regressions(), c.want.a_regressions);
    EXPECT_EQ(b.commit_regressions(), c.want.b_regressions);
    EXPECT_EQ(a.successful_writes(), c.want.a_written);
    EXPECT_EQ(b.successful_writes(), c.want.b_written);
    EXPECT_EQ(a.failed_writes(), c.want.a_failed);
    EXPECT_EQ(monitor->Snapshot(), c.want.monitor);
    const auto counts = a.Counts();
    EXPECT_EQ(counts.commit_order_regressions, c.want.a_regressions);
    EXPECT_EQ(counts.monitor_peak_in_flight, c.want.monitor.peak_in_flight_writes);
    EXPECT_EQ(counts.monitor_overlap, c.want.monitor.overlap_writes);
    EXPECT_EQ(counts.monitor_in_flight, 0);
  }
}

TEST(ProducerObservationTest, AnUntiedProducerNumbersFromItsFallbackAndCountsOnlyItself) {
  ProducerObservation o(3);
  std::atomic<std::uint64_t> fallback{5};
  const auto seq = o.BeginWrite(fallback);
  EXPECT_EQ(seq, 6u);
  EXPECT_EQ(o.Counts().in_flight, 1);
  o.EndWrite(seq, true, false);
  const auto counts = o.Counts();
  EXPECT_EQ(counts.successful_writes, 1);
  EXPECT_EQ(counts.peak_in_flight, 1);
  EXPECT_EQ(counts.monitor_peak_in_flight, 0);
  EXPECT_EQ(counts.commit_order_regressions, 0);
}

TEST(ProducerObservationTest, RegistrationScopesTheProducerAndTiesItToTheSessionsMonitor) {
  auto registry = std::make_shared<mediaregistry::ProcessMediaRegistry>();
  auto policy = video::NewH264SessionPolicy(false);
  const std::uint64_t peer = registry->RegisterPeer();
  const struct {
    const char* name;
    mediaregistry::PeerMedia media;
    bool listed;
    const char* scope_source;
    bool tied;
  } kCases[] = {
      {"approved session", {registry, peer, policy}, true, "approved_session_policy", true},
      {"no policy", {registry, peer, nullptr}, true, "peer_fallback", false},
      {"unlisted peer", {registry, 0, policy}, false, "", false},
      {"no registry", {nullptr, peer, policy}, false, "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = RegisterObservedProducer(c.media, "monitor", 2, 7, 70, 3, 70);
    ASSERT_NE(got.observation, nullptr);
    EXPECT_EQ(got.registry_id != 0, c.listed);
    EXPECT_EQ(got.observation->producer_id(), c.listed ? got.registry_id : 70u);
    std::atomic<std::uint64_t> fallback{0};
    got.observation->EndWrite(got.observation->BeginWrite(fallback), true, false);
    // Only an untied producer draws on the fallback sequence.
    EXPECT_EQ(fallback.load(), c.listed ? 0u : 1u);
    EXPECT_EQ(got.observation->Counts().monitor_peak_in_flight, c.tied ? 1 : 0);
    if (!c.listed) continue;
    const auto snap = registry->Snapshot();
    const auto it = std::ranges::find(snap.producers, got.registry_id,
                                      &mediaregistry::ProcessMediaProducer::producer_id);
    ASSERT_NE(it, snap.producers.end());
    EXPECT_EQ(it->info.scope_source, c.scope_source);
    EXPECT_EQ(it->info.session_scope_id, c.tied ? policy->DiagnosticSessionID() : peer);
    EXPECT_EQ(it->info.session_scope_known, c.tied);
    EXPECT_EQ(it->counts.successful_writes, 1);  // read through the observation
    EXPECT_EQ(it->phase, "preparing");
    registry->SetProducerState(got.registry_id, "closed");
  }
  // The session observed monitor 2 once, through the tied producer only.
  const auto session = policy->MediaObservations();
  ASSERT_EQ(session.monitors.size(), 1u);
  EXPECT_EQ(session.monitors[0].monitor_id, 2);
  EXPECT_EQ(session.monitors[0].commits, 1);
  EXPECT_TRUE(registry->Snapshot().producers.empty());
}

}  // namespace
}  // namespace qv::webrtc
