#include "rtc/cc/send_side_estimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/fake_clock.h"
#include "rtc/cc/link_simulator_for_test.h"

namespace qv::rtc::cc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::LinkConfig;
using testing::LinkSimulation;
using testing::SimPacer;

class RecordingPacer : public Pacer {
 public:
  void SetPacingRate(std::int64_t bps) override { rates.push_back(bps); }
  std::vector<std::int64_t> rates;
};

template <class T>
T Stat(const EstimatorStats& stats, const char* key) {
  auto it = stats.find(key);
  EXPECT_NE(it, stats.end()) << key;
  if (it == stats.end()) return T{};
  const T* value = std::get_if<T>(&it->second);
  EXPECT_NE(value, nullptr) << key << " has another type";
  return value ? *value : T{};
}

class EstimatorTest : public ::testing::Test {
 protected:
  std::unique_ptr<SendSideEstimator> Make(EstimatorConfig config = {}) {
    auto made = SendSideEstimator::Create(clock_, pacer_, config);
    EXPECT_TRUE(made.has_value());
    return made ? std::move(*made) : nullptr;
  }

  FakeClock clock_;
  RecordingPacer pacer_;
};

struct LinkCase {
  const char* name;
  LinkConfig link;
  milliseconds reach;  // when the target first reaches `reach_share` of capacity
  double reach_share = 0.9;
  // Bounds on the mean target over 30-60 s, as shares of capacity.
  double min_mean = 0.88;
  double max_mean = 1.0;
  // After the capacity halves at 30 s: the mean target over 32-40 s, as
  // shares of the new capacity.
  double min_after_drop = 0.8;
  double max_after_drop = 1.0;
};

// From the 2 Mb/s start; the first case starts above the link. The last
// ones put a busy receiver behind the link: arrivals stamped late and
// unevenly while the network holds no queue at all. That is not
// congestion, and the estimate must still reach the link, while the queue
// of a dropped capacity behind the same noise must still be backed off.
const LinkCase kLinks[] = {
    {"1.5 Mb/s, 10 ms",
     {.capacity_bps = 1'500'000, .propagation = milliseconds(10)},
     milliseconds(1)},
    {"3 Mb/s, 100 ms", {.capacity_bps = 3'000'000, .propagation = milliseconds(100)}, seconds(6)},
    {"5 Mb/s, 25 ms", {.capacity_bps = 5'000'000, .propagation = milliseconds(25)}, seconds(12)},
    {"10 Mb/s, 50 ms", {.capacity_bps = 10'000'000, .propagation = milliseconds(50)}, seconds(21)},
    {"5 Mb/s, 10 ms receive jitter",
     {.capacity_bps = 5'000'000,
      .propagation = milliseconds(25),
      .seed = 3,
      .receive_jitter = milliseconds(10)},
     seconds(20),
     0.85,
     0.85,
     1.0,
     0.7,
     1.0},
    {"5 Mb/s, 20 ms receive jitter",
     {.capacity_bps = 5'000'000,
      .propagation = milliseconds(25),
      .seed = 4,
      .receive_jitter = milliseconds(20)},
     seconds(20),
     0.85,
     0.85,
     1.0,
     0.7,
     1.0},
    {"5 Mb/s, 50 ms, 1 % loss, 20 ms receive jitter",
     {.capacity_bps = 5'000'000,
      .propagation = milliseconds(50),
      .loss = 0.01,
      .seed = 5,
      .receive_jitter = milliseconds(20)},
     seconds(20),
     0.85,
     0.85,
     1.0,
     0.7,
     1.0},
    {"5 Mb/s, receiver stalls up to 60 ms about every second",
     {.capacity_bps = 5'000'000,
      .propagation = milliseconds(25),
      .seed = 6,
      .receive_jitter = milliseconds(2),
      .stall_every = seconds(1),
      .stall = milliseconds(60)},
     seconds(20),
     0.85,
     0.85,
     1.0,
     0.7,
     1.0},
};

std::vector<std::pair<LinkCase, bool>> LinksWithAndWithoutProbing() {
  std::vector<std::pair<LinkCase, bool>> out;
  for (const LinkCase& c : kLinks) {
    for (const bool probing : {false, true}) out.emplace_back(c, probing);
  }
  return out;
}

