// Local input path under a private Xvfb server: from the controller call
// to the event's arrival at an X client of our own (a focused window that
// reads MotionNotify), p50/p95 over 1000 absolute moves (goal p95 under
// 5 ms), and moves per second sustained with the number lost. The viewer's
// network leg is not part of this path. Needs Xvfb (Debian package xvfb).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/clock.h"
#include "platform/capture/testing/xvfb_rig.h"
#include "platform/capture/x11_display_list.h"
#include "platform/input/testing/x_event_recorder.h"
#include "platform/input/x11_event_poster.h"
#include "services/input/posting_controller.h"

namespace {

using Clock = std::chrono::steady_clock;
using qv::xtest::ArrivedEvent;

struct Rig {
  std::unique_ptr<qv::xvfb::XvfbServer> server;
  std::unique_ptr<qv::xtest::XEventRecorder> recorder;
  std::unique_ptr<qv::platform::EventPoster> poster;
  std::unique_ptr<qv::platform::X11DisplayList> displays;
  std::unique_ptr<qv::input::NativeInput> native;
  std::unique_ptr<qv::input::Controller> controller;

  std::mutex mu;
  std::condition_variable cv;
  int last_x = -1, last_y = -1;  // under mu
  Clock::time_point last_at;     // under mu
  std::uint64_t motions = 0;     // under mu
};

Rig* TheRig(benchmark::State& state) {
  static std::unique_ptr<Rig> rig = []() -> std::unique_ptr<Rig> {
    auto r = std::make_unique<Rig>();
    auto server = qv::xvfb::XvfbServer::Start(1920, 1080);
    if (!server) return nullptr;
    r->server = std::move(*server);
    auto rec = qv::xtest::XEventRecorder::Start(r->server->display_name());
    auto poster = qv::platform::OpenX11EventPoster({.display_name = r->server->display_name()});
    if (!rec || !poster) return nullptr;
    r->recorder = std::move(*rec);
    r->poster = std::move(*poster);
    r->displays = std::make_unique<qv::platform::X11DisplayList>(r->server->display_name());
    r->native = std::make_unique<qv::input::NativeInput>(*r->poster, *r->displays, qv::RealClock());
    auto controller = qv::input::NewController(*r->native);
    if (!controller) return nullptr;
    r->controller = std::move(*controller);
    Rig* raw = r.get();
    r->recorder->SetListener([raw](const ArrivedEvent& e) {
      if (e.kind != ArrivedEvent::Kind::kMotion) return;
      {
        std::lock_guard lock(raw->mu);
        raw->last_x = e.x;
        raw->last_y = e.y;
        raw->last_at = e.received;
        ++raw->motions;
      }
      raw->cv.notify_all();
    });
    return r;
  }();
  if (!rig) state.SkipWithError("cannot start Xvfb, the recorder or the XTest poster");
  return rig.get();
}

void BM_MoveLatency(benchmark::State& state) {
  Rig* rig = TheRig(state);
  if (!rig) return;
  std::vector<double> latencies_us;
  int lost = 0;
  for (auto _ : state) {
    latencies_us.clear();
    for (int i = 0; i < 1000; ++i) {
      const int x = 100 + i % 800;
      const int y = 100 + (i / 800) * 10 + i % 2;
      const auto t0 = Clock::now();
      (void)rig->controller->MoveTo(x, y);
      std::unique_lock lock(rig->mu);
      if (!rig->cv.wait_for(lock, std::chrono::seconds(1),
                            [&] { return rig->last_x == x && rig->last_y == y; })) {
        ++lost;
        continue;
      }
      latencies_us.push_back(std::chrono::duration<double, std::micro>(rig->last_at - t0).count());
    }
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  auto pct = [&](double p) {
    if (latencies_us.empty()) return 0.0;
    return latencies_us[std::min(latencies_us.size() - 1,
                                 static_cast<std::size_t>(p * latencies_us.size()))];
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p95_us"] = pct(0.95);
  state.counters["max_us"] = latencies_us.empty() ? 0 : latencies_us.back();
  state.counters["lost"] = lost;
}
BENCHMARK(BM_MoveLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SustainedMoves(benchmark::State& state) {
  Rig* rig = TheRig(state);
  if (!rig) return;
  constexpr int kMoves = 20000;
  std::uint64_t arrived = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::uint64_t before;
    {
      std::lock_guard lock(rig->mu);
      before = rig->motions;
    }
    const auto t0 = Clock::now();
    for (int i = 0; i < kMoves; ++i) {
      // Alternate between two rows so that every move changes the position.
      (void)rig->controller->MoveTo(200 + i % 1000, 300 + i % 2);
    }
    (void)rig->controller->MoveTo(5, 5);  // the marker of the end
    std::unique_lock lock(rig->mu);
    rig->cv.wait_for(lock, std::chrono::seconds(30),
                     [&] { return rig->last_x == 5 && rig->last_y == 5; });
    seconds = std::chrono::duration<double>(rig->last_at - t0).count();
    arrived = rig->motions - before;
  }
  state.counters["moves_per_s"] = seconds > 0 ? (kMoves + 1) / seconds : 0;
  state.counters["lost"] = static_cast<double>(kMoves + 1) - static_cast<double>(arrived);
}
BENCHMARK(BM_SustainedMoves)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
