// Cost of one transport-wide feedback of 100 packets through the send-side
// estimator: history lookup, grouping, trendline, acknowledged bitrate and
// both rate controllers.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/fake_clock.h"
#include "rtc/cc/send_side_estimator.h"

namespace {

using qv::rtc::cc::PacketFeedback;

class NullPacer : public qv::rtc::cc::Pacer {
 public:
  void SetPacingRate(std::int64_t) override {}
};

void BM_TransportFeedback100(benchmark::State& state) {
  qv::FakeClock clock;
  NullPacer pacer;
  auto estimator = qv::rtc::cc::SendSideEstimator::Create(clock, pacer, {});
  if (!estimator) {
    state.SkipWithError("estimator");
    return;
  }
  auto& est = **estimator;
  std::uint16_t seq = 0;
  std::int64_t arrival_us = 0;
  std::vector<PacketFeedback> feedback(100);
  for (auto _ : state) {
    state.PauseTiming();
    // 100 packets over 50 ms (about 19 Mb/s of 1200-byte packets), one in
    // fifty lost.
    for (int i = 0; i < 100; ++i) {
      clock.Advance(std::chrono::microseconds(500));
      est.OnPacketSent({static_cast<std::uint16_t>(seq + i), 1200, clock.Monotonic()});
      arrival_us += 500;
      feedback[i] = {static_cast<std::uint16_t>(seq + i), i % 50 != 7,
                     std::chrono::microseconds(arrival_us)};
    }
    seq = static_cast<std::uint16_t>(seq + 100);
    state.ResumeTiming();
    est.OnTransportFeedback(feedback);
    benchmark::DoNotOptimize(est.TargetBitrate());
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_TransportFeedback100);

}  // namespace