TEST_F(EstimatorTest, LinkConvergesTowardCapacity) {
  // With a pacer that sends the estimator's probe clusters and one that
  // cannot.
  for (const auto& [c, probing] : LinksWithAndWithoutProbing()) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(probing ? "probing" : "not probing");
    FakeClock clock;
    SimPacer pacer;
    auto est = SendSideEstimator::Create(clock, pacer, {});
    ASSERT_TRUE(est.has_value());
    LinkSimulation sim(clock, **est, c.link);
    if (probing) sim.SetProber(&pacer);
    sim.Run(seconds(60));
    const auto cap = static_cast<double>(c.link.capacity_bps);
    // Growth is 8 % a second until the first overuse...
    const auto reached = std::find_if(sim.Trace().begin(), sim.Trace().end(), [&](const auto& p) {
      return static_cast<double>(p.second) >= c.reach_share * cap;
    });
    ASSERT_NE(reached, sim.Trace().end());
    EXPECT_LE(reached->first, c.reach);
    // ...then a sawtooth: down to 0.85 of the throughput on overuse, slowly
    // back up near the capacity.
    const double mean = sim.MeanTarget(seconds(30), seconds(60));
    EXPECT_GT(mean, c.min_mean * cap);
    EXPECT_LT(mean, c.max_mean * cap);
    EXPECT_LT(static_cast<double>(sim.MaxTarget(seconds(30), seconds(60))), 1.08 * cap);
    EXPECT_FALSE(sim.FirstBelow(seconds(30), static_cast<std::int64_t>(0.8 * cap)).has_value());
    // The queue never overflowed: nearly everything the random loss spared
    // arrived.
    EXPECT_GT(static_cast<double>(sim.ReceivedPackets()),
              static_cast<double>(sim.SentPackets()) * (1 - c.link.loss) * 0.99);
  }
}

TEST_F(EstimatorTest, BacksOffBelowDroppedCapacityWithinASecond) {
  // With a pacer that sends the estimator's probe clusters and one that
  // cannot.
  for (const auto& [c, probing] : LinksWithAndWithoutProbing()) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(probing ? "probing" : "not probing");
    FakeClock clock;
    SimPacer pacer;
    auto est = SendSideEstimator::Create(clock, pacer, {});
    ASSERT_TRUE(est.has_value());
    LinkSimulation sim(clock, **est, c.link);
    if (probing) sim.SetProber(&pacer);
    sim.Run(seconds(30));
    const std::int64_t halved = c.link.capacity_bps / 2;
    ASSERT_GT((*est)->TargetBitrate(), halved);
    sim.SetCapacity(halved);
    sim.Run(seconds(10));
    const auto below = sim.FirstBelow(seconds(30), halved);
    ASSERT_TRUE(below.has_value());
    EXPECT_LE(*below, seconds(31));
    // It does not collapse: each decrease is to 0.85 of what got through.
    const double mean = sim.MeanTarget(seconds(32), seconds(40));
    EXPECT_GT(mean, c.min_after_drop * static_cast<double>(halved));
    EXPECT_LT(mean, c.max_after_drop * static_cast<double>(halved));
  }
}

