// Lines per second through the diagnostic log's whole pipeline (line
// cutting, redaction, folding, ring, rotating file) for three kinds of line,
// beside the rate of writing the same bytes straight to a file.
//
//   scripts/bench --benchmark_filter=Diaglog
//
// Every Pipeline/<kind> row carries "vs_raw": its time per line over the
// time per line of RawWrite/<kind> measured in the same run with the same
// thread count (1.0 = as fast as a bare write(2)).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/format.h"
#include "core/scoped_temp_dir.h"
#include "foundation/diaglog/logger.h"

namespace {

namespace fs = std::filesystem;
using qv::Sprintf;

enum Kind { kShort = 0, kSdp = 1, kJson = 2 };
constexpr int kCorpusLines = 512;

// A distinct line each time, so the folder never holds any back.
std::string ShortLine(int i) {
  return Sprintf("2026/01/02 03:04:05 [PACER] sent=%d queue=%d rate=%dkbps budget=%d", 1000 + i,
                 i % 17, 2500 + i % 300, i * 7);
}

// An SDP offer logged with %q: 4 to 8 KiB on one line, with ICE credentials
// and fingerprints for the redaction to find.
std::string SdpLine(int i) {
  std::string sdp = Sprintf("v=0\r\no=- %d 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n", 4611731400 + i);
  sdp += "a=group:BUNDLE 0 1 2\r\na=extmap-allow-mixed\r\na=msid-semantic: WMS\r\n";
  const int media = 3 + i % 4;
  for (int m = 0; m < media; ++m) {
    sdp += Sprintf("m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99 100 101 102\r\nc=IN IP4 0.0.0.0\r\n");
    sdp += Sprintf("a=ice-ufrag:u%04x\r\na=ice-pwd:p%024x\r\na=ice-options:trickle\r\n", i + m,
                   i * 31 + m);
    sdp +=
        "a=fingerprint:sha-256 9A:3B:44:C1:0D:7E:21:F2:88:AA:6B:19:5C:E0:37:D4:"
        "12:9F:BB:70:3E:61:C8:45:0A:D2:97:1B:6C:E4:53:08\r\n";
    sdp +=
        Sprintf("a=setup:actpass\r\na=mid:%d\r\na=sendrecv\r\na=rtcp-mux\r\na=rtcp-rsize\r\n", m);
    for (int pt = 96; pt < 103; ++pt) {
      sdp += Sprintf(
          "a=rtpmap:%d H264/90000\r\na=rtcp-fb:%d goog-remb\r\na=rtcp-fb:%d "
          "transport-cc\r\na=rtcp-fb:%d ccm fir\r\na=rtcp-fb:%d nack\r\n"
          "a=fmtp:%d level-asymmetry-allowed=1;packetization-mode=1;"
          "profile-level-id=42e01f\r\n",
          pt, pt, pt, pt, pt, pt);
    }
    sdp += Sprintf("a=ssrc:%d cname:x%dy\r\na=ssrc:%d msid:stream track%d\r\n", 1000 * m + i, i,
                   1000 * m + i, m);
  }
  return Sprintf("2026/01/02 03:04:05 [SIGNAL] local offer sdp=%q", sdp);
}

// A signaling envelope as JSON, with a credential and a token in it.
std::string JsonLine(int i) {
  return Sprintf(
      "2026/01/02 03:04:05 [SIGNAL] recv {\"type\":\"ice-servers\",\"session_id\":\"s-%08d\","
      "\"generation\":%d,\"servers\":[{\"urls\":[\"turn:relay.example.net:3478?transport=udp\","
      "\"turns:relay.example.net:5349\"],\"username\":\"1767323045:%d\",\"credential\":\"c%016x\"},"
      "{\"urls\":[\"stun:stun.example.net:3478\"]}],\"ttl\":86400,\"stats\":{\"rtt_ms\":%d,"
      "\"loss\":0.%02d,\"bitrate\":%d},\"note\":\"refresh at=%d token=t%012x\"}",
      i, i % 5, i, i * 2654435761u, 20 + i % 40, i % 100, 2500000 + i, i, i * 40503u);
}

const std::vector<std::string>& Corpus(Kind kind) {
  static const auto* corpora = [] {
    auto* out = new std::vector<std::string>[3];
    for (int i = 0; i < kCorpusLines; ++i) {
      out[kShort].push_back(ShortLine(i) + "\n");
      out[kSdp].push_back(SdpLine(i) + "\n");
      out[kJson].push_back(JsonLine(i) + "\n");
    }
    return out;
  }();
  return corpora[kind];
}

const char* KindName(Kind kind) {
  switch (kind) {
    case kShort:
      return "short";
    case kSdp:
      return "sdp";
    case kJson:
      return "json";
  }
  return "?";
}

const fs::path& BenchDir() {
  static const auto* dir = [] {
    auto made = qv::ScopedTempDir::Create(fs::temp_directory_path());
    if (!made) std::abort();
    return new qv::ScopedTempDir(std::move(*made));  // removed by hand at exit
  }();
  return dir->path();
}

// One logger for the whole program, writing files in a temporary folder with
// the default limits (rotation and pruning included). Standard output stays
// uncaptured, since the benchmark's report goes there.
qv::diaglog::Logger& TheLogger() {
  static auto* logger = [] {
    qv::diaglog::Options opts;
    opts.dir = BenchDir() / "logs";
    opts.disable_stdout = true;
    auto started = qv::diaglog::Init(std::move(opts));
    if (!started.file_logging) std::abort();
    std::atexit([] { fs::remove_all(BenchDir()); });
    return new std::shared_ptr<qv::diaglog::Logger>(std::move(started.logger));
  }();
  return **logger;
}

// Nanoseconds per line of the raw write, by kind and thread count.
std::mutex g_raw_mu;
std::map<std::pair<int, int>, double> g_raw_ns;

void Report(benchmark::State& state, Kind kind, std::int64_t lines, std::int64_t bytes) {
  state.SetItemsProcessed(lines);
  state.SetBytesProcessed(bytes);
  state.SetLabel(KindName(kind));
}

void BM_RawWrite(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const auto& lines = Corpus(kind);
  static std::atomic<int> files{0};
  const fs::path path = BenchDir() / Sprintf("raw-%d.log", files.fetch_add(1));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("cannot open the raw file");
    return;
  }
  std::int64_t n = 0, bytes = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::string& line = lines[n++ % kCorpusLines];
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    bytes += static_cast<std::int64_t>(line.size());
  }
  const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0);
  ::close(fd);
  ::unlink(path.c_str());
  Report(state, kind, n, bytes);
  if (state.thread_index() == 0) {
    std::lock_guard lock(g_raw_mu);
    g_raw_ns[{static_cast<int>(kind), state.threads()}] = ns.count() / static_cast<double>(n);
  }
}

void BM_Pipeline(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const auto& lines = Corpus(kind);
  qv::diaglog::Logger& logger = TheLogger();
  std::int64_t n = state.thread_index() * 97, bytes = 0;
  const std::int64_t first = n;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::string& line = lines[n++ % kCorpusLines];
    logger.Write(line);
    bytes += static_cast<std::int64_t>(line.size());
  }
  const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0);
  Report(state, kind, n - first, bytes);
  if (state.thread_index() == 0) {
    std::lock_guard lock(g_raw_mu);
    auto raw = g_raw_ns.find({static_cast<int>(kind), state.threads()});
    if (raw != g_raw_ns.end() && n > first) {
      state.counters["vs_raw"] = ns.count() / static_cast<double>(n - first) / raw->second;
    }
  }
}

// Raw first, so each Pipeline row finds its reference.
BENCHMARK(BM_RawWrite)->ArgName("kind")->DenseRange(0, 2)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Pipeline)->ArgName("kind")->DenseRange(0, 2)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
