#include "rtc/pacing/padding_planner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/fake_clock.h"
#include "rtc/cc/link_simulator_for_test.h"
#include "rtc/cc/send_side_estimator.h"

namespace qv::rtc::pacing {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

TEST(PaddingPlannerTest, TargetIsTheEstimateWithinTheEncoderAndAbsoluteCeilings) {
  struct Case {
    const char* name;
    std::int64_t estimate, encoder, want;
    std::int64_t ceiling = 0;
  };
  const Case cases[] = {
      {"the estimate", 2'000'000, 1'000'000, 2'000'000},
      {"four times the encoders", 5'000'000, 800'000, 3'200'000},
      {"the absolute ceiling", 40'000'000, 8'000'000, PaddingPlanner::kMaxPaddingBps},
      {"no encoder, no padding", 2'000'000, 0, 0},
      {"no estimate, no padding", 0, 1'000'000, 0},
      {"the path's ceiling", 5'000'000, 500'000, 500'000, 500'000},
      {"a ceiling above the estimate", 2'000'000, 1'000'000, 2'000'000, 8'000'000},
      {"no ceiling", 2'000'000, 1'000'000, 2'000'000, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PaddingPlanner::Target(c.estimate, c.encoder, c.ceiling), c.want) << c.name;
  }
}

// Ten seconds of 5 ms ticks: media of `media_bps` leaves at every tick,
// padding is asked for and sent as planned (the pacer sends it at the next
// tick; here at once, which changes no total). Returns the padding rate.
struct PadRun {
  double padding_bps = 0;
  std::int64_t largest_request = 0;
};

PadRun PadFor(std::int64_t target, std::int64_t media_bps, bool idle, Ms gap = Ms{5}) {
  FakeClock clock;
  PaddingPlanner planner(clock.Monotonic());
  PadRun run;
  double media_debt = 0;
  std::int64_t padded = 0;
  const Ms span{10'000};
  for (Ms t{0}; t < span; t += gap) {
    clock.Advance(gap);
    media_debt += static_cast<double>(media_bps) / 8 * std::chrono::duration<double>(gap).count();
    const auto media = static_cast<std::int64_t>(media_debt);
    media_debt -= static_cast<double>(media);
    planner.OnSent(media);
    const std::int64_t due = planner.Due(clock.Monotonic(), target, idle);
    run.largest_request = std::max(run.largest_request, due);
    planner.OnSent(due);
    padded += due;
  }
  run.padding_bps = static_cast<double>(padded) * 8 / 10.0;
  return run;
}

TEST(PaddingPlannerTest, PadsTheGapBetweenMediaAndTheTarget) {
  struct Case {
    const char* name;
    std::int64_t target, media;
    bool idle;
    double want_bps;
  };
  const Case cases[] = {
      {"no media: padding is the whole target", 2'000'000, 0, true, 2'000'000},
      {"media at 30 %: padding the rest", 2'000'000, 600'000, true, 1'400'000},
      {"media at the target: none", 2'000'000, 2'000'000, true, 0},
      {"media above the target: none", 2'000'000, 3'000'000, true, 0},
      {"media waiting: none", 2'000'000, 0, false, 0},
      {"no target: none", 0, 0, true, 0},
  };
  for (const auto& c : cases) {
    const PadRun run = PadFor(c.target, c.media, c.idle);
    EXPECT_NEAR(run.padding_bps, c.want_bps, 0.01 * static_cast<double>(c.target) + 1) << c.name;
  }
}

TEST(PaddingPlannerTest, AnIdleSpellBanksOnlyAShortBurst) {
  // Called once a second: each request is at most the credit, 20 ms of the
  // target, not the second that passed.
  const std::int64_t target = 4'000'000;
  const PadRun run = PadFor(target, 0, true, Ms{1000});
  const auto credit =
      static_cast<std::int64_t>(static_cast<double>(target) / 8 *
                                std::chrono::duration<double>(PaddingPlanner::kMaxCredit).count());
  EXPECT_EQ(run.largest_request, credit);
}

TEST(PaddingPlannerTest, MediaAboveTheTargetLeavesADebtThatIsBounded) {
  FakeClock clock;
  PaddingPlanner planner(clock.Monotonic());
  const std::int64_t target = 1'000'000;  // 125 bytes a millisecond
  // A 1 MB keyframe burst: far above what the debt keeps (500 ms, 62.5 kB).
  planner.OnSent(1'000'000);
  clock.Advance(5ms);
  EXPECT_EQ(planner.Due(clock.Monotonic(), target, true), 0);
  EXPECT_NEAR(planner.level(), -62'500, 1);
  // The debt is worked off at the target: no padding for ~500 ms, then again.
  std::int64_t first_padding_ms = -1;
  for (int ms = 5; ms <= 1000; ms += 5) {
    clock.Advance(5ms);
    if (const auto due = planner.Due(clock.Monotonic(), target, true); due > 0) {
      first_padding_ms = ms + 5;
      break;
    }
  }
  EXPECT_GE(first_padding_ms, 500);
  EXPECT_LE(first_padding_ms, 520);
}

// Padding packets a second, each second of `seconds`, for a target that
// changes with time; 5 ms ticks, no media, 280-byte padding packets.
std::vector<std::int64_t> PaddingPacketsPerSecond(
    const std::function<std::int64_t(double seconds)>& target, int seconds) {
  constexpr std::int64_t kPacket = 280;
  FakeClock clock;
  PaddingPlanner planner(clock.Monotonic());
  std::vector<std::int64_t> packets(static_cast<std::size_t>(seconds), 0);
  for (int tick = 1; tick <= seconds * 200; ++tick) {
    clock.Advance(5ms);
    const double t = tick * 0.005;
    for (auto due = planner.Due(clock.Monotonic(), target(t), true); due > 0; due -= kPacket) {
      planner.OnSent(kPacket);
      ++packets[static_cast<std::size_t>((tick - 1) / 200)];
    }
  }
  return packets;
}

// Padding-only packets carry 255 octets at most, so the receiver pays a
// packet per 280 bytes: padding follows the estimate down at once but up
// no faster than the estimator grows, whatever a probe did to it.
TEST(PaddingPlannerTest, PaddingRisesAtTheEstimatorsPaceAndFallsAtOnce) {
  constexpr double kPerMbps = 1e6 / 8 / 280;  // packets a second per Mb/s
  struct Case {
    const char* name;
    std::function<std::int64_t(double)> target;
    // The padding rate (Mb/s) each second should come to, from second 2 on.
    std::function<double(double second)> want_mbps;
  };
  const auto ramp = [](double from_mbps, double since) {
    return [from_mbps, since](double second) {
      // The mean over the second [second, second + 1).
      const double k = PaddingPlanner::kRampPerSecond;
      const double a = second - since, b = a + 1;
      return from_mbps * (std::pow(k, b) - std::pow(k, a)) / std::log(k);
    };
  };
  const Case cases[] = {
      {"steady 2 Mb/s", [](double) { return 2'000'000; }, [](double) { return 2.0; }},
      {"a probe lifts the estimate from 2 to 8 Mb/s at 2 s",
       [](double t) { return t < 2 ? 2'000'000 : 8'000'000; }, ramp(2.0, 2.0)},
      {"the estimate falls from 8 to 2 Mb/s at 2 s",
       [](double t) { return t < 2 ? 8'000'000 : 2'000'000; }, [](double) { return 2.0; }},
      {"a rise slower than the ramp is followed as it comes",
       [](double t) { return static_cast<std::int64_t>(2e6 * std::pow(1.05, t)); },
       [](double s) { return 2.0 * (std::pow(1.05, s + 1) - std::pow(1.05, s)) / std::log(1.05); }},
  };
  for (const auto& c : cases) {
    const auto packets = PaddingPacketsPerSecond(c.target, 8);
    for (std::size_t s = 2; s < packets.size(); ++s) {
      const double want = c.want_mbps(static_cast<double>(s)) * kPerMbps;
      EXPECT_NEAR(static_cast<double>(packets[s]), want, 0.01 * want + 2)
          << c.name << ", second " << s;
    }
  }
}

// The estimator on a shaped link with a sender that has little to send: a
// still screen's few hundred kb/s, with or without padding.
struct LinkCase {
  const char* name;
  std::int64_t capacity;
  double loss;
  bool padded;
  // Mean estimate over 15..30 s, as a fraction of the link.
  double min_fraction, max_fraction;
};

class PaddedLinkTest : public ::testing::TestWithParam<LinkCase> {};

constexpr std::int64_t kMediaBps = 300'000;
constexpr std::int64_t kEncoderBps = 2'000'000;  // what the encoder is configured for
constexpr std::int64_t kMediaPacket = 1200;
constexpr std::int64_t kPaddingPacket = 280;  // header, extensions, 255 octets of padding

struct PaddedSender {
  explicit PaddedSender(FakeClock& clock, bool padded)
      : planner(clock.Monotonic()), padded(padded) {}

  std::vector<std::int64_t> operator()(Clock::MonoTime now, std::int64_t target) {
    std::vector<std::int64_t> out;
    media_credit += static_cast<double>(kMediaBps) / 8 / 1000;
    while (media_credit >= kMediaPacket) {
      media_credit -= kMediaPacket;
      out.push_back(kMediaPacket);
      planner.OnSent(kMediaPacket);
    }
    if (padded && ++ms % 5 == 0) {
      auto due = planner.Due(now, PaddingPlanner::Target(target, kEncoderBps), true);
      for (; due > 0; due -= kPaddingPacket) {
        out.push_back(kPaddingPacket);
        planner.OnSent(kPaddingPacket);
      }
    }
    return out;
  }

  PaddingPlanner planner;
  bool padded;
  double media_credit = 0;
  int ms = 0;
};

TEST_P(PaddedLinkTest, EstimateRisesAsFarAsTheLinkCarries) {
  const LinkCase& c = GetParam();
  FakeClock clock;
  struct NullPacer : rtc::cc::Pacer {
    void SetPacingRate(std::int64_t) override {}
  } pacer;
  auto est = rtc::cc::SendSideEstimator::Create(clock, pacer, {});
  ASSERT_TRUE(est.has_value());
  rtc::cc::testing::LinkSimulation link(clock, **est,
                                        {.capacity_bps = c.capacity,
                                         .propagation = Ms{25},
                                         .max_queue = Ms{400},
                                         .loss = c.loss,
                                         .seed = 7});
  PaddedSender sender(clock, c.padded);
  link.SetSource(std::ref(sender));
  link.Run(Ms{30'000});
  const double mean = link.MeanTarget(Ms{15'000}, Ms{30'000}) / static_cast<double>(c.capacity);
  EXPECT_GE(mean, c.min_fraction) << c.name;
  EXPECT_LE(mean, c.max_fraction) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Links, PaddedLinkTest,
                         ::testing::Values(
                             // Padding lets the estimate reach the link. The encoder's ceiling
                             // (4 x 2 Mb/s) is above every link here.
                             LinkCase{"5 Mb/s, 1 % loss, padded", 5'000'000, 0.01, true, 0.85, 1.0},
                             LinkCase{"5 Mb/s, no loss, padded", 5'000'000, 0, true, 0.85, 1.0},
                             // Without padding the estimate cannot rise past its start (2 Mb/s):
                             // the feedback shows only the 300 kb/s sent.
                             LinkCase{"5 Mb/s, 1 % loss, unpadded", 5'000'000, 0.01, false, 0,
                                      0.44},
                             // Padding never proves more than the link carries.
                             LinkCase{"1 Mb/s, 1 % loss, padded", 1'000'000, 0.01, true, 0.6, 1.0},
                             LinkCase{"3 Mb/s, no loss, padded", 3'000'000, 0, true, 0.8, 1.0}),
                         [](const auto& info) {
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p) {
                             if (std::isalnum(static_cast<unsigned char>(*p))) n += *p;
                           }
                           return n;
                         });

TEST(PaddedLinkStepTest, AStepDownBacksTheEstimateOff) {
  FakeClock clock;
  struct NullPacer : rtc::cc::Pacer {
    void SetPacingRate(std::int64_t) override {}
  } pacer;
  auto est = rtc::cc::SendSideEstimator::Create(clock, pacer, {});
  ASSERT_TRUE(est.has_value());
  rtc::cc::testing::LinkSimulation link(clock, **est,
                                        {.capacity_bps = 10'000'000,
                                         .propagation = Ms{25},
                                         .max_queue = Ms{400},
                                         .loss = 0.01,
                                         .seed = 3});
  PaddedSender sender(clock, true);
  link.SetSource(std::ref(sender));
  link.Run(Ms{30'000});
  const double before = link.MeanTarget(Ms{20'000}, Ms{30'000});
  EXPECT_GE(before, 0.8 * 8'000'000);  // the padding ceiling: 4 x the encoder
  link.SetCapacity(2'000'000);
  link.Run(Ms{10'000});
  const auto below = link.FirstBelow(Ms{30'000}, 2'000'000);
  ASSERT_TRUE(below.has_value());
  EXPECT_LE(*below - Ms{30'000}, Ms{1000});
  EXPECT_LE(link.MeanTarget(Ms{32'000}, Ms{40'000}), 2'000'000);
}

}  // namespace
}  // namespace qv::rtc::pacing