TEST_F(EstimatorTest, LossBands) {
  const struct {
    const char* name;
    double loss;
    double min_ratio;  // target after 10 s of loss over the target at its onset
    double max_ratio;
    double min_avg_loss;
    double max_avg_loss;
    const char* state;
  } kCases[] = {
      {"no loss grows", 0.0, 1.5, 2.5, 0.0, 0.005, "increase"},
      {"5 % holds", 0.05, 0.9, 1.1, 0.03, 0.08, "hold"},
      {"20 % decreases", 0.20, 0.0, 0.4, 0.14, 0.27, "decrease"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    RecordingPacer pacer;
    auto est = SendSideEstimator::Create(clock, pacer, {});
    ASSERT_TRUE(est.has_value());
    // A link far above the rate: only loss can hold the rate back.
    LinkSimulation sim(clock, **est, LinkConfig{.capacity_bps = 200'000'000});
    sim.Run(seconds(5));
    const double onset = static_cast<double>((*est)->TargetBitrate());
    sim.SetLoss(c.loss);
    sim.Run(seconds(10));
    const double ratio = static_cast<double>((*est)->TargetBitrate()) / onset;
    EXPECT_GE(ratio, c.min_ratio);
    EXPECT_LE(ratio, c.max_ratio);
    const EstimatorStats stats = (*est)->GetStats();
    EXPECT_GE(Stat<double>(stats, "averageLoss"), c.min_avg_loss);
    EXPECT_LE(Stat<double>(stats, "averageLoss"), c.max_avg_loss);
    EXPECT_EQ(Stat<std::string>(stats, "state"), c.state);
    EXPECT_GE((*est)->TargetBitrate(), 500'000);
  }
}

TEST_F(EstimatorTest, ClampsToConfiguredRange) {
  const struct {
    const char* name;
    EstimatorConfig config;
    LinkConfig link;
    std::int64_t want_final;
  } kCases[] = {
      {"max holds on a wide link",
       {.start_bps = 2'000'000, .min_bps = 500'000, .max_bps = 3'000'000},
       {.capacity_bps = 200'000'000},
       3'000'000},
      {"min holds on a narrow lossy link",
       {.start_bps = 2'000'000, .min_bps = 1'000'000, .max_bps = 100'000'000},
       {.capacity_bps = 400'000, .loss = 0.3},
       1'000'000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    RecordingPacer pacer;
    auto est = SendSideEstimator::Create(clock, pacer, c.config);
    ASSERT_TRUE(est.has_value());
    LinkSimulation sim(clock, **est, c.link);
    sim.Run(seconds(20));
    EXPECT_EQ((*est)->TargetBitrate(), c.want_final);
    for (const auto& [t, bps] : sim.Trace()) {
      ASSERT_GE(bps, c.config.min_bps) << t.count();
      ASSERT_LE(bps, c.config.max_bps) << t.count();
    }
    for (std::int64_t bps : pacer.rates) {
      EXPECT_GE(bps, c.config.min_bps);
      EXPECT_LE(bps, c.config.max_bps);
    }
  }
}

TEST_F(EstimatorTest, RejectsAnEmptyRangeAndClampsTheStart) {
  const struct {
    const char* name;
    EstimatorConfig config;
    std::optional<std::int64_t> want_start;  // nullopt: rejected
  } kCases[] = {
      {"program's settings", {2'000'000, 500'000, 100'000'000}, 2'000'000},
      {"start below min", {100'000, 500'000, 1'000'000}, 500'000},
      {"start above max", {9'000'000, 500'000, 1'000'000}, 1'000'000},
      {"zero min", {2'000'000, 0, 1'000'000}, std::nullopt},
      {"max below min", {2'000'000, 500'000, 400'000}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingPacer pacer;
    auto est = SendSideEstimator::Create(clock_, pacer, c.config);
    ASSERT_EQ(est.has_value(), c.want_start.has_value());
    if (!est) {
      EXPECT_TRUE(Is(est.error(), ErrInvalidBitrateRange()));
      EXPECT_TRUE(pacer.rates.empty());
      continue;
    }
    EXPECT_EQ((*est)->TargetBitrate(), *c.want_start);
    EXPECT_EQ(pacer.rates, std::vector<std::int64_t>{*c.want_start});
  }
}

TEST_F(EstimatorTest, RoundTripTimeComesFromReceiverReports) {
  auto est = Make();
  ASSERT_NE(est, nullptr);
  EXPECT_EQ(Stat<std::int64_t>(est->GetStats(), "rttMs"), 0);
  est->OnReceiverReport(0, milliseconds(80));
  EXPECT_EQ(Stat<std::int64_t>(est->GetStats(), "rttMs"), 80);
  // A report without a round trip (no sender report echoed yet) keeps the last.
  est->OnReceiverReport(0, milliseconds(0));
  EXPECT_EQ(Stat<std::int64_t>(est->GetStats(), "rttMs"), 80);
  est->OnReceiverReport(0, milliseconds(-5));
  EXPECT_EQ(Stat<std::int64_t>(est->GetStats(), "rttMs"), 80);
  est->OnReceiverReport(0, milliseconds(35));
  EXPECT_EQ(Stat<std::int64_t>(est->GetStats(), "rttMs"), 35);
}

TEST_F(EstimatorTest, ReceiverReportLossCountsOnlyWithoutFreshFeedback) {
  auto est = Make();
  ASSERT_NE(est, nullptr);
  // No transport-wide feedback: the reports are the loss signal.
  for (int i = 0; i < 5; ++i) {
    clock_.Advance(seconds(1));
    est->OnReceiverReport(0.4, milliseconds(50));
  }
  EXPECT_LT(est->TargetBitrate(), 2'000'000);
  EXPECT_GT(Stat<double>(est->GetStats(), "averageLoss"), 0.3);

  // With feedback flowing, the same loss reported again is not counted twice.
  auto fresh = Make();
  ASSERT_NE(fresh, nullptr);
  LinkSimulation sim(clock_, *fresh, LinkConfig{.capacity_bps = 200'000'000});
  sim.Run(seconds(2));
  const std::int64_t before = fresh->TargetBitrate();
  fresh->OnReceiverReport(0.9, milliseconds(50));
  EXPECT_LT(Stat<double>(fresh->GetStats(), "averageLoss"), 0.01);
  EXPECT_GE(fresh->TargetBitrate(), before);
}

TEST_F(EstimatorTest, TellsPacerAndCallbackEachNewTargetUntilClosed) {
  auto est = Make();
  ASSERT_NE(est, nullptr);
  std::vector<std::int64_t> seen;
  est->OnTargetBitrateChange([&](std::int64_t bps) {
    // Calls back in: the estimator's lock is not held.
    EXPECT_EQ(est->TargetBitrate(), bps);
    seen.push_back(bps);
  });
  LinkSimulation sim(clock_, *est, LinkConfig{.capacity_bps = 3'000'000});
  sim.Run(seconds(15));
  ASSERT_GT(seen.size(), 10u);
  EXPECT_EQ(seen.back(), est->TargetBitrate());
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i], seen[i - 1]);
  // The pacer heard the start rate first, then the same sequence.
  ASSERT_EQ(pacer_.rates.size(), seen.size() + 1);
  EXPECT_EQ(pacer_.rates.front(), 2'000'000);
  EXPECT_TRUE(std::equal(seen.begin(), seen.end(), pacer_.rates.begin() + 1));

  est->Close();
  est->Close();
  const std::size_t calls = seen.size();
  const std::int64_t frozen = est->TargetBitrate();
  sim.Run(seconds(5));
  EXPECT_EQ(seen.size(), calls);
  EXPECT_EQ(pacer_.rates.size(), calls + 1);
  EXPECT_EQ(est->TargetBitrate(), frozen);
}

TEST_F(EstimatorTest, ConcurrentInputsEndWithTheLatestTargetNotified) {
  auto est = Make();
  ASSERT_NE(est, nullptr);
  std::mutex mu;
  std::vector<std::int64_t> seen;
  est->OnTargetBitrateChange([&](std::int64_t bps) {
    std::lock_guard lock(mu);
    seen.push_back(bps);
  });
  constexpr int kRounds = 2000;
  std::atomic<int> sent_rounds{0};
  {
    // The pacer's thread reports sends while the RTCP reader delivers
    // feedback (alternately clean and lossy) and receiver reports.
    std::jthread sender([&] {
      for (int r = 0; r < kRounds; ++r) {
        for (int i = 0; i < 10; ++i) {
          est->OnPacketSent({static_cast<std::uint16_t>(r * 10 + i), 1200, clock_.Monotonic()});
        }
        sent_rounds = r + 1;
      }
    });
    std::jthread reader([&] {
      for (int r = 0; r < kRounds; ++r) {
        while (sent_rounds.load() <= r) std::this_thread::yield();
        std::vector<PacketFeedback> fb;
        for (int i = 0; i < 10; ++i) {
          fb.push_back({static_cast<std::uint16_t>(r * 10 + i), (r / 100) % 2 == 0 || i % 3 != 0,
                        milliseconds(r * 10 + i)});
        }
        est->OnTransportFeedback(fb);
        if (r % 50 == 0) est->OnReceiverReport(0.01, milliseconds(40));
      }
    });
  }
  std::lock_guard lock(mu);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), est->TargetBitrate());
  EXPECT_EQ(pacer_.rates.back(), est->TargetBitrate());
}

TEST_F(EstimatorTest, SurvivesHostileFeedback) {
  auto est = Make();
  ASSERT_NE(est, nullptr);
  // Feedback before anything was sent.
  std::vector<PacketFeedback> early = {{1, true, milliseconds(5)}, {2, false, {}}};
  est->OnTransportFeedback(early);
  EXPECT_EQ(est->TargetBitrate(), 2'000'000);

  std::uint64_t x = 88172645463325252ULL;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  std::uint16_t seq = 0;
  for (int round = 0; round < 200; ++round) {
    clock_.Advance(milliseconds(20));
    for (int i = 0; i < 30; ++i) est->OnPacketSent({seq++, 1200, clock_.Monotonic()});
    std::vector<PacketFeedback> fb(next() % 3000);
    for (auto& p : fb) {
      p.sequence = static_cast<std::uint16_t>(next());
      if (next() % 2) p.sequence = static_cast<std::uint16_t>(seq - 1 - next() % 64);
      p.received = next() % 4 != 0;
      p.arrival = std::chrono::microseconds(static_cast<std::int64_t>(next() >> 1) -
                                            (std::int64_t{1} << 62));
    }
    est->OnTransportFeedback(fb);
    est->OnReceiverReport(static_cast<double>(next() % 1000) / 100 - 5,
                          milliseconds(next() % 1000));
    ASSERT_GE(est->TargetBitrate(), 500'000);
    ASSERT_LE(est->TargetBitrate(), 100'000'000);
  }
  est->OnReceiverReport(std::numeric_limits<double>::quiet_NaN(), milliseconds(10));
  EXPECT_GE(est->TargetBitrate(), 500'000);
}

TEST_F(EstimatorTest, FactoryBindsClockAndConfig) {
  EstimatorFactory factory = MakeEstimatorFactory(clock_, {3'000'000, 1'000'000, 4'000'000});
  RecordingPacer pacer;
  auto est = factory(pacer);
  ASSERT_TRUE(est.has_value());
  EXPECT_EQ((*est)->TargetBitrate(), 3'000'000);
  EXPECT_EQ(pacer.rates, std::vector<std::int64_t>{3'000'000});
  EXPECT_FALSE(MakeEstimatorFactory(clock_, {1, 5, 4})(pacer).has_value());
}

}  // namespace
}  // namespace qv::rtc::cc

namespace qv::rtc::cc {
namespace {

// An encoder that lags its target: a 30 fps frame of `share` of the target,
// sent as one burst of 1200-byte packets.
LinkSimulation::Source LaggingEncoder(double share) {
  return [share, carry = 0.0, next = std::optional<Clock::MonoTime>()](
             Clock::MonoTime now, std::int64_t target) mutable {
    std::vector<std::int64_t> out;
    if (next && now < *next) return out;
    next = now + milliseconds(33);
    carry += share * static_cast<double>(target) / 8 / 30;
    while (carry >= LinkSimulation::kPacketBytes) {
      carry -= LinkSimulation::kPacketBytes;
      out.push_back(LinkSimulation::kPacketBytes);
    }
    return out;
  };
}

struct ProbeLinkCase {
  const char* name;
  LinkConfig link;
  double encoder_share;  // 0: the sender fills the target
};

const ProbeLinkCase kProbeLinks[] = {
    {"5 Mb/s clean", {.capacity_bps = 5'000'000}, 0},
    {"5 Mb/s clean, encoder at 60 %", {.capacity_bps = 5'000'000}, 0.6},
    {"5 Mb/s, 50 ms, 1 % loss, encoder at 60 %",
     {.capacity_bps = 5'000'000, .propagation = milliseconds(50), .loss = 0.01, .seed = 7},
     0.6},
    {"10 Mb/s, 50 ms", {.capacity_bps = 10'000'000, .propagation = milliseconds(50)}, 0},
    {"5 Mb/s, 20 ms receive jitter, encoder at 70 %",
     {.capacity_bps = 5'000'000, .seed = 4, .receive_jitter = milliseconds(20)},
     0.7},
    {"5 Mb/s, stalls up to 250 ms every 2 s, encoder at 60 %",
     {.capacity_bps = 5'000'000,
      .propagation = milliseconds(50),
      .loss = 0.01,
      .seed = 8,
      .receive_jitter = milliseconds(5),
      .stall_every = seconds(2),
      .stall = milliseconds(250)},
     0.6},
    {"5 Mb/s, stalls up to 400 ms every 2 s, encoder at 70 %",
     {.capacity_bps = 5'000'000,
      .propagation = milliseconds(25),
      .seed = 9,
      .receive_jitter = milliseconds(2),
      .stall_every = seconds(2),
      .stall = milliseconds(400)},
     0.7},
};

std::optional<milliseconds> FirstAtOrAbove(const LinkSimulation& sim, double bps) {
  for (const auto& [t, v] : sim.Trace()) {
    if (static_cast<double>(v) >= bps) return t;
  }
  return std::nullopt;
}

// The estimate reaches 85 % of the link within 10 s on every link, though
// the encoder lags its target and the receiver stalls, and only because of
// the probes: the same run without them does not. A halved link is still
// backed off within a second.
TEST(EstimatorProbeTest, ReachesTheLinkOnlyByProbingAndStillBacksOff) {
  for (const ProbeLinkCase& c : kProbeLinks) {
    SCOPED_TRACE(c.name);
    const auto cap = static_cast<double>(c.link.capacity_bps);
    for (const bool probing : {false, true}) {
      SCOPED_TRACE(probing ? "probing" : "not probing");
      FakeClock clock;
      SimPacer pacer;
      auto est = SendSideEstimator::Create(clock, pacer, {});
      ASSERT_TRUE(est.has_value());
      LinkSimulation sim(clock, **est, c.link);
      if (probing) sim.SetProber(&pacer);
      if (c.encoder_share > 0) sim.SetSource(LaggingEncoder(c.encoder_share));
      sim.Run(seconds(20));
      const auto reach = FirstAtOrAbove(sim, 0.85 * cap);
      if (!probing) {
        EXPECT_FALSE(reach && *reach <= seconds(10));
        continue;
      }
      ASSERT_TRUE(reach.has_value());
      EXPECT_LE(*reach, seconds(10));
      EXPECT_GT(sim.MeanTarget(seconds(10), seconds(20)), 0.85 * cap);
      // The link halves, and the encoder now fills its target: a sender
      // that stays under the halved link has nothing to back off from.
      const std::int64_t halved = c.link.capacity_bps / 2;
      sim.SetCapacity(halved);
      sim.SetSource(nullptr);
      sim.Run(seconds(5));
      const auto below = sim.FirstBelow(seconds(20), halved);
      ASSERT_TRUE(below.has_value());
      EXPECT_LE(*below, seconds(21));
    }
  }
}

// What the start's probes prove: the link, or the configured maximum below
// it, within the first second (the estimate alone grows 8 % a second), and
// never more than the link.
TEST(EstimatorProbeTest, StartProbesFindTheLinkWithoutOvershooting) {
  const struct {
    const char* name;
    LinkConfig link;
    std::int64_t max_bps;
    double encoder_share;
  } kCases[] = {
      {"5 Mb/s clean", {.capacity_bps = 5'000'000}, 100'000'000, 0},
      {"5 Mb/s clean, encoder at 60 %", {.capacity_bps = 5'000'000}, 100'000'000, 0.6},
      {"8 Mb/s, 3 % loss",
       {.capacity_bps = 8'000'000, .propagation = milliseconds(40), .loss = 0.03, .seed = 11},
       100'000'000,
       0.6},
      {"10 Mb/s, 50 ms",
       {.capacity_bps = 10'000'000, .propagation = milliseconds(50)},
       100'000'000,
       0},
      {"capped at 3 Mb/s on a 10 Mb/s link", {.capacity_bps = 10'000'000}, 3'000'000, 0.6},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    SimPacer pacer;
    auto est = SendSideEstimator::Create(clock, pacer, {.max_bps = c.max_bps});
    ASSERT_TRUE(est.has_value());
    LinkSimulation sim(clock, **est, c.link);
    sim.SetProber(&pacer);
    if (c.encoder_share > 0) sim.SetSource(LaggingEncoder(c.encoder_share));
    sim.Run(seconds(1));
    const double bound = static_cast<double>(std::min(c.link.capacity_bps, c.max_bps));
    EXPECT_GE(static_cast<double>(sim.MaxTarget(milliseconds(0), seconds(1))), 0.85 * bound);
    EXPECT_LE(static_cast<double>(sim.MaxTarget(milliseconds(0), seconds(1))), bound);
    ASSERT_FALSE(pacer.clusters.empty());
    for (const ProbeCluster& cluster : pacer.clusters) EXPECT_LE(cluster.bps, c.max_bps);
  }
}

// A pacer may call back into the estimator while it takes a cluster, so the
// estimator hands clusters over outside its lock; each cluster is above the
// estimate of its moment.
class ReentrantPacer : public SimPacer {
 public:
  void CreateProbeCluster(const ProbeCluster& cluster) override {
    if (estimator != nullptr) targets.emplace_back(cluster.bps, estimator->TargetBitrate());
    SimPacer::CreateProbeCluster(cluster);
  }
  BandwidthEstimator* estimator = nullptr;
  std::vector<std::pair<std::int64_t, std::int64_t>> targets;  // cluster rate, target
};

TEST(EstimatorProbeTest, HandsClustersToThePacerOutsideTheLock) {
  FakeClock clock;
  ReentrantPacer pacer;
  auto est = SendSideEstimator::Create(clock, pacer, {.start_bps = 1'000'000});
  ASSERT_TRUE(est.has_value());
  ASSERT_EQ(pacer.clusters.size(), 2u);
  EXPECT_EQ(pacer.clusters[0].bps, 3'000'000);
  EXPECT_EQ(pacer.clusters[1].bps, 6'000'000);
  EXPECT_NE(pacer.clusters[0].id, pacer.clusters[1].id);
  pacer.estimator = est->get();
  LinkSimulation sim(clock, **est, {.capacity_bps = 4'000'000});
  sim.SetProber(&pacer);
  sim.SetSource(LaggingEncoder(0.5));
  sim.Run(seconds(10));
  ASSERT_FALSE(pacer.targets.empty());
  for (const auto& [cluster_bps, target] : pacer.targets) EXPECT_GT(cluster_bps, target);
}

// An estimator started at 2 Mb/s whose pacer kept the start's clusters (6
// and 12 Mb/s), and a sender of 1200-byte probe packets at their rates.
struct StartRound {
  static constexpr std::int64_t kBytes = 1200;

  StartRound() {
    auto made = SendSideEstimator::Create(clock, pacer, {.start_bps = 2'000'000});
    if (made.has_value()) est = std::move(*made);
  }

  // Sends one packet of `cluster` a packet's time at its rate after the
  // last; returns its transport-wide number.
  std::uint16_t Send(const ProbeCluster& cluster) {
    clock.Advance(std::chrono::microseconds(kBytes * 8 * 1'000'000 / cluster.bps));
    est->OnPacketSent({.sequence = next_seq,
                       .size = kBytes,
                       .send_time = clock.Monotonic(),
                       .probe_cluster = cluster.id});
    return next_seq++;
  }

  FakeClock clock;
  SimPacer pacer;
  std::unique_ptr<SendSideEstimator> est;
  std::uint16_t next_seq = 0;
};

// A cluster's result is revised with each packet of it that arrives, and
// the last one, over the most packets, is what the link carried. A shaper
// with a burst allowance lets a cluster's first packets through at the
// sending rate; the revisions before the tail arrives read that rate, and
// taking the highest of them put the estimate above the link.
TEST(EstimatorProbeTest, TakesEachClustersLastResultNotItsHighest) {
  constexpr int kPackets = 20;
  const struct {
    const char* name;
    int at_send_rate;  // leading packets arriving as they were sent
    double low_bps;
    double high_bps;
  } kCases[] = {
      // 19 packets' bytes over 15 x 1.6 + 4 x 3.2 ms: 4.96 Mb/s received of
      // 6 sent, so 0.95 x 4.96.
      {"first 16 through the shaper's burst, the rest at 3 Mb/s", 16, 4.5e6, 4.9e6},
      {"all at 3 Mb/s", 1, 2.7e6, 3.0e6},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StartRound round;
    ASSERT_TRUE(round.est);
    ASSERT_FALSE(round.pacer.clusters.empty());
    const ProbeCluster cluster = round.pacer.clusters.front();
    ASSERT_EQ(cluster.bps, 6'000'000);
    const auto spacing =
        std::chrono::microseconds(StartRound::kBytes * 8 * 1'000'000 / cluster.bps);
    std::vector<PacketFeedback> feedback;
    std::chrono::microseconds arrival = std::chrono::hours(1);
    for (int i = 0; i < kPackets; ++i) {
      const std::uint16_t seq = round.Send(cluster);
      if (i > 0) arrival += i < c.at_send_rate ? spacing : 2 * spacing;
      feedback.push_back({seq, true, arrival});
    }
    round.clock.Advance(milliseconds(60));
    round.est->OnTransportFeedback(feedback);
    const auto target = static_cast<double>(round.est->TargetBitrate());
    EXPECT_GE(target, c.low_bps);
    EXPECT_LE(target, c.high_bps);
  }
}

// The start's two clusters often come back in one feedback. A short
// cluster whose arrivals a busy receiver stamped closer together than the
// link let them out reads above the link; the longer one after it reads the
// link. The feedback's result is the latest one it produced, as the
// published estimator keeps it, not the highest of its clusters: the
// highest picks whichever reading the receiver squeezed most.
TEST(EstimatorProbeTest, TakesTheFeedbacksLatestResultNotItsHighestCluster) {
  using std::chrono::microseconds;
  // 1200-byte packets 1920 us apart are 5 Mb/s, 1714 us apart 5.6 Mb/s.
  const microseconds link_gap(1920);
  const microseconds squeezed_gap(1714);
  const struct {
    const char* name;
    microseconds first_gap;  // the first (6 Mb/s) cluster's arrival spacing
    bool split;              // each cluster in a feedback of its own
    double low_bps;
    double high_bps;
  } kCases[] = {
      // 0.95 x the 12 Mb/s cluster's 5 Mb/s, not the 5.6 Mb/s of the first.
      {"first squeezed, second at the link, one feedback", squeezed_gap, false, 4.7e6, 4.8e6},
      {"first spread by a slow start, second at the link, one feedback", microseconds(4000), false,
       4.7e6, 4.8e6},
      // A result raises and is never taken back by a later, lower one.
      {"first squeezed, second at the link, two feedbacks", squeezed_gap, true, 5.5e6, 5.7e6},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StartRound round;
    ASSERT_TRUE(round.est);
    ASSERT_EQ(round.pacer.clusters.size(), 2u);
    std::vector<std::vector<PacketFeedback>> feedbacks(1);
    microseconds arrival = std::chrono::hours(1);
    for (int k = 0; k < 2; ++k) {
      const ProbeCluster cluster = round.pacer.clusters[k];
      const auto packets = static_cast<int>(cluster.min_bytes / StartRound::kBytes) + 1;
      if (k == 1 && c.split) feedbacks.emplace_back();
      for (int i = 0; i < packets; ++i) {
        const std::uint16_t seq = round.Send(cluster);
        arrival += k == 0 ? c.first_gap : link_gap;
        feedbacks.back().push_back({seq, true, arrival});
      }
    }
    for (const auto& feedback : feedbacks) {
      round.clock.Advance(milliseconds(60));
      round.est->OnTransportFeedback(feedback);
    }
    const auto target = static_cast<double>(round.est->TargetBitrate());
    EXPECT_GE(target, c.low_bps);
    EXPECT_LE(target, c.high_bps);
  }
}

// A sender quiet at first (before its stream starts), then over the link: the
// smoothed acknowledged rate still reads the quiet spell for seconds, and a
// cut to 0.85 x that rate went to the floor. The cut reads what the link
// delivered while the queue built.
TEST(EstimatorCutTest, CutsFromWhatTheLinkDeliveredAfterAQuietStart) {
  const struct {
    const char* name;
    std::int64_t quiet_bps;
    std::int64_t capacity_bps;
  } kCases[] = {
      {"40 kb/s, then 1.1 x a 4 Mb/s link", 40'000, 4'000'000},
      {"16 kb/s, then 1.1 x a 3 Mb/s link", 16'000, 3'000'000},
      {"40 kb/s, then 1.1 x a 1.5 Mb/s link", 40'000, 1'500'000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    RecordingPacer pacer;
    auto est = SendSideEstimator::Create(clock, pacer, {.start_bps = 2'000'000});
    ASSERT_TRUE(est.has_value());
    LinkSimulation sim(clock, **est, {.capacity_bps = c.capacity_bps});
    const Clock::MonoTime start = clock.Monotonic();
    double quiet_budget = 0;
    double busy_budget = 0;
    sim.SetSource([&](Clock::MonoTime now, std::int64_t) {
      std::vector<std::int64_t> out;
      if (now - start < seconds(2)) {
        quiet_budget += static_cast<double>(c.quiet_bps) / 8 / 1000;
        if (quiet_budget >= 200) {
          quiet_budget -= 200;
          out.push_back(200);
        }
        return out;
      }
      busy_budget += 1.1 * static_cast<double>(c.capacity_bps) / 8 / 1000;
      for (; busy_budget >= 1200; busy_budget -= 1200) out.push_back(1200);
      return out;
    });
    sim.Run(seconds(2));
    const std::int64_t before = (*est)->TargetBitrate();
    sim.Run(seconds(2));
    std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
    for (const auto& [t, bps] : sim.Trace()) {
      if (t >= seconds(2)) lowest = std::min(lowest, bps);
    }
    EXPECT_GE(static_cast<double>(lowest),
              std::min(0.6 * static_cast<double>(c.capacity_bps), static_cast<double>(before)));
  }
}

}  // namespace
}  // namespace qv::rtc::cc
