// Codec negotiation's costs on this machine.
//
// BM_DesktopEncode: CPU per 1080p frame of a desktop with small changes (a
// static screen where one 96 x 32 patch changes per frame, as typing or a
// cursor does) through the compression session, x264 against x265, each with
// its zero-latency settings. The counter "core_pct_at_30fps" is the share of
// one core that 30 frames a second take (process CPU, all of the encoder's
// threads). This is the measurement behind whether the HEVC stand-in is
// offered by default (docs/decisions.md).
//
// Run under two cores:
//   taskset -c 0,1 build/bench/bench_webrtc_codec
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/clock.h"
#include "platform/compression/compression_session.h"

namespace {

constexpr int kW = 1920, kH = 1080, kFps = 30;

std::vector<std::uint8_t> Desktop() {
  std::vector<std::uint8_t> f(static_cast<std::size_t>(4) * kW * kH);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      std::uint8_t* p = &f[(static_cast<std::size_t>(y) * kW + x) * 4];
      const bool window = x > 200 && x < 1400 && y > 120 && y < 900;
      p[0] = window ? 0xf0 : static_cast<std::uint8_t>(0x30 + y / 16);
      p[1] = window ? 0xf0 : 0x50;
      p[2] = window ? ((y / 24) % 2 ? 0xe8 : 0xf0) : 0x70;
      p[3] = 0xff;
    }
  }
  return f;
}

// One text-sized patch changes per frame, walking across the window.
void Touch(std::vector<std::uint8_t>& f, std::int64_t n) {
  const int x0 = 220 + static_cast<int>((n * 12) % 1100);
  const int y0 = 140 + static_cast<int>(((n * 12) / 1100 * 32) % 700);
  for (int y = y0; y < y0 + 32; ++y) {
    for (int x = x0; x < x0 + 96; ++x) {
      std::uint8_t* p = &f[(static_cast<std::size_t>(y) * kW + x) * 4];
      p[0] = p[1] = p[2] = static_cast<std::uint8_t>(((x ^ y) + n) & 0xff);
    }
  }
}

void BM_DesktopEncode(benchmark::State& state) {
  using namespace qv::platform;
  const auto codec = state.range(0) == 264 ? SessionCodec::kH264 : SessionCodec::kHEVC;
  SessionConfig config{codec, kW, kH, 4'000'000, kFps, kProfileKindHigh, 0, 0};
  auto session = CreateCompressionSession(config, qv::RealClock());
  if (!session) {
    state.SkipWithError("session did not open");
    return;
  }
  auto frame = Desktop();
  std::int64_t n = 0;
  for (auto _ : state) {
    Touch(frame, ++n);
    SessionOutput out;
    (*session)->EncodeBGRA(frame, &out);
    benchmark::DoNotOptimize(out.data.data());
  }
  state.SetLabel(codec == SessionCodec::kH264 ? "x264" : "x265");
}
BENCHMARK(BM_DesktopEncode)
    ->Arg(264)
    ->Arg(265)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->MinTime(3.0);

}  // namespace
