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
#include "rtc/rtp/rtp_packet.h"
#include "webrtc/pacing/test_packets.h"
#include "webrtc/pacing/token_bucket_pacer.h"

namespace qv::webrtc {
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
LoopRun RunLoop(const LinkConfig& link, double share, bool probing, bool pad = true) {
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
    for (; bytes > 0; bytes -= 280) {
      rtc::rtp::RtpPacket p;
      p.header.ssrc = 1;
      p.header.payload_type = 96;
      p.header.sequence_number = seq++;
      p.header.timestamp = ts;
      p.padding_size = 255;
      EXPECT_TRUE(pacer.Enqueue(*rtc::rtp::SerializeRtp(p)).has_value());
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
// 10 s and holds it, where the same loop without them does not. Padding up
// to the estimate keeps the sender from looking app-limited, so on the
// stalling link only a pacer that pads for probes alone lets the estimator
// probe again after its cuts; there the stalls inflate some results (a
// known limit of short clusters against receive jitter), so the mean may
// sit a little over the link.
TEST(ProbeLoopTest, ThePacersClustersTakeTheEstimateToTheLink) {
  const struct {
    const char* name;
    LinkConfig link;
    double share;
    bool pad;     // to the estimate, besides the probes
    double over;  // the highest mean allowed, as a share of the link
  } cases[] = {
      {"5 Mb/s clean, encoder at 60 %", {.capacity_bps = 5'000'000}, 0.6, true, 1.05},
      {"5 Mb/s clean, encoder at 60 %, probe padding only",
       {.capacity_bps = 5'000'000},
       0.6,
       false,
       1.05},
      {"5 Mb/s, 50 ms, 1 % loss, encoder at 60 %",
       {.capacity_bps = 5'000'000, .propagation = 50ms, .loss = 0.01, .seed = 7},
       0.6,
       true,
       1.05},
      {"5 Mb/s, 50 ms, 1 % loss, stalls up to 250 ms every 2 s, probe padding only",
       {.capacity_bps = 5'000'000,
        .propagation = 50ms,
        .loss = 0.01,
        .seed = 8,
        .receive_jitter = 5ms,
        .stall_every = 2s,
        .stall = 250ms},
       0.6,
       false,
       1.15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cap = static_cast<double>(c.link.capacity_bps);
    const LoopRun without = RunLoop(c.link, c.share, false, c.pad);
    const LoopRun with = RunLoop(c.link, c.share, true, c.pad);
    EXPECT_EQ(without.probe_packets, 0);
    EXPECT_FALSE(without.reached && *without.reached <= 10s);
    EXPECT_GT(with.probe_packets, 0);
    ASSERT_TRUE(with.reached.has_value());
    EXPECT_LE(*with.reached, 10s);
    EXPECT_GT(with.mean_10_20, 0.85 * cap);
    EXPECT_LT(with.mean_10_20, c.over * cap);
  }
}

}  // namespace
}  // namespace qv::webrtc
