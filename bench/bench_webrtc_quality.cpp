// Time from a "quality_request" to the first frame encoded at its target,
// at 1080p: a bitrate change made live on the running encoder, and a
// frame-rate change that builds a new encoder (H.264 on x264, HEVC on
// x265). The reference in the same run is one frame encoded with no
// request, so a live re-rate's cost reads as the ratio over it.
//
//   QUORVANE_HEVC_X265=1 taskset -c 0,1 build/release/bench/bench_webrtc_quality
//
// (x265 is off by default on Linux; without the switch the HEVC cases are
// skipped.)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/json.h"
#include "video/factory/factory.h"
#include "webrtc/quality/quality_controller.h"

namespace {

using namespace qv;
using namespace qv::webrtc;

constexpr int kW = 1920;
constexpr int kH = 1080;

std::vector<std::uint8_t> Frame(int seed) {
  std::vector<std::uint8_t> f(static_cast<std::size_t>(kW) * kH * 4);
  std::mt19937 rng(static_cast<unsigned>(seed));
  for (std::size_t i = 0; i < f.size(); i += 4) {
    const auto v = static_cast<std::uint8_t>(((i / 4) % kW + (i / 4) / kW + rng() % 32) & 255);
    f[i] = v;
    f[i + 1] = static_cast<std::uint8_t>(v * 3);
    f[i + 2] = static_cast<std::uint8_t>(v * 7);
    f[i + 3] = 255;
  }
  return f;
}

// The primary stream of one encoder; a recreation swaps it in.
class BenchMedia final : public PrimaryMedia {
 public:
  explicit BenchMedia(bool hevc) : hevc_(hevc) { encoder_ = Make({kW, kH}, 30, 4000000).value(); }
  Result<std::shared_ptr<video::Encoder>> Make(video::FrameSize size, int fps, std::int64_t bps) {
    video::EncoderConfig c;
    c.width = size.width;
    c.height = size.height;
    c.fps = fps;
    c.bitrate = bps;
    const auto& ctors = video::PlatformEncoderConstructors();
    auto e = hevc_ ? ctors.new_hevc(c) : ctors.new_h264_hardware(c);
    if (!e) return std::unexpected(e.error());
    return std::shared_ptr<video::Encoder>(std::move(*e));
  }
  State Current() override {
    std::lock_guard lock(mu_);
    return {false, encoder_, epoch_, &track_, &track_, "software"};
  }
  video::FrameSize EncodeSize(double) override { return {kW, kH}; }
  std::int64_t PathCeiling() override { return 0; }
  Result<std::shared_ptr<video::Encoder>> CreateEncoder(video::FrameSize size, int fps,
                                                        std::int64_t bps) override {
    return Make(size, fps, bps);
  }
  bool Install(std::shared_ptr<video::Encoder> e, std::uint64_t epoch,
               const QualitySettings&) override {
    std::shared_ptr<video::Encoder> old;
    {
      std::lock_guard lock(mu_);
      if (epoch != epoch_) return false;
      old = std::exchange(encoder_, std::move(e));
      ++epoch_;
    }
    old->Close();
    return true;
  }
  Result<void> SetBitrate(const std::shared_ptr<video::Encoder>& e, std::int64_t bps) override {
    return e->SetBitrate(bps);
  }
  void UpdatePacerTarget(std::int64_t) override {}

  // Encodes until the encoder puts out a frame.
  void EncodeOne(const std::vector<std::uint8_t>& frame) {
    auto* bgra = dynamic_cast<video::BGRAEncoder*>(Current().encoder.get());
    for (int i = 0; i < 4; ++i) {
      auto out = bgra->EncodeBGRA(frame, kW, kH);
      if (!out) throw std::runtime_error(out.error().Text());
      if (!out->data.empty()) return;
    }
  }

 private:
  const bool hevc_;
  int track_ = 0;
  std::mutex mu_;
  std::shared_ptr<video::Encoder> encoder_;
  std::uint64_t epoch_ = 1;
};

bool Available(benchmark::State& state) {
  if (state.range(0) != 1) return true;
  video::EncoderConfig c;
  c.width = kW;
  c.height = kH;
  c.bitrate = 1000000;
  c.fps = 30;
  if (video::PlatformEncoderConstructors().new_hevc(c)) return true;
  state.SkipWithError("HEVC unavailable (QUORVANE_HEVC_X265=1 turns x265 on)");
  return false;
}

struct Rig {
  explicit Rig(bool hevc)
      : media(hevc),
        adapter(SessionStartQualityConfig()),
        arbiter([](std::string_view) {}),
        controller({nullptr,
                    &media,
                    nullptr,
                    &adapter,
                    &arbiter,
                    nullptr,
                    nullptr,
                    {4000000, 30, 1.0},
                    {}}) {}
  void Request(const std::string& members) {
    HandleQualityRequest(
        arbiter, controller,
        json::Value::parse(R"({"request_id":"r)" + std::to_string(++id) +
                           R"(","connection_epoch":"E","mode":"manual",)" + members + "}"));
  }
  BenchMedia media;
  QualityAdapter adapter;
  QualityArbiter arbiter;
  QualityController controller;
  int id = 0;
};

const std::vector<std::vector<std::uint8_t>>& Frames() {
  static const auto frames = [] {
    std::vector<std::vector<std::uint8_t>> f;
    for (int i = 0; i < 4; ++i) f.push_back(Frame(i));
    return f;
  }();
  return frames;
}

void BM_EncodeOnly(benchmark::State& state) {
  if (!Available(state)) return;
  Rig rig(state.range(0) == 1);
  std::size_t n = 0;
  for (auto _ : state) rig.media.EncodeOne(Frames()[n++ % 4]);
  state.SetLabel(state.range(0) == 1 ? "HEVC reference" : "H264 reference");
}

void BM_LiveReRate(benchmark::State& state) {
  if (!Available(state)) return;
  Rig rig(state.range(0) == 1);
  rig.media.EncodeOne(Frames()[0]);
  std::size_t n = 0;
  for (auto _ : state) {
    rig.Request(n % 2 == 0 ? R"("bitrate":2000)" : R"("bitrate":4000)");
    rig.media.EncodeOne(Frames()[n++ % 4]);
  }
  state.SetLabel(state.range(0) == 1 ? "HEVC request+frame" : "H264 request+frame");
}

void BM_Recreate(benchmark::State& state) {
  if (!Available(state)) return;
  Rig rig(state.range(0) == 1);
  rig.media.EncodeOne(Frames()[0]);
  std::size_t n = 0;
  for (auto _ : state) {
    rig.Request(n % 2 == 0 ? R"("fps":20)" : R"("fps":30)");
    rig.media.EncodeOne(Frames()[n++ % 4]);
  }
  state.SetLabel(state.range(0) == 1 ? "HEVC request+new encoder+frame"
                                     : "H264 request+new encoder+frame");
}

BENCHMARK(BM_EncodeOnly)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30)
    ->UseRealTime();
BENCHMARK(BM_LiveReRate)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30)
    ->UseRealTime();
BENCHMARK(BM_Recreate)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseRealTime();

}  // namespace
