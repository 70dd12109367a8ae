// The session wrapper's cost over raw x264 per 1080p frame: the same x264
// settings fed pre-converted I420 (the reference) against the session's
// BGRA path (libyuv conversion, cadence, Annex B rewrite, output copy).
// Run: build with -DQV_BENCH=ON -DCMAKE_BUILD_TYPE=Release, then
//   build/bench/bench_compression
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>

#include <cstdint>
#include <vector>

#include "core/clock.h"
#include "platform/compression/compression_session.h"
#include "platform/compression/linux_engines.h"

namespace {

constexpr int kW = 1920, kH = 1080, kFps = 30;

std::vector<std::uint8_t> Bgra(int n) {
  std::vector<std::uint8_t> f(static_cast<std::size_t>(4) * kW * kH);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      std::uint8_t* p = &f[(static_cast<std::size_t>(y) * kW + x) * 4];
      p[0] = static_cast<std::uint8_t>(x + n);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(x ^ y);
      p[3] = 0xff;
    }
  }
  return f;
}

void BM_RawX264I420(benchmark::State& state) {
  using namespace qv::platform;
  EngineParams params{SessionCodec::kH264, kW, kH, 6'000'000, kFps, 450, {}};
  auto engine = OpenX264(params);
  if (!engine) {
    state.SkipWithError("x264 did not open");
    return;
  }
  auto bgra = Bgra(0);
  std::vector<std::uint8_t> i420(static_cast<std::size_t>(kW) * kH * 3 / 2);
  std::uint8_t* y = i420.data();
  std::uint8_t* u = y + kW * kH;
  std::uint8_t* v = u + kW * kH / 4;
  libyuv::ARGBToI420(bgra.data(), 4 * kW, y, kW, u, kW / 2, v, kW / 2, kW, kH);
  I420View view{y, u, v, kW, kW / 2, kW, kH};
  std::int64_t pts = 0;
  for (auto _ : state) {
    EngineOutput out;
    ++pts;
    (*engine)->Encode(view, pts, pts == 1, &out);
    benchmark::DoNotOptimize(out.sample);
  }
}
BENCHMARK(BM_RawX264I420)->Unit(benchmark::kMillisecond);

void BM_SessionBGRA(benchmark::State& state) {
  using namespace qv::platform;
  SessionConfig config{SessionCodec::kH264, kW, kH, 6'000'000, kFps, kProfileKindHigh, 0, 450};
  auto session = CreateCompressionSession(config, qv::RealClock());
  if (!session) {
    state.SkipWithError("session did not open");
    return;
  }
  auto bgra = Bgra(0);
  std::vector<std::uint8_t> copy;
  for (auto _ : state) {
    SessionOutput out;
    (*session)->EncodeBGRA(bgra, &out);
    copy.assign(out.data.begin(), out.data.end());  // the caller's one copy
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_SessionBGRA)->Unit(benchmark::kMillisecond);

}  // namespace
