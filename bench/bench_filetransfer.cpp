// Folder archives: our streamed zip spool (deflate level 1, SHA-256 of the
// archive while it is written, free-space checks) against `zip -1 -r -q` of
// the same tree, measured in the same run. The tree: 64 MiB in 256 files,
// half of them text-like (compressible), half random, in 16 folders.
//
//   scripts/bench --benchmark_filter=Zip
//
// Each reports bytes_per_second of source data; the goal is ours >= zip's.
//
// The file host's own cost per byte of an upload and a download (JSON,
// base64, the write and the digest; no channel, no sealing), which bounds
// what the "files" channel can carry whatever the link:
//
//   scripts/bench --benchmark_filter=Host
//
// One chunk message written (ours: the base64 data put between the members
// written around it) against the same message as one tree through the
// general writer, measured in the same run:
//
//   scripts/bench --benchmark_filter=EncodeChunk
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "core/codec.h"
#include "core/json.h"
#include "services/filetransfer/archive.h"
#include "services/filetransfer/digest.h"
#include "services/filetransfer/host.h"
#include "services/filetransfer/wire.h"

namespace {

namespace fs = std::filesystem;
using qv::filetransfer::PrepareZip;
using qv::filetransfer::ReleasePrepared;
using qv::filetransfer::ZipOptions;

constexpr std::size_t kFiles = 256;
constexpr std::size_t kFileBytes = 256 * 1024;

struct Tree {
  fs::path base;
  fs::path dir;
  std::int64_t bytes = 0;
  Tree() {
    char tmpl[] = "/tmp/qv-bench-zip-XXXXXX";
    base = ::mkdtemp(tmpl);
    dir = base / "tree";
    std::mt19937_64 rng(1);
    const std::string words = "the quick brown fox jumps over the lazy dog 0123456789 ";
    for (std::size_t i = 0; i < kFiles; ++i) {
      const fs::path sub = dir / ("d" + std::to_string(i % 16));
      fs::create_directories(sub);
      std::string data(kFileBytes, '\0');
      if (i % 2 == 0) {
        for (std::size_t k = 0; k < data.size(); ++k)
          data[k] = words[(k * 7 + rng() % 3) % words.size()];
      } else {
        for (std::size_t k = 0; k < data.size(); k += 8) {
          const std::uint64_t v = rng();
          std::memcpy(&data[k], &v, std::min<std::size_t>(8, data.size() - k));
        }
      }
      std::ofstream(sub / ("f" + std::to_string(i) + ".dat"), std::ios::binary)
          .write(data.data(), static_cast<std::streamsize>(data.size()));
      bytes += static_cast<std::int64_t>(data.size());
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

Tree& SharedTree() {
  static Tree tree;
  return tree;
}

void BM_ZipSpool(benchmark::State& state) {
  Tree& t = SharedTree();
  struct stat st;
  ::lstat(t.dir.c_str(), &st);
  std::atomic<bool> cancel{false};
  for (auto _ : state) {
    auto p = PrepareZip(cancel, t.dir.string(), st, ZipOptions{0, t.base.string(), {}});
    if (!p) {
      state.SkipWithError(p.error().Text().c_str());
      return;
    }
    ReleasePrepared(*p);
  }
  state.SetBytesProcessed(state.iterations() * t.bytes);
}
BENCHMARK(BM_ZipSpool)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: Info-ZIP's zip at its fastest level, writing a file too.
void BM_ZipReferenceInfoZip(benchmark::State& state) {
  Tree& t = SharedTree();
  const std::string out = (t.base / "ref.zip").string();
  for (auto _ : state) {
    ::unlink(out.c_str());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, t.base.c_str());
    const char* argv[] = {"zip", "-1", "-r", "-q", out.c_str(), "tree", nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "zip", &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
      posix_spawn_file_actions_destroy(&fa);
      state.SkipWithError("zip is not installed (apt-get install zip)");
      return;
    }
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("zip failed");
      return;
    }
  }
  ::unlink(out.c_str());
  state.SetBytesProcessed(state.iterations() * t.bytes);
}
BENCHMARK(BM_ZipReferenceInfoZip)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- The file host per chunk ------------------------------------------------------

constexpr std::int64_t kTransferBytes = 16 << 20;

struct HostBench {
  fs::path base;
  std::shared_ptr<qv::filetransfer::Host> host;
  std::atomic<std::int64_t> sent_bytes{0};
  HostBench() {
    char tmpl[] = "/tmp/qv-bench-host-XXXXXX";
    base = ::mkdtemp(tmpl);
    fs::create_directories(base / "Downloads");
    fs::create_directories(base / "spool");
    qv::filetransfer::Config c;
    c.session_id = "bench";
    c.destination_root = (base / "Downloads").string();
    c.spool_dir = (base / "spool").string();
    c.home_dir = base.string();
    c.upload_reserve_bytes = -1;
    host = *qv::filetransfer::Host::New(c);
    host->SetSenderFor("", [this](std::string_view b) {
      sent_bytes += static_cast<std::int64_t>(b.size());
      return true;
    });
  }
  ~HostBench() {
    host->Close();
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  std::string Encode(qv::filetransfer::FileMessage m) const {
    m.session_id = "bench";
    m.generation = 1;
    return qv::filetransfer::EncodeMessage(m);
  }
};

std::string RandomBytes(std::size_t n) {
  std::string s(n, '\0');
  std::mt19937_64 rng(7);
  for (std::size_t k = 0; k < n; k += 8) {
    const std::uint64_t v = rng();
    std::memcpy(&s[k], &v, std::min<std::size_t>(8, n - k));
  }
  return s;
}

void BM_HostUpload(benchmark::State& state) {
  HostBench b;
  const std::string content = RandomBytes(kTransferBytes);
  qv::filetransfer::Sha256 h;
  h.Update(content);
  const std::string sha = h.HexDigest();
  std::vector<std::string> chunks;
  for (std::int64_t off = 0; off < kTransferBytes; off += qv::filetransfer::kChunkBytes) {
    qv::filetransfer::FileMessage m;
    m.type = "upload_chunk";
    m.offset = off;
    m.data = qv::Base64StdEncode(std::string_view(content).substr(static_cast<std::size_t>(off),
                                                                  qv::filetransfer::kChunkBytes));
    chunks.push_back(b.Encode(m));
  }
  int n = 0;
  for (auto _ : state) {
    // The transfer id goes in by hand so that the chunks are encoded once.
    const std::string id = "t" + std::to_string(n++);
    qv::filetransfer::FileMessage r;
    r.type = "upload_request";
    r.transfer_id = id;
    r.name = id + ".bin";
    r.size = kTransferBytes;
    r.sha256 = sha;
    b.host->HandleMessageUnbound(b.Encode(r));
    const std::string tag = "\"transfer_id\":\"\"";
    for (const auto& c : chunks) {
      std::string msg = c;
      msg.replace(msg.find(tag), tag.size(), "\"transfer_id\":\"" + id + "\"");
      b.host->HandleMessageUnbound(msg);
    }
    qv::filetransfer::FileMessage done;
    done.type = "upload_complete";
    done.transfer_id = id;
    b.host->HandleMessageUnbound(b.Encode(done));
  }
  state.SetBytesProcessed(state.iterations() * kTransferBytes);
}
BENCHMARK(BM_HostUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostDownload(benchmark::State& state) {
  HostBench b;
  const fs::path src = b.base / "src.bin";
  const std::string content = RandomBytes(kTransferBytes);
  std::ofstream(src, std::ios::binary)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  for (auto _ : state) {
    state.PauseTiming();
    auto id = b.host->OfferFile(src.string());
    if (!id) {
      state.SkipWithError(id.error().Text().c_str());
      return;
    }
    std::vector<std::string> acks;
    for (std::int64_t end = qv::filetransfer::kChunkBytes;; end += qv::filetransfer::kChunkBytes) {
      qv::filetransfer::FileMessage a;
      a.type = "download_chunk_ack";
      a.transfer_id = *id;
      a.next = std::min(end, kTransferBytes);
      acks.push_back(b.Encode(a));
      if (a.next == kTransferBytes) break;
    }
    qv::filetransfer::FileMessage accept;
    accept.type = "download_accept";
    accept.transfer_id = *id;
    const std::string accept_msg = b.Encode(accept);
    state.ResumeTiming();
    b.host->HandleMessageUnbound(accept_msg);
    for (const auto& a : acks) b.host->HandleMessageUnbound(a);
  }
  state.SetBytesProcessed(state.iterations() * kTransferBytes);
}
BENCHMARK(BM_HostDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- One chunk message written ----------------------------------------------------

qv::filetransfer::FileMessage ChunkMessage() {
  qv::filetransfer::FileMessage m;
  m.type = "download_chunk";
  m.session_id = "bench";
  m.generation = 1;
  m.transfer_id = "0123456789abcdef0123456789abcdef";
  m.offset = 32768;
  m.data = qv::Base64StdEncode(std::string_view(RandomBytes(32768)));
  return m;
}

void BM_EncodeChunk(benchmark::State& state) {
  const auto m = ChunkMessage();
  for (auto _ : state) benchmark::DoNotOptimize(qv::filetransfer::EncodeMessage(m));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(m.data.size()));
}
BENCHMARK(BM_EncodeChunk);

void BM_EncodeChunkReferenceTree(benchmark::State& state) {
  const auto m = ChunkMessage();
  for (auto _ : state) {
    qv::json::Value v = qv::json::Value::object();
    v["type"] = m.type;
    v["session_id"] = m.session_id;
    v["generation"] = m.generation;
    v["transfer_id"] = m.transfer_id;
    v["offset"] = m.offset;
    v["data"] = m.data;
    benchmark::DoNotOptimize(qv::json::Write(v));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(m.data.size()));
}
BENCHMARK(BM_EncodeChunkReferenceTree);

}  // namespace
