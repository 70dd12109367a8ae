#include "webrtc/stream/write_admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fake_clock.h"
#include "core/log.h"
#include "video/contracts/errors.h"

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

}  // namespace
}  // namespace qv::webrtc
