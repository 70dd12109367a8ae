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
//   Sctp/Window44KB/<window>/<delay_us>/<loss_per_mille>
//                                 a download's pattern: 44,000-byte messages
//                                 (a file chunk's sealed record) with at most
//                                 <window> unacknowledged, the receiver
//                                 answering each with a small message that
//                                 releases the next, over a path that holds
//                                 each datagram <delay_us> each way and
//                                 drops <loss_per_mille> at random.
//                                 ratio_to_backlog is its rate over that of
//                                 the same messages sent all at once on the
//                                 same path in the same iteration.
// There is no reference implementation to compare with in-process; the
// number bounds what the data channels can carry once DTLS and the network
// are added below them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <span>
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

// A sender that keeps at most `window` messages unacknowledged and a
// receiver that acknowledges each one with a small message of its own.
class WindowRig {
 public:
  // `loss_per_mille` of the datagrams each way are dropped at random.
  bool Start(std::chrono::microseconds delay, int loss_per_mille) {
    testing::PairOptions options;
    options.remote_max_message_size = 262144;
    pair_ = std::make_unique<testing::AssociationPair>(options);
    if (!pair_->StartAndConnect()) return false;
    pair_->end_a().SetDelay(delay);
    pair_->end_b().SetDelay(delay);
    if (loss_per_mille > 0) {
      auto lossy = [this, loss_per_mille](std::span<const uint8_t>) {
        std::lock_guard lock(rng_mu_);
        return std::uniform_int_distribution<int>(0, 999)(rng_) < loss_per_mille;
      };
      pair_->end_a().SetDropFilter(lossy);
      pair_->end_b().SetDropFilter(lossy);
    }
    auto sender = pair_->a().CreateDataChannel("bench");
    if (!sender) return false;
    sender_ = *sender;
    receiver_ = pair_->WaitRemoteChannel(pair_->b_events());
    if (!receiver_) return false;
    receiver_->OnMessage([this](Message m) {
      std::array<uint8_t, 8> ack{};
      std::memcpy(ack.data(), m.bytes.data(), std::min(ack.size(), m.bytes.size()));
      (void)receiver_->Send(ack);
    });
    sender_->OnMessage([this](Message) { OnAck(); });
    testing::Watched<bool> open;
    sender_->OnOpen([&open] { open.Update([](bool& o) { o = true; }); });
    const bool opened = open.WaitFor([](bool o) { return o; });
    sender_->OnOpen(nullptr);
    return opened;
  }

  ~WindowRig() {
    if (sender_) sender_->OnMessage(nullptr);
    if (receiver_) receiver_->OnMessage(nullptr);
  }

  // Sends `count` messages under `window`; the seconds until the last
  // acknowledgement, or a negative value when it stalled.
  double Transfer(size_t count, size_t window) {
    size_t first;
    {
      std::lock_guard lock(mu_);
      count_ = count;
      acked_ = 0;
      sent_ = first = std::min(window, count);
    }
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < first; ++i) {
      if (!sender_->Send(message_)) return -1;
    }
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return acked_ == count_; })) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  void OnAck() {
    bool more = false;
    {
      std::lock_guard lock(mu_);
      ++acked_;
      if (sent_ < count_) {
        ++sent_;
        more = true;
      }
      cv_.notify_all();
    }
    if (more) (void)sender_->Send(message_);
  }

  std::mutex rng_mu_;
  std::mt19937 rng_{20231};  // guarded by rng_mu_
  std::unique_ptr<testing::AssociationPair> pair_;
  std::shared_ptr<DataChannel> sender_;
  std::shared_ptr<DataChannel> receiver_;
  const std::vector<uint8_t> message_ = std::vector<uint8_t>(44000, 0x5a);
  std::mutex mu_;
  std::condition_variable cv_;
  size_t count_ = 0;  // guarded by mu_
  size_t sent_ = 0;   // guarded by mu_
  size_t acked_ = 0;  // guarded by mu_
};

void BM_Window44KB(benchmark::State& state) {
  constexpr size_t kMessages = 256;  // 11 MB per transfer
  const size_t window = static_cast<size_t>(state.range(0));
  WindowRig rig;
  if (!rig.Start(std::chrono::microseconds(state.range(1)), static_cast<int>(state.range(2)))) {
    state.SkipWithError("the association or its channel did not come up");
    return;
  }
  if (rig.Transfer(kMessages, kMessages) < 0) {  // warms the congestion window
    state.SkipWithError("delivery stalled");
    return;
  }
  double windowed = 0;
  double backlog = 0;
  for (auto _ : state) {
    const double w = rig.Transfer(kMessages, window);
    const double b = rig.Transfer(kMessages, kMessages);
    if (w < 0 || b < 0) {
      state.SkipWithError("delivery stalled");
      return;
    }
    state.SetIterationTime(w);
    windowed += w;
    backlog += b;
  }
  const double bytes = static_cast<double>(state.iterations()) * kMessages * 44000;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MB_per_s"] = bytes / 1e6 / windowed;
  state.counters["ratio_to_backlog"] = backlog / windowed;
  state.counters["backlog_MB_per_s"] = bytes / 1e6 / backlog;
}

BENCHMARK(BM_Window44KB)
    ->Name("Sctp/Window44KB")
    ->Args({4, 0, 0})
    ->Args({4, 1000, 0})
    ->Args({4, 5000, 0})
    ->Args({16, 5000, 0})
    ->Args({4, 1000, 10})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
