// Capture cost of one 1080p monitor under a private Xvfb server: a changed
// frame (XShm grab, alpha fill and cursor composite into the frame buffer),
// an unchanged one (event poll and cursor query only), and an idle host: a
// running capture at 30 fps on a still screen for 5 s, as the CPU time of
// this process (and of the X server) in percent of one core. Goals:
// changed under 4 ms, unchanged under 0.2 ms, idle under 2 %. Needs Xvfb
// (Debian package xvfb).
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/capture/testing/xvfb_rig.h"
#include "platform/capture/x11_capture_backend.h"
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
  // Destroyed at exit, which kills the server rather than leaving it behind.
  static std::unique_ptr<Rig> rig = [] {
    auto r = std::make_unique<Rig>();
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

double CpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// utime + stime of another process, from /proc/<pid>/stat; -1 when unknown.
double OtherProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  double utime = 0;
  double stime = 0;
  // After the command: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A running capture session (its own connection and sample worker, as in
// the agent) on a still screen, read by the owner at the same rate. What it
// costs is what an idle host pays for an open stream.
void BM_IdleHost30fps(benchmark::State& state) {
  Rig& rig = TheRig();
  constexpr int kFps = 30;
  const auto duration = std::chrono::seconds(5);
  qv::platform::X11CaptureBackend backend(rig.server->display_name());
  std::array<char, qv::platform::kErrorBufferSize> error{};
  int width = 0;
  int height = 0;
  auto session = backend.CreateCapture(0, kFps, width, height, error);
  if (session == nullptr) {
    state.SkipWithError(qv::platform::ReadErrorText(error).c_str());
    return;
  }
  std::vector<std::uint8_t> frame(std::size_t{4} * static_cast<std::size_t>(width) *
                                  static_cast<std::size_t>(height));
  double share = 0;
  double owner_share = 0;
  double server_share = 0;
  int new_frames = 0;
  int reads = 0;
  for (auto _ : state) {
    const double cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double owner0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const double server0 = OtherProcessCpuSeconds(rig.server->pid());
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    while (std::chrono::steady_clock::now() - start < duration) {
      qv::platform::FrameReadout out;
      const int rc = session->ReadFrame(frame, false, out, error);
      if (rc == qv::platform::kFrameStopped) {
        state.SkipWithError(qv::platform::ReadErrorText(error).c_str());
        return;
      }
      new_frames += rc == qv::platform::kFrameNew;
      ++reads;
      next += std::chrono::microseconds(1'000'000 / kFps);
      std::this_thread::sleep_until(next);  // the owner's pace, not a wait for a condition
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    share = 100.0 * (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0) / wall;
    owner_share = 100.0 * (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - owner0) / wall;
    server_share = 100.0 * (OtherProcessCpuSeconds(rig.server->pid()) - server0) / wall;
    state.SetIterationTime(wall);
  }
  state.counters["cpu_pct_of_core"] = share;
  state.counters["owner_cpu_pct_of_core"] = owner_share;
  state.counters["xvfb_cpu_pct_of_core"] = server_share;
  state.counters["new_frames"] = new_frames;
  state.counters["reads"] = reads;
  std::printf(
      "idle host at %d fps: capture process %.2f %% of one core (goal < 2 %%; the "
      "reading owner %.2f %% of it), X server %.2f %%, %d new frames in %d reads\n",
      kFps, share, owner_share, server_share, new_frames, reads);
}
BENCHMARK(BM_IdleHost30fps)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
