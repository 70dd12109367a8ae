// The whole probing loop in simulation, on the fake clock: the estimator
// asks the token-bucket pacer for clusters, the pacer sends them (media,
// then padding) into a simulated bottleneck, the receiver's transport-wide
// feedback comes back to the estimator, which reads the clusters' rates.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "core/fake_clock.h"
#include "rtc/cc/link_simulator_for_test.h"
#include "rtc/cc/send_side_estimator.h"
#include "rtc/pacing/test_packets.h"
#include "rtc/pacing/token_bucket_pacer.h"

namespace qv::rtc::pacing {
namespace {

using namespace std::chrono_literals;
using rtc::cc::testing::LinkConfig;
using rtc::cc::testing::LinkSimulation;

// What the estimator drives when the pacer is not to probe: the rate alone.
class RateOnly final : public rtc::cc::Pacer {
 public:
  explicit RateOnly(TokenBucketPacer& pacer) : pacer_(pacer) {}
  void SetPacingRate(std::int64_t bps) override { pacer_.SetPacingRate(bps); }

 private:
  TokenBucketPacer& pacer_;
};

struct LoopRun {
  std::optional<std::chrono::milliseconds> reached;  // 85 % of the link
  double mean_10_20 = 0;                             // mean target, 10-20 s
  std::int64_t probe_packets = 0;
};

// An encoder sending `share` of the target as 30 fps frames of 1200-byte
// packets, padding from the pacer's source, the pacer stepped as its loop
// would (ticks every 5 ms, probe steps between them, at 1 ms grain).
LoopRun RunLoop(const LinkConfig& link, double share, bool probing, bool pad) {
  FakeClock clock;
  std::optional<LinkSimulation> sim;
  auto encoder = std::make_shared<std::atomic<std::int64_t>>(0);
  TokenBucketPacer pacer({.clock = &clock,
                          .initial_bps = 1'000'000,
                          .encoder_target = encoder,
                          .manual_target = nullptr,
                          .rtx_priority = true,
                          .pad_to_estimate = pad,
                          .log = [](std::string_view) {}},
                         [&sim](std::vector<std::uint8_t> p, int cluster) {
                           sim->SendPaced(static_cast<std::int64_t>(p.size()), cluster);
                         });
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  pacer.SetPaddingSource([&](std::int64_t bytes) {
    for (; bytes > 0; bytes -= 267) {
      EXPECT_TRUE(pacer.Enqueue(test::PaddingRtpBytes(1, seq++, ts)).has_value());
    }
  });
  RateOnly rate_only(pacer);
  rtc::cc::Pacer& driven = probing ? static_cast<rtc::cc::Pacer&>(pacer) : rate_only;
  auto est = rtc::cc::SendSideEstimator::Create(
      clock, driven, {.start_bps = 1'000'000, .min_bps = 300'000, .max_bps = 20'000'000});
  EXPECT_TRUE(est.has_value());
  if (!est) return {};
  sim.emplace(clock, **est, link);
  auto next_tick = clock.Monotonic();
  auto next_frame = clock.Monotonic();
  double carry = 0;
  sim->SetPacedStep([&](Clock::MonoTime now) {
    const std::int64_t target = (*est)->TargetBitrate();
    encoder->store(target);
    if (now >= next_frame) {
      next_frame = now + 33ms;
      carry += share * static_cast<double>(target) / 8 / 30;
      bool any = false;
      for (; carry >= 1200; carry -= 1200) {
        EXPECT_TRUE(pacer.Enqueue(test::RtpBytes(1, seq++, ts, 1200)).has_value());
        any = true;
      }
      if (any) ++ts;
    }
    if (now >= next_tick) {
      pacer.Tick(now);
      next_tick += TokenBucket::kTick;
    } else if (auto probe = pacer.NextProbeStep(); probe && *probe <= now) {
      pacer.Poll(now);
    }
  });
  sim->Run(20s);
  LoopRun out;
  for (const auto& [t, v] : sim->Trace()) {
    if (static_cast<double>(v) >= 0.85 * static_cast<double>(link.capacity_bps)) {
      out.reached = t;
      break;
    }
  }
  out.mean_10_20 = sim->MeanTarget(10s, 20s);
  out.probe_packets = pacer.ProbePacketsSent();
  return out;
}

// With the pacer's clusters the estimate reaches 85 % of the link within
// 10 s and holds it, where the same loop without them does not.
TEST(ProbeLoopTest, ThePacersClustersTakeTheEstimateToTheLink) {
  const struct {
    const char* name;
    LinkConfig link;
    bool pad;  // to the estimate, besides the probes
  } cases[] = {
      {"5 Mb/s clean", {.capacity_bps = 5'000'000}, true},
      {"5 Mb/s clean, probe padding only", {.capacity_bps = 5'000'000}, false},
      {"5 Mb/s, 50 ms, 1 % loss",
       {.capacity_bps = 5'000'000, .propagation = 50ms, .loss = 0.01, .seed = 7},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cap = static_cast<double>(c.link.capacity_bps);
    const LoopRun without = RunLoop(c.link, 0.6, false, c.pad);
    const LoopRun with = RunLoop(c.link, 0.6, true, c.pad);
    EXPECT_EQ(without.probe_packets, 0);
    EXPECT_FALSE(without.reached && *without.reached <= 10s);
    EXPECT_GT(with.probe_packets, 0);
    ASSERT_TRUE(with.reached.has_value());
    EXPECT_LE(*with.reached, 10s);
    EXPECT_GT(with.mean_10_20, 0.85 * cap);
    EXPECT_LT(with.mean_10_20, 1.05 * cap);
  }
}

// A receiver that stalls (up to 250 ms every 2 s) makes the outcome of one
// run depend on where the stalls fall, so this compares means over several
// links. Clusters lift the estimate well above what the same loop reaches
// without them. Padding up to the estimate keeps the sender from looking
// app-limited, so the estimator's periodic and after-cut probes mostly do
// not fire: padding for probes alone gets closer to the link here (some
// results inflated by the stalls put single runs a little over it).
TEST(ProbeLoopTest, AgainstAStallingReceiverPaddingHoldsTheProbesBack) {
  constexpr int kLinks = 8;
  double with_padding = 0, probe_padding = 0, no_probes = 0;
  for (int seed = 8; seed < 8 + kLinks; ++seed) {
    const LinkConfig link{.capacity_bps = 5'000'000,
                          .propagation = 50ms,
                          .loss = 0.01,
                          .seed = static_cast<std::uint64_t>(seed),
                          .receive_jitter = 5ms,
                          .stall_every = 2s,
                          .stall = 250ms};
    with_padding += RunLoop(link, 0.6, true, true).mean_10_20 / 5e6 / kLinks;
    probe_padding += RunLoop(link, 0.6, true, false).mean_10_20 / 5e6 / kLinks;
    no_probes += RunLoop(link, 0.6, false, false).mean_10_20 / 5e6 / kLinks;
  }
  EXPECT_GT(probe_padding, 0.8);
  EXPECT_LT(probe_padding, 1.0);
  EXPECT_GT(probe_padding, 2 * no_probes);
  EXPECT_LT(with_padding, probe_padding - 0.15);
}

}  // namespace
}  // namespace qv::rtc::pacing
