// What the video pipeline's counting costs per frame: the capture counters,
// the encoder counters and the media write observation (begin, commit, end)
// that a frame passes through on its way to the wire.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BENCH=ON
//   ninja -C build/bench bench_telemetry && build/bench/bench/bench_telemetry
//
// Two layouts, each with 1 and 4 threads:
//   Own     every thread counts into its own capture, encoder and monitor
//           records (one monitor per thread, as the producers run);
//   Shared  all threads count into one set of records (the worst case: every
//           counter's cache line moves between cores on every frame).
// Each row reports ns_per_frame, the processor time one frame costs the
// thread that counts it (averaged over the threads; unlike wall time it does
// not grow when the machine is busy with other work), and, for the whole
// frame, vs_mutex: that time over the time of the same updates made under
// one mutex, measured in the same run with the same layout and threads.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "video/telemetry/media_observation.h"
#include "video/telemetry/pipeline_telemetry.h"

namespace {

using qv::video::CaptureTelemetry;
using qv::video::EncoderTelemetry;
using qv::video::MonitorMediaObservation;
using qv::video::SessionMediaObservation;
using qv::video::TelemetryRegistry;

constexpr std::int64_t kFrameBytes = 1920 * 1080 * 4;
constexpr std::int64_t kPacketBytes = 60000;

enum Layout { kOwn = 0, kShared = 1 };

// glibc drops the lock prefix from mutex operations while a process has only
// one thread, which would flatter the single-threaded mutex reference; the
// product is never single-threaded, so neither is this program.
const bool kMultiThreaded = [] {
  std::thread([] {}).join();
  return true;
}();

struct Records {
  std::shared_ptr<CaptureTelemetry> capture;
  std::shared_ptr<EncoderTelemetry> encoder;
  std::shared_ptr<MonitorMediaObservation> monitor;
};

Records MakeRecords(SessionMediaObservation& session, int monitor) {
  auto& registry = TelemetryRegistry::Process();
  return {registry.RegisterCapture("screencapturekit", 1920, 1080, 60),
          registry.RegisterEncoder("H264", "hardware", 1920, 1080, 60), session.Monitor(monitor)};
}

SessionMediaObservation& Session() {
  static auto* const session = new SessionMediaObservation();
  return *session;
}

// The shared layout's records, made by the first thread of a run.
Records& SharedRecords() {
  static auto* const records = new Records(MakeRecords(Session(), 1000));
  return *records;
}

// The reference's latest ns per frame by (layout, threads), one entry per
// thread of its last run (Google Benchmark reruns a benchmark while it
// calibrates the iteration count; the final run writes last).
constexpr int kMaxThreads = 64;
struct ThreadTimes {
  std::atomic<double> ns[kMaxThreads] = {};
};
ThreadTimes& Reference(int layout, int threads) {
  static auto* const table = new std::map<std::pair<int, int>, ThreadTimes>();
  static std::mutex mu;
  std::lock_guard lock(mu);
  return (*table)[{layout, threads}];
}
double MeanOf(const ThreadTimes& t, int threads) {
  double sum = 0;
  for (int i = 0; i < threads; ++i) sum += t.ns[i].load();
  return sum / threads;
}

double ThreadCPUNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// One frame: captured, encoded, written.
inline void CountFrame(const Records& r, std::uint64_t order, std::uint64_t producer) {
  r.capture->IncCall();
  r.capture->IncNew();
  r.capture->AddCopy(kFrameBytes);
  r.encoder->IncCall();
  r.encoder->IncBGRAInput();
  r.encoder->IncEncodeAttempt();
  r.encoder->IncEncodeSuccess();
  r.encoder->AddOutput(kPacketBytes, (order & 1023) == 0);
  r.monitor->BeginAdmittedPair();
  r.monitor->Commit("video", order, order, producer);
  r.monitor->EndAdmittedPair();
}

// The same updates as plain fields under one mutex.
struct LockedFrameCounters {
  std::mutex mu;
  std::uint64_t counters[12] = {};
  std::int64_t in_flight = 0;
  std::int64_t peak = 0;
  std::uint64_t ledger_order = 0;
  std::uint64_t ledger_seq = 0;
};

inline void CountFrameLocked(LockedFrameCounters& c, std::uint64_t order) {
  {
    std::lock_guard lock(c.mu);
    c.counters[0]++;
    c.counters[1]++;
    c.counters[2]++;
    c.counters[3] += kFrameBytes;
  }
  {
    std::lock_guard lock(c.mu);
    for (int i = 4; i < 9; ++i) c.counters[i]++;
    c.counters[9] += kPacketBytes;
    if ((order & 1023) == 0) c.counters[10]++;
  }
  {
    std::lock_guard lock(c.mu);
    if (++c.in_flight > c.peak) c.peak = c.in_flight;
  }
  {
    std::lock_guard lock(c.mu);
    c.counters[11]++;
    if (order > c.ledger_order || (order == c.ledger_order && order > c.ledger_seq)) {
      c.ledger_order = order;
      c.ledger_seq = order;
    }
  }
  {
    std::lock_guard lock(c.mu);
    --c.in_flight;
  }
}

// The calling thread's processor time per iteration: what one frame costs
// the thread that counts it, contention stalls included, preemption by the
// rest of the machine not.
template <class Body>
double TimeLoop(benchmark::State& state, Body body) {
  std::uint64_t i = 0;
  const double start = ThreadCPUNanos();
  for (auto _ : state) body(++i);
  const double elapsed = ThreadCPUNanos() - start;
  state.SetItemsProcessed(state.iterations());
  return elapsed / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}

void BM_MutexReference(benchmark::State& state) {
  const int layout = static_cast<int>(state.range(0));
  static auto* const shared = new LockedFrameCounters();
  auto own = std::make_unique<LockedFrameCounters>();
  LockedFrameCounters& c = layout == kShared ? *shared : *own;
  const double ns = TimeLoop(state, [&](std::uint64_t i) { CountFrameLocked(c, i); });
  Reference(layout, state.threads()).ns[state.thread_index()].store(ns);
  state.counters["ns_per_frame"] = benchmark::Counter(ns, benchmark::Counter::kAvgThreads);
}

void BM_FrameCommit(benchmark::State& state) {
  const int layout = static_cast<int>(state.range(0));
  const int tid = state.thread_index();
  Records own;
  if (layout == kOwn) own = MakeRecords(Session(), tid);
  const Records& r = layout == kShared ? SharedRecords() : own;
  const std::uint64_t producer = static_cast<std::uint64_t>(tid);
  // In the shared layout the threads' orders interleave, as producers of one
  // monitor racing each other would.
  const std::uint64_t stride = layout == kShared ? static_cast<std::uint64_t>(state.threads()) : 1;
  const double ns =
      TimeLoop(state, [&](std::uint64_t i) { CountFrame(r, i * stride + producer, producer); });
  state.counters["ns_per_frame"] = benchmark::Counter(ns, benchmark::Counter::kAvgThreads);
  const double ref = MeanOf(Reference(layout, state.threads()), state.threads());
  if (ref > 0) {
    state.counters["vs_mutex"] = benchmark::Counter(ns / ref, benchmark::Counter::kAvgThreads);
  }
  if (layout == kOwn) {
    qv::video::Release(own.capture);
    qv::video::Release(own.encoder);
  }
}

// The media observation alone: begin, commit, end of one admitted write.
void BM_MediaCommit(benchmark::State& state) {
  const int layout = static_cast<int>(state.range(0));
  const int tid = state.thread_index();
  Records own;
  if (layout == kOwn) own.monitor = Session().Monitor(2000 + tid);
  static auto* const shared = new std::shared_ptr<MonitorMediaObservation>(Session().Monitor(3000));
  MonitorMediaObservation& m = layout == kShared ? **shared : *own.monitor;
  const std::uint64_t producer = static_cast<std::uint64_t>(tid);
  const std::uint64_t stride = layout == kShared ? static_cast<std::uint64_t>(state.threads()) : 1;
  const double ns = TimeLoop(state, [&](std::uint64_t i) {
    m.BeginAdmittedPair();
    m.Commit("video", i * stride + producer, i * stride + producer, producer);
    m.EndAdmittedPair();
  });
  state.counters["ns_per_frame"] = benchmark::Counter(ns, benchmark::Counter::kAvgThreads);
}

// The capture and encoder counters alone.
void BM_FrameCounters(benchmark::State& state) {
  const int layout = static_cast<int>(state.range(0));
  Records own;
  if (layout == kOwn) own = MakeRecords(Session(), 4000 + state.thread_index());
  const Records& r = layout == kShared ? SharedRecords() : own;
  const double ns = TimeLoop(state, [&](std::uint64_t i) {
    r.capture->IncCall();
    r.capture->IncNew();
    r.capture->AddCopy(kFrameBytes);
    r.encoder->IncCall();
    r.encoder->IncBGRAInput();
    r.encoder->IncEncodeAttempt();
    r.encoder->IncEncodeSuccess();
    r.encoder->AddOutput(kPacketBytes, (i & 1023) == 0);
  });
  state.counters["ns_per_frame"] = benchmark::Counter(ns, benchmark::Counter::kAvgThreads);
  if (layout == kOwn) {
    qv::video::Release(own.capture);
    qv::video::Release(own.encoder);
  }
}

void Layouts(benchmark::internal::Benchmark* b) {
  b->ArgName("shared")->Arg(kOwn)->Arg(kShared)->Threads(1)->Threads(4)->UseRealTime();
}

BENCHMARK(BM_MutexReference)->Apply(Layouts);
BENCHMARK(BM_FrameCommit)->Apply(Layouts);
BENCHMARK(BM_MediaCommit)->Apply(Layouts);
BENCHMARK(BM_FrameCounters)->Apply(Layouts);

}  // namespace
