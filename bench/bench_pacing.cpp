// The pacer on the send path, one core.
//
//   cmake -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BENCH=ON
//   ninja -C build/bench bench_pacing
//   taskset -c 0 build/bench/bench/bench_pacing
//
// Rows (packets of 1200 bytes in frames of 10, a tick every 40 packets, the
// rate high enough that the bucket never holds them back; ns_per_packet and
// packets_per_s per core):
//   TokenBucket          the pacing decisions alone: enqueue (classification,
//                        history, limits) and the tick that lets it out.
//   TokenBucketPacer     the same through the pacer's shell (its lock, the
//                        callbacks' absence, the output call).
//   PacerWrapper         what the session runs: the wrapper's bookkeeping
//                        (queue age, frames, waits) around the pacer.
//   PacerSrtpSocket      the wrapper, SRTP (AES-128-GCM) and a UDP send to a
//                        loopback socket: the goal is 50,000 packets/s.
//   SrtpSocketReference  SRTP and the send alone, in the same process: what
//                        the pacing adds is the difference.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "core/fake_clock.h"
#include "rtc/pacing/pacer_wrapper.h"
#include "rtc/pacing/token_bucket.h"
#include "rtc/pacing/token_bucket_pacer.h"
#include "rtc/srtp/session.h"

namespace {

using namespace std::chrono_literals;
using qv::FakeClock;
using qv::rtc::pacing::PacerWrapper;
using qv::rtc::pacing::ReadRtpFacts;
using qv::rtc::pacing::TokenBucket;
using qv::rtc::pacing::TokenBucketPacer;

constexpr std::size_t kPacketBytes = 1200;
constexpr int kPacketsPerTick = 40;
constexpr std::int64_t kFastTarget = 4'000'000'000;  // 10 Gb/s of pacing: never the limit

std::vector<std::uint8_t> Packet(std::uint16_t seq) {
  std::vector<std::uint8_t> p(kPacketBytes, 0x5a);
  p[0] = 0x80;
  p[1] = 96;
  p[2] = static_cast<std::uint8_t>(seq >> 8);
  p[3] = static_cast<std::uint8_t>(seq);
  const std::uint32_t ts = 3000u * (seq / 10u);
  p[4] = static_cast<std::uint8_t>(ts >> 24);
  p[5] = static_cast<std::uint8_t>(ts >> 16);
  p[6] = static_cast<std::uint8_t>(ts >> 8);
  p[7] = static_cast<std::uint8_t>(ts);
  p[8] = 0x12;
  p[11] = 0x34;
  return p;
}

void Rates(benchmark::State& state, std::chrono::steady_clock::duration elapsed,
           std::int64_t packets) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  state.counters["packets_per_s"] = seconds > 0 ? static_cast<double>(packets) / seconds : 0;
  state.counters["ns_per_packet"] = packets > 0 ? seconds * 1e9 / static_cast<double>(packets) : 0;
}

void BM_TokenBucket(benchmark::State& state) {
  FakeClock clock;
  TokenBucket bucket(kFastTarget, clock.Monotonic());
  TokenBucket::Due due;
  std::uint16_t seq = 0;
  std::int64_t sent = 0;
  auto now = clock.Monotonic();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto p = Packet(seq);
    const auto facts = ReadRtpFacts(p);
    bucket.Enqueue(std::move(p), facts, false, now);
    if (++seq % kPacketsPerTick == 0) {
      now += 1ms;
      due.packets.clear();
      bucket.Step(now, 0, 0, due);
      sent += static_cast<std::int64_t>(due.packets.size());
    }
  }
  Rates(state, std::chrono::steady_clock::now() - start, sent);
}
BENCHMARK(BM_TokenBucket);

// Drives a pacer that was never started: the benchmark ticks it.
template <class MakeSender>
void RunPacer(benchmark::State& state, MakeSender make, const std::int64_t* sent_counter) {
  FakeClock clock;
  auto sender = make(clock);
  sender->SetPacingRate(kFastTarget);
  std::uint16_t seq = 0;
  auto now = clock.Monotonic();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!sender->Enqueue(Packet(seq))) {
      state.SkipWithError("enqueue failed");
      break;
    }
    if (++seq % kPacketsPerTick == 0) {
      clock.Advance(1ms);
      now = clock.Monotonic();
      sender->Tick(now);
    }
  }
  Rates(state, std::chrono::steady_clock::now() - start, *sent_counter);
  sender->Close();
}

struct TickablePacer {
  std::unique_ptr<TokenBucketPacer> pacer;
  void SetPacingRate(std::int64_t bps) { pacer->SetPacingRate(bps); }
  qv::Result<void> Enqueue(std::vector<std::uint8_t> p) { return pacer->Enqueue(std::move(p)); }
  void Tick(qv::Clock::MonoTime now) { pacer->Tick(now); }
  void Close() { pacer->Close(); }
};

