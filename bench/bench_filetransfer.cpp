// Folder archives: our streamed zip spool (deflate level 1, SHA-256 of the
// archive while it is written, free-space checks) against `zip -1 -r -q` of
// the same tree, measured in the same run. The tree: 64 MiB in 256 files,
// half of them text-like (compressible), half random, in 16 folders.
//
//   scripts/bench --benchmark_filter=Zip
//
// Each reports bytes_per_second of source data; the goal is ours >= zip's.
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
#include <random>
#include <string>

#include "services/filetransfer/archive.h"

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

}  // namespace
