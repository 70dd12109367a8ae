// What the first frame of a monitor selection costs the host: a forced
// keyframe of the VP8 encoder the factory builds, against a delta frame of
// the same change (an ordinary change on the primary), on a still desktop
// (one flat colour with a 200x200 square whose colour changes each frame),
// through EncodeBGRA as the capture path feeds it. The figure is the ratio
// of the "Keyframe" row to the "Delta" row of the same size in the same run;
// "bytes" is the encoded size per frame.
//
//   build/release/bench/bench_factory_keyframe
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "video/contracts/encoder.h"
#include "video/factory/factory.h"
#include "video/factory/rates.h"

namespace {

constexpr int kFps = 30;

struct Still {
  int w, h;
  std::vector<std::uint8_t> bgra;

  Still(int width, int height) : w(width), h(height), bgra(std::size_t(width) * height * 4) {
    Fill(0, 0, w, h, 0x00ff00);
  }
  void Fill(int x0, int y0, int fw, int fh, std::uint32_t rgb) {
    for (int y = y0; y < y0 + fh; ++y) {
      for (int x = x0; x < x0 + fw; ++x) {
        std::uint8_t* p = &bgra[(std::size_t(y) * w + x) * 4];
        p[0] = rgb & 0xff;
        p[1] = (rgb >> 8) & 0xff;
        p[2] = (rgb >> 16) & 0xff;
        p[3] = 0xff;
      }
    }
  }
  // The square at the centre in the colour of step i.
  void Change(std::int64_t i) {
    Fill(w / 2 - 100, h / 2 - 100, 200, 200, i % 2 == 0 ? 0xff00ff : 0x00ffff);
  }
};

void EncodeChanges(benchmark::State& state, bool keyframe) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  auto built = qv::video::PlatformEncoderConstructors().new_vp8(
      w, h, qv::video::VP8RateKbps(0, w, h, kFps), kFps);
  if (!built) {
    state.SkipWithError("no VP8 encoder");
    return;
  }
  std::shared_ptr<qv::video::Encoder> encoder = std::move(*built);
  auto* bgra = dynamic_cast<qv::video::BGRAEncoder*>(encoder.get());
  if (bgra == nullptr) {
    state.SkipWithError("the VP8 encoder takes no BGRA");
    return;
  }
  Still screen(w, h);
  // The first keyframe and the encoder's settling, outside the timing.
  for (int i = 0; i < 10; ++i) static_cast<void>(bgra->EncodeBGRA(screen.bgra, w, h));
  std::int64_t i = 0, bytes = 0, keyframes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    screen.Change(i++);
    if (keyframe) encoder->ForceKeyframe();
    state.ResumeTiming();
    auto out = bgra->EncodeBGRA(screen.bgra, w, h);
    if (!out) {
      state.SkipWithError("encode failed");
      break;
    }
    bytes += static_cast<std::int64_t>(out->data.size());
    keyframes += out->keyframe ? 1 : 0;
  }
  encoder->Close();
  state.counters["bytes"] = benchmark::Counter(double(bytes), benchmark::Counter::kAvgIterations);
  state.counters["keyframes"] =
      benchmark::Counter(double(keyframes), benchmark::Counter::kAvgIterations);
}

void BM_Delta(benchmark::State& state) { EncodeChanges(state, false); }
void BM_Keyframe(benchmark::State& state) { EncodeChanges(state, true); }

BENCHMARK(BM_Delta)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Keyframe)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

}  // namespace