struct TickableWrapper {
  std::unique_ptr<PacerWrapper> wrapper;
  void SetPacingRate(std::int64_t bps) { wrapper->SetPacingRate(bps); }
  qv::Result<void> Enqueue(std::vector<std::uint8_t> p) { return wrapper->Enqueue(std::move(p)); }
  void Tick(qv::Clock::MonoTime now) { wrapper->token_bucket()->Tick(now); }
  void Close() { wrapper->Close(); }
};

void BM_TokenBucketPacer(benchmark::State& state) {
  std::int64_t sent = 0;
  RunPacer(
      state,
      [&](FakeClock& clock) {
        return std::make_unique<TickablePacer>(TickablePacer{std::make_unique<TokenBucketPacer>(
            qv::rtc::pacing::TokenBucketPacerOptions{.clock = &clock,
                                                     .initial_bps = kFastTarget,
                                                     .encoder_target = nullptr,
                                                     .manual_target = nullptr,
                                                     .rtx_priority = true,
                                                     .log = [](std::string_view) {}},
            [&sent](std::vector<std::uint8_t> p, int) {
              benchmark::DoNotOptimize(p.data());
              ++sent;
            })});
      },
      &sent);
}
BENCHMARK(BM_TokenBucketPacer);

std::unique_ptr<TickableWrapper> Wrapper(FakeClock& clock,
                                         qv::rtc::media::PacedSender::Output output) {
  return std::make_unique<TickableWrapper>(TickableWrapper{std::make_unique<PacerWrapper>(
      qv::rtc::pacing::PacerWrapperOptions{.clock = &clock,
                                           .initial_bps = kFastTarget,
                                           .encoder_target = nullptr,
                                           .manual_target = nullptr,
                                           .leaky_bucket = false,
                                           .rtx_priority = true,
                                           .log = [](std::string_view) {}},
      std::move(output))});
}

void BM_PacerWrapper(benchmark::State& state) {
  std::int64_t sent = 0;
  RunPacer(
      state,
      [&](FakeClock& clock) {
        return Wrapper(clock, [&sent](std::vector<std::uint8_t> p, int) {
          benchmark::DoNotOptimize(p.data());
          ++sent;
        });
      },
      &sent);
}
BENCHMARK(BM_PacerWrapper);

// A UDP socket connected to a bound loopback socket that nobody reads: the
// kernel drops what overflows the receive buffer, the send still costs.
struct LoopbackSocket {
  int rx = -1, tx = -1;
  LoopbackSocket() {
    rx = socket(AF_INET, SOCK_DGRAM, 0);
    tx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len);
    connect(tx, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~LoopbackSocket() {
    close(rx);
    close(tx);
  }
  bool ok() const { return rx >= 0 && tx >= 0; }
};

std::unique_ptr<qv::rtc::srtp::Session> Srtp() {
  const auto* info = qv::rtc::dtls::FindSrtpProfile(qv::rtc::dtls::SrtpProfile::kAeadAes128Gcm);
  qv::rtc::dtls::SrtpKeyMaterial k;
  k.profile = qv::rtc::dtls::SrtpProfile::kAeadAes128Gcm;
  k.local_key.assign(info->key_bytes, 0x11);
  k.local_salt.assign(info->salt_bytes, 0x22);
  k.remote_key.assign(info->key_bytes, 0x33);
  k.remote_salt.assign(info->salt_bytes, 0x44);
  auto s = qv::rtc::srtp::Session::Create(k);
  return s ? std::move(*s) : nullptr;
}

void BM_PacerSrtpSocket(benchmark::State& state) {
  LoopbackSocket sock;
  auto srtp = Srtp();
  if (!sock.ok() || !srtp) {
    state.SkipWithError("no socket or SRTP session");
    return;
  }
  std::int64_t sent = 0;
  RunPacer(
      state,
      [&](FakeClock& clock) {
        return Wrapper(clock, [&](std::vector<std::uint8_t> p, int) {
          if (!srtp->ProtectRtp(p)) return;
          if (send(sock.tx, p.data(), p.size(), 0) == static_cast<ssize_t>(p.size())) ++sent;
        });
      },
      &sent);
}
BENCHMARK(BM_PacerSrtpSocket);

void BM_SrtpSocketReference(benchmark::State& state) {
  LoopbackSocket sock;
  auto srtp = Srtp();
  if (!sock.ok() || !srtp) {
    state.SkipWithError("no socket or SRTP session");
    return;
  }
  std::int64_t sent = 0;
  std::uint16_t seq = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto p = Packet(seq++);
    if (!srtp->ProtectRtp(p)) continue;
    if (send(sock.tx, p.data(), p.size(), 0) == static_cast<ssize_t>(p.size())) ++sent;
  }
  Rates(state, std::chrono::steady_clock::now() - start, sent);
}
BENCHMARK(BM_SrtpSocketReference);

}  // namespace
