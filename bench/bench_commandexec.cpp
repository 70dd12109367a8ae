// The command console's own cost per byte of a job's output: a real
// `/bin/sh -c "cat FILE"` whose output goes through the console's pumps,
// UTF-8 split, chunking, event encoding and sender thread to a sender that
// only counts (no channel, no sealing). Beside it, in the same run, the
// floor: the same `cat` read from a pipe through a 4096-byte buffer and
// dropped.
//
//   taskset -c 0,1 build/release/bench/bench_commandexec
//
// Console/Cat counts from the submission to the end of the live output (the
// final snapshot that repeats it is left out, as the viewer's measure does).
// Compare bytes_per_second of Console/Cat with Console/PipeFloor; the
// difference is what the console adds before the channel's sealing
// (bench_pqsession Pq/Seal) and the data channel.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "core/json.h"
#include "services/commandexec/host.h"

namespace {

namespace fs = std::filesystem;
using qv::commandexec::Config;
using qv::commandexec::Host;

constexpr std::size_t kFileBytes = std::size_t{32} << 20;

// A file of text lines, as a log or a listing would be.
struct OutputFile {
  fs::path dir;
  fs::path file;
  OutputFile() {
    char tmpl[] = "/tmp/qv-bench-console-XXXXXX";
    dir = ::mkdtemp(tmpl);
    file = dir / "output.txt";
    const std::string line =
        "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz\n";
    std::ofstream out(file, std::ios::binary);
    for (std::size_t n = 0; n < kFileBytes; n += line.size()) {
      out.write(line.data(), static_cast<std::streamsize>(std::min(line.size(), kFileBytes - n)));
    }
  }
  ~OutputFile() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Context switches of every thread of this process: each voluntary one is a
// thread going to sleep to be woken again.
double ProcessSwitches() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw);
}

// CPU time of every thread of this process, in seconds.
double ProcessCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

OutputFile& Shared() {
  static OutputFile f;
  return f;
}

// Counts what the console hands to a sender, and notes the job's end.
struct CountingSender {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t messages = 0;
  std::size_t bytes = 0;
  bool ended = false;
  std::chrono::steady_clock::time_point ended_at;
  double cpu_at_end = 0;
  double switches_at_end = 0;
  qv::commandexec::SendFunc Func() {
    return [this](std::string_view b) {
      std::lock_guard lock(mu);
      ++messages;
      bytes += b.size();
      // The final snapshot begins right after the last live chunk: the
      // live output is what a viewer waits for; the snapshot repeats it.
      if (!ended && b.find("\"snapshot_begin\":true") != std::string_view::npos) {
        ended = true;
        ended_at = std::chrono::steady_clock::now();
        cpu_at_end = ProcessCpuSeconds();
        switches_at_end = ProcessSwitches();
        cv.notify_all();
      }
      return true;
    };
  }
};

void ConsoleCat(benchmark::State& state) {
  const OutputFile& f = Shared();
  std::size_t messages = 0;
  int n = 0;
  double cpu = 0;
  double switches = 0;
  for (auto _ : state) {
    const double cpu0 = ProcessCpuSeconds();
    const double switches0 = ProcessSwitches();
    const auto t0 = std::chrono::steady_clock::now();
    Config cfg;
    cfg.session_id = "bench";
    cfg.max_output_bytes = static_cast<std::int64_t>(kFileBytes) * 2;
    cfg.max_retained_output_bytes = cfg.max_output_bytes;
    auto host = Host::New(std::move(cfg)).value();
    host->SetGeneration(1);
    CountingSender sink;
    host->SetSenderForGeneration("bench", 1, sink.Func());
    qv::json::Value m = qv::json::Value::object();
    m["type"] = "command_submit";
    m["session_id"] = "bench";
    m["generation"] = 1;
    m["job_id"] = "job-bench-" + std::to_string(n++);
    m["command"] = "cat " + f.file.string();
    host->HandleMessageFor("bench", 1, qv::json::Write(m));
    std::unique_lock lock(sink.mu);
    if (!sink.cv.wait_for(lock, std::chrono::seconds(120), [&] { return sink.ended; })) {
      state.SkipWithError("the job did not end");
      return;
    }
    messages += sink.messages;
    cpu += sink.cpu_at_end - cpu0;
    switches += sink.switches_at_end - switches0;
    state.SetIterationTime(std::chrono::duration<double>(sink.ended_at - t0).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  // The console's threads' CPU per byte of live output, which the load of
  // the machine changes far less than the rate.
  state.counters["cpu_ns_per_byte"] =
      benchmark::Counter(cpu * 1e9 / static_cast<double>(state.iterations() * kFileBytes));
  state.counters["switches_per_mib"] = benchmark::Counter(
      switches * (1 << 20) / static_cast<double>(state.iterations() * kFileBytes));
  state.counters["events"] =
      benchmark::Counter(static_cast<double>(messages) / static_cast<double>(state.iterations()));
}
BENCHMARK(ConsoleCat)->Name("Console/Cat")->Unit(benchmark::kMillisecond)->UseManualTime();

void PipeFloor(benchmark::State& state) {
  const OutputFile& f = Shared();
  for (auto _ : state) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    const std::string cmd = "cat " + f.file.string();
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                    const_cast<char*>(cmd.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    if (rc != 0) {
      ::close(p[0]);
      state.SkipWithError("spawn");
      return;
    }
    char buf[4096];
    std::size_t total = 0;
    for (;;) {
      const ssize_t got = ::read(p[0], buf, sizeof buf);
      if (got <= 0) break;
      total += static_cast<std::size_t>(got);
      benchmark::DoNotOptimize(buf);
    }
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (total != kFileBytes) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(PipeFloor)->Name("Console/PipeFloor")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
