// Capture cost of one 1080p monitor under a private Xvfb server: a changed
// frame (XShm grab, alpha fill and cursor composite into the frame buffer)
// and an unchanged one (event poll and cursor query only). Goals: changed
// under 4 ms, unchanged under 0.2 ms. Needs Xvfb (Debian package xvfb).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/capture/testing/xvfb_rig.h"
#include "platform/capture/x11_connection.h"
#include "platform/capture/x11_grabber.h"

namespace {

using qv::platform::X11Grabber;

struct Rig {
  std::unique_ptr<qv::xvfb::XvfbServer> server;
  std::unique_ptr<qv::platform::XConnection> connection;
  std::unique_ptr<X11Grabber> grabber;
  std::vector<std::uint8_t> frame;
};

Rig& TheRig() {
  static Rig* rig = [] {
    auto* r = new Rig();
    auto server = qv::xvfb::XvfbServer::Start(1920, 1080);
    if (!server) {
      std::fprintf(stderr, "%s\n", server.error().Text().c_str());
      std::exit(1);
    }
    r->server = std::move(*server);
    (void)r->server->FillRect(0, 0, 1920, 1080, 0x2060A0);
    (void)r->server->WarpPointer(960, 540);
    auto connection = qv::platform::XConnection::Open(r->server->display_name());
    auto grabber = X11Grabber::Create(**connection, 0);
    if (!grabber) {
      std::fprintf(stderr, "%s\n", grabber.error().Text().c_str());
      std::exit(1);
    }
    r->connection = std::move(*connection);
    r->grabber = std::move(*grabber);
    r->frame.resize(std::size_t{4} * 1920 * 1080);
    (void)r->grabber->Step();
    return r;
  }();
  return *rig;
}

void BM_ChangedFrame1080p(benchmark::State& state) {
  Rig& rig = TheRig();
  std::uint32_t colour = 0;
  int changed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A small change the damage tracking must notice.
    (void)rig.server->FillRect(100, 100, 64, 64, ++colour & 0xFFFFFF);
    state.ResumeTiming();
    auto step = rig.grabber->Step();
    // The damage event may still be in flight; the grab counts once it lands.
    while (step && *step == X11Grabber::Change::kNone) step = rig.grabber->Step();
    if (!step) {
      state.SkipWithError(step.error().Text().c_str());
      break;
    }
    rig.grabber->ComposeInto(rig.frame);
    benchmark::DoNotOptimize(rig.frame.data());
    ++changed;
  }
  state.counters["changed"] = changed;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1920 * 1080 * 4);
}
BENCHMARK(BM_ChangedFrame1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnchangedFrame1080p(benchmark::State& state) {
  Rig& rig = TheRig();
  // Drain any pending change first.
  for (int i = 0; i < 3; ++i) (void)rig.grabber->Step();
  int repeated = 0;
  for (auto _ : state) {
    auto step = rig.grabber->Step();
    if (!step) {
      state.SkipWithError(step.error().Text().c_str());
      break;
    }
    repeated += *step == X11Grabber::Change::kNone;
  }
  state.counters["repeated_share"] =
      state.iterations() > 0 ? static_cast<double>(repeated) / state.iterations() : 0;
}
BENCHMARK(BM_UnchangedFrame1080p)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
