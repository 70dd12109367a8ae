// The window's payload: one BuildViewPayload (screen model, every block, the
// labels, the consent view where a request is pending) for each preview state
// in English, and the same followed by writing the JSON text the page
// receives. The goal is under 2 ms per payload; the page fetches one after
// every change of the controller.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/json.h"
#include "desktop/screen/catalogue.h"
#include "desktop/screen/payload.h"

namespace {

using qv::desktop::PreviewStates;

void BM_BuildPayload(benchmark::State& state) {
  const auto& s = PreviewStates()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(s.name);
  const qv::desktop::PayloadInput in = qv::desktop::PreviewPayloadInput(s, "en");
  for (auto _ : state) benchmark::DoNotOptimize(qv::desktop::BuildViewPayload(in));
}

void BM_BuildAndWritePayload(benchmark::State& state) {
  const auto& s = PreviewStates()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(s.name);
  const qv::desktop::PayloadInput in = qv::desktop::PreviewPayloadInput(s, "en");
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = qv::json::Write(qv::desktop::BuildViewPayload(in));
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void EveryState(benchmark::internal::Benchmark* b) {
  for (std::size_t i = 0; i < PreviewStates().size(); ++i) b->Arg(static_cast<int>(i));
}

BENCHMARK(BM_BuildPayload)->Apply(EveryState)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildAndWritePayload)->Apply(EveryState)->Unit(benchmark::kMicrosecond);

}  // namespace
