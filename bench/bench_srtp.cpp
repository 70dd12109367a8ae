// SRTP protection of video-sized RTP packets, beside raw AES-128-GCM.
//
//   cmake -B build-bench -DCMAKE_BUILD_TYPE=Release -DQV_BENCH=ON && ninja -C build-bench
//   bench_srtp && build-bench/bench/bench_srtp
//
// Rows (one thread each, so packets_per_s is per core):
//   OpenSslGcmReference   EVP AES-128-GCM over the same 12-byte header (as
//                         associated data) and 1188-byte payload, with a fresh
//                         IV per packet: the cipher cost with no SRTP around it.
//   ProtectRtp/<profile>  Session::ProtectRtp on a 1200-byte packet, sequence
//                         number advancing. vs_openssl is its packet rate over
//                         the reference's (run first, in the same process).
//   UnprotectRtp/<profile> the receiving side of the same packets.
//   SessionCreate         keying one session from DTLS's key material (done
//                         at DTLS connect, on the ICE loop) while the library
//                         is initialised, as the peer keeps it.
// The media path's goal is 50,000 packets/s per core through packetize, SRTP
// and send together, so SRTP alone should sit far above that.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "rtc/srtp/library.h"
#include "rtc/srtp/session.h"

namespace {

using qv::rtc::dtls::SrtpKeyMaterial;
using qv::rtc::dtls::SrtpProfile;
using qv::rtc::srtp::Session;

constexpr size_t kPacketBytes = 1200;
constexpr size_t kHeaderBytes = 12;

std::atomic<double> g_reference_rate{0};

std::vector<uint8_t> Packet(uint16_t seq) {
  std::vector<uint8_t> p(kPacketBytes);
  p[0] = 0x80;
  p[1] = 96;
  p[2] = uint8_t(seq >> 8);
  p[3] = uint8_t(seq);
  p[8] = 0x12;
  p[11] = 0x34;
  for (size_t i = kHeaderBytes; i < p.size(); ++i) p[i] = uint8_t(i);
  return p;
}

SrtpKeyMaterial Keys(SrtpProfile profile, bool mirrored = false) {
  const auto* info = qv::rtc::dtls::FindSrtpProfile(profile);
  SrtpKeyMaterial k;
  k.profile = profile;
  k.local_key.assign(info->key_bytes, 0x11);
  k.local_salt.assign(info->salt_bytes, 0x22);
  k.remote_key.assign(info->key_bytes, 0x33);
  k.remote_salt.assign(info->salt_bytes, 0x44);
  if (mirrored) {
    std::swap(k.local_key, k.remote_key);
    std::swap(k.local_salt, k.remote_salt);
  }
  return k;
}

void Rates(benchmark::State& state, std::chrono::steady_clock::duration elapsed, bool reference) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double rate = seconds > 0 ? double(state.iterations()) / seconds : 0;
  state.counters["packets_per_s"] = rate;
  if (reference) {
    g_reference_rate = rate;
  } else if (g_reference_rate > 0) {
    state.counters["vs_openssl"] = rate / g_reference_rate;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPacketBytes));
}

void BM_OpenSslGcmReference(benchmark::State& state) {
  const std::vector<uint8_t> key(16, 0x11);
  std::vector<uint8_t> iv(12, 0x22);
  const auto source = Packet(1);
  std::vector<uint8_t> packet;
  packet.reserve(kPacketBytes + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nullptr);
  uint32_t counter = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    packet.assign(source.begin(), source.end());
    packet.resize(kPacketBytes + 16);
    ++counter;
    iv[8] = uint8_t(counter >> 24);
    iv[9] = uint8_t(counter >> 16);
    iv[10] = uint8_t(counter >> 8);
    iv[11] = uint8_t(counter);
    int n = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data());
    EVP_EncryptUpdate(ctx, nullptr, &n, packet.data(), int(kHeaderBytes));
    EVP_EncryptUpdate(ctx, packet.data() + kHeaderBytes, &n, packet.data() + kHeaderBytes,
                      int(kPacketBytes - kHeaderBytes));
    EVP_EncryptFinal_ex(ctx, packet.data() + kPacketBytes, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, packet.data() + kPacketBytes);
    benchmark::DoNotOptimize(packet.data());
  }
  Rates(state, std::chrono::steady_clock::now() - start, true);
  EVP_CIPHER_CTX_free(ctx);
}
BENCHMARK(BM_OpenSslGcmReference);

