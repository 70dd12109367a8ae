// CPU per 1080p frame of the VP8 encoder on a desktop where one small patch
// changes per frame (typing), against x264 through the compression session
// on the same frames in the same run (the reference: report the ratio).
//
// Screens: "flat", one colour with a 48 x 48 square that changes colour (the
// glass-to-glass bench's screen); "detailed", text-like rows in a window
// over a shaded background with a 96 x 32 patch that walks across it.
// The CPU column is process CPU per frame (30 frames a second take 3 % of a
// core per millisecond); the counter is bytes per frame.
//
// Run under two cores (build with -DQV_BENCH=ON):
//   taskset -c 0,1 build/release/bench/bench_vp8
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/clock.h"
#include "platform/compression/compression_session.h"
#include "video/vp8/vp8_native.h"

namespace {

constexpr int kW = 1920, kH = 1080, kFps = 30, kKbps = 2500;

std::vector<std::uint8_t> Screen(bool detailed) {
  std::vector<std::uint8_t> f(static_cast<std::size_t>(4) * kW * kH);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      std::uint8_t* p = &f[(static_cast<std::size_t>(y) * kW + x) * 4];
      if (!detailed) {
        p[0] = p[1] = p[2] = 0x20;
      } else {
        const bool window = x > 200 && x < 1400 && y > 120 && y < 900;
        // Glyph-like strokes on 16-pixel text lines inside the window.
        const bool ink = window && (y % 16) < 11 && ((x * 7 + y * 3) % 11) < 3;
        p[0] = window ? (ink ? 0x20 : 0xf0) : static_cast<std::uint8_t>(0x30 + y / 16);
        p[1] = window ? (ink ? 0x20 : 0xf0) : 0x50;
        p[2] = window ? (ink ? 0x20 : 0xe8) : 0x70;
      }
      p[3] = 0xff;
    }
  }
  return f;
}

// The frame's one change: the flat screen's square takes the next of three
// colours; the detailed screen gets a new patch at the next place.
void Change(std::vector<std::uint8_t>& f, bool detailed, std::int64_t n) {
  static constexpr std::uint8_t kColours[3][3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}};  // BGR
  const int x0 = detailed ? 220 + static_cast<int>((n * 12) % 1100) : 40;
  const int y0 = detailed ? 140 + static_cast<int>(((n * 12) / 1100 * 32) % 700) : 40;
  const int w = detailed ? 96 : 48;
  const int h = detailed ? 32 : 48;
  for (int y = y0; y < y0 + h; ++y) {
    for (int x = x0; x < x0 + w; ++x) {
      std::uint8_t* p = &f[(static_cast<std::size_t>(y) * kW + x) * 4];
      if (detailed) {
        p[0] = p[1] = p[2] = static_cast<std::uint8_t>(((x ^ y) + n) & 0xff);
      } else {
        const std::uint8_t* c = kColours[n % 3];
        p[0] = c[0], p[1] = c[1], p[2] = c[2];
      }
    }
  }
}

void BM_VP8Desktop(benchmark::State& state) {
  const bool detailed = state.range(0) != 0;
  auto* ctx = qv::video::vp8native::Create(kW, kH, kKbps, kFps, 450, 900);
  if (ctx == nullptr) {
    state.SkipWithError("VP8 did not open");
    return;
  }
  auto frame = Screen(detailed);
  std::vector<std::uint8_t> packet;
  bool key = false;
  std::int64_t n = 0, bytes = 0;
  for (auto _ : state) {
    Change(frame, detailed, ++n);
    qv::video::vp8native::EncodeBGRA(ctx, frame, &packet, &key);
    bytes += static_cast<std::int64_t>(packet.size());
  }
  qv::video::vp8native::Destroy(ctx);
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(n);
  state.SetLabel(detailed ? "vp8 detailed" : "vp8 flat");
}

void BM_X264Desktop(benchmark::State& state) {
  using namespace qv::platform;
  const bool detailed = state.range(0) != 0;
  SessionConfig config{SessionCodec::kH264, kW, kH, kKbps * 1000, kFps, kProfileKindHigh, 0, 0};
  auto session = CreateCompressionSession(config, qv::RealClock());
  if (!session) {
    state.SkipWithError("session did not open");
    return;
  }
  auto frame = Screen(detailed);
  std::int64_t n = 0, bytes = 0;
  for (auto _ : state) {
    Change(frame, detailed, ++n);
    SessionOutput out;
    (*session)->EncodeBGRA(frame, &out);
    bytes += static_cast<std::int64_t>(out.data.size());
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(n);
  state.SetLabel(detailed ? "x264 detailed" : "x264 flat");
}

BENCHMARK(BM_VP8Desktop)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->MinTime(3.0);
BENCHMARK(BM_X264Desktop)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->MinTime(3.0);

}  // namespace
