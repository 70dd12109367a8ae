// SCTP data channel throughput over an in-memory datagram pair.
//
//   cmake -B build-bench -DQV_BENCH=ON && ninja -C build-bench bench_sctp &&
//   build-bench/bench/bench_sctp
//
// Rows:
//   Sctp/Throughput64KiB/<batch>  one way, reliable and ordered: each
//                                 iteration sends <batch> binary messages of
//                                 64 KiB and waits until the far side has
//                                 them all. MB_per_s counts 10^6 bytes of
//                                 payload delivered per second.
// There is no reference implementation to compare with in-process; the
// number bounds what the data channels can carry once DTLS and the network
// are added below them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "rtc/sctp/testing_pair.h"

namespace {

using namespace qv::rtc::sctp;

constexpr size_t kMessageSize = 64 * 1024;

void BM_Throughput64KiB(benchmark::State& state) {
  const size_t batch = static_cast<size_t>(state.range(0));
  testing::PairOptions options;
  options.remote_max_message_size = 262144;
  testing::AssociationPair pair(options);
  if (!pair.StartAndConnect()) {
    state.SkipWithError("association did not come up");
    return;
  }
  auto sender = pair.a().CreateDataChannel("bench");
  if (!sender) {
    state.SkipWithError("no channel");
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  size_t received = 0;  // guarded by mu
  auto receiver = pair.WaitRemoteChannel(pair.b_events());
  if (!receiver) {
    state.SkipWithError("the channel did not reach the far side");
    return;
  }
  receiver->OnMessage([&](Message m) {
    std::lock_guard lock(mu);
    received += m.bytes.size();
    cv.notify_all();
  });
  testing::Watched<bool> open;
  (*sender)->OnOpen([&open] { open.Update([](bool& o) { o = true; }); });
  if (!open.WaitFor([](bool o) { return o; })) {
    state.SkipWithError("the channel did not open");
    return;
  }
  const std::vector<uint8_t> message(kMessageSize, 0x5a);
  size_t target = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < batch; ++i) {
      if (!(*sender)->Send(message)) {
        state.SkipWithError("send refused");
        return;
      }
    }
    target += batch * kMessageSize;
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return received >= target; })) {
      state.SkipWithError("delivery stalled");
      return;
    }
  }
  const double bytes = static_cast<double>(state.iterations()) * batch * kMessageSize;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MB_per_s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
  receiver->OnMessage(nullptr);
}

BENCHMARK(BM_Throughput64KiB)
    ->Name("Sctp/Throughput64KiB")
    ->Arg(16)
    ->Arg(64)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