void BM_ProtectRtp(benchmark::State& state, SrtpProfile profile) {
  auto session = Session::Create(Keys(profile));
  if (!session) {
    state.SkipWithError(session.error().Text().c_str());
    return;
  }
  auto source = Packet(0);
  std::vector<uint8_t> packet;
  packet.reserve(kPacketBytes + 256);
  uint16_t seq = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ++seq;
    source[2] = uint8_t(seq >> 8);
    source[3] = uint8_t(seq);
    packet.assign(source.begin(), source.end());
    if (!(*session)->ProtectRtp(packet)) {
      state.SkipWithError("protect failed");
      break;
    }
    benchmark::DoNotOptimize(packet.data());
  }
  Rates(state, std::chrono::steady_clock::now() - start, false);
}
BENCHMARK_CAPTURE(BM_ProtectRtp, AEAD_AES_128_GCM, SrtpProfile::kAeadAes128Gcm);
BENCHMARK_CAPTURE(BM_ProtectRtp, AES128_CM_SHA1_80, SrtpProfile::kAes128CmSha1_80);

void BM_UnprotectRtp(benchmark::State& state, SrtpProfile profile) {
  auto sender = Session::Create(Keys(profile));
  auto receiver = Session::Create(Keys(profile, true));
  if (!sender || !receiver) {
    state.SkipWithError("no session");
    return;
  }
  // A ring of protected packets, each delivered once per lap; the window
  // would refuse a second delivery, so the receiver is renewed per lap.
  constexpr size_t kRing = 8192;
  std::vector<std::vector<uint8_t>> ring;
  for (size_t i = 0; i < kRing; ++i) {
    auto p = Packet(uint16_t(i));
    (void)(*sender)->ProtectRtp(p);
    ring.push_back(std::move(p));
  }
  std::vector<uint8_t> packet;
  packet.reserve(kPacketBytes + 256);
  size_t i = 0;
  std::chrono::steady_clock::duration elapsed{};
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (i == kRing) {
      elapsed += std::chrono::steady_clock::now() - start;
      state.PauseTiming();
      receiver = Session::Create(Keys(profile, true));
      i = 0;
      state.ResumeTiming();
      start = std::chrono::steady_clock::now();
    }
    packet.assign(ring[i].begin(), ring[i].end());
    ++i;
    if (!(*receiver)->UnprotectRtp(packet)) {
      state.SkipWithError("unprotect failed");
      break;
    }
    benchmark::DoNotOptimize(packet.data());
  }
  elapsed += std::chrono::steady_clock::now() - start;
  Rates(state, elapsed, false);
}
BENCHMARK_CAPTURE(BM_UnprotectRtp, AEAD_AES_128_GCM, SrtpProfile::kAeadAes128Gcm);
BENCHMARK_CAPTURE(BM_UnprotectRtp, AES128_CM_SHA1_80, SrtpProfile::kAes128CmSha1_80);

void BM_SessionCreate(benchmark::State& state) {
  auto library = qv::rtc::srtp::LibraryRef::Acquire();
  if (!library) {
    state.SkipWithError(library.error().Text().c_str());
    return;
  }
  const SrtpKeyMaterial keys = Keys(SrtpProfile::kAes128CmSha1_80);
  for (auto _ : state) {
    auto session = Session::Create(keys);
    if (!session) {
      state.SkipWithError(session.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(session->get());
  }
}
BENCHMARK(BM_SessionCreate)->Unit(benchmark::kMicrosecond);

}  // namespace
