// The BGRA scaler against libyuv's ARGBScale on the same frames in the same
// run. Each benchmark alternates one scale of ours with one of libyuv's and
// reports our time per frame; the counters say:
//   libyuv_us   libyuv's mean time per frame on the same frames,
//   vs_libyuv   our time / libyuv's time (below 1: we are faster),
//   allocs      allocations per frame after the first call (must be 0),
//   min_ratio   our fastest frame / libyuv's fastest frame: the least
//               disturbed comparison on a busy machine.
// libyuv's filter is its box filter for our box paths and its bilinear filter
// for our general path. Workers: 1 (one band) and 2 (two bands in parallel).
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BENCH=ON
//   ninja -C build/bench bench_bgrascale && build/bench/bench/bench_bgrascale
#include <benchmark/benchmark.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "video/bgrascale/scaler.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

// g++ sees these malloc/free pairs through operator new and delete and takes
// them for mismatched; they are the replacement pair itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using qv::bgrascale::Path;
using qv::bgrascale::Scaler;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> Frame(int width, int height) {
  // A screen-like frame: smooth gradients with text-like noise, so neither
  // side gains from constant data.
  std::vector<std::uint8_t> px(static_cast<std::size_t>(width) * height * 4);
  std::mt19937 rng(42);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * width + x) * 4];
      const bool ink = (rng() & 15) == 0;
      p[0] = ink ? 20 : static_cast<std::uint8_t>(x * 255 / width);
      p[1] = ink ? 20 : static_cast<std::uint8_t>(y * 255 / height);
      p[2] = static_cast<std::uint8_t>((x + y) & 255);
      p[3] = 255;
    }
  }
  return px;
}

void BM_Scale(benchmark::State& state) {
  const int sw = static_cast<int>(state.range(0));
  const int sh = static_cast<int>(state.range(1));
  const int dw = static_cast<int>(state.range(2));
  const int dh = static_cast<int>(state.range(3));
  const int workers = static_cast<int>(state.range(4));

  const auto src = Frame(sw, sh);
  std::vector<std::uint8_t> ours(static_cast<std::size_t>(dw) * dh * 4);
  std::vector<std::uint8_t> theirs(ours.size());
  Scaler scaler;
  scaler.set_workers(workers);
  const Path path = scaler.PathFor(sw, sh, dw, dh);
  const auto filter = path == Path::kGeneral ? libyuv::kFilterBilinear : libyuv::kFilterBox;

  auto scale_ours = [&] { return scaler.Scale(ours, dw * 4, dw, dh, src, sw * 4, sw, sh); };
  auto scale_theirs = [&] {
    libyuv::ARGBScale(src.data(), sw * 4, sw, sh, theirs.data(), dw * 4, dw, dh, filter);
  };
  if (!scale_ours()) {
    state.SkipWithError("scale refused");
    return;
  }
  scale_theirs();

  double ours_s = 0;
  double theirs_s = 0;
  double ours_min = 1e9;
  double theirs_min = 1e9;
  long allocs = 0;
  for (auto _ : state) {
    const long allocs_before = g_allocations.load();
    const auto t0 = Clock::now();
    scale_ours();
    const auto t1 = Clock::now();
    allocs += g_allocations.load() - allocs_before;
    scale_theirs();
    const auto t2 = Clock::now();
    const double ours_iter = std::chrono::duration<double>(t1 - t0).count();
    const double theirs_iter = std::chrono::duration<double>(t2 - t1).count();
    ours_s += ours_iter;
    theirs_s += theirs_iter;
    ours_min = std::min(ours_min, ours_iter);
    theirs_min = std::min(theirs_min, theirs_iter);
    state.SetIterationTime(ours_iter);
    benchmark::DoNotOptimize(ours.data());
    benchmark::DoNotOptimize(theirs.data());
  }
  const double frames = static_cast<double>(state.iterations());
  state.counters["libyuv_us"] = theirs_s / frames * 1e6;
  state.counters["vs_libyuv"] = theirs_s > 0 ? ours_s / theirs_s : 0;
  state.counters["allocs"] = static_cast<double>(allocs) / frames;
  state.counters["min_ratio"] = ours_min / theirs_min;
  state.SetLabel(std::string(qv::bgrascale::PathText(path)) + " vs libyuv " +
                 (filter == libyuv::kFilterBox ? "box" : "bilinear"));
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"sw", "sh", "dw", "dh", "workers"});
  for (int workers : {1, 2}) {
    b->Args({1920, 1080, 960, 540, workers});    // box2
    b->Args({1920, 1080, 640, 360, workers});    // boxN, N = 3
    b->Args({1920, 1080, 1280, 720, workers});   // general
    b->Args({3840, 2160, 1920, 1080, workers});  // box2
  }
}

BENCHMARK(BM_Scale)->Apply(Sizes)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
