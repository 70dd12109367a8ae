// Coverage feedback for libFuzzer from g++-built code. g++ has no
// -fsanitize=fuzzer, and the packaged libFuzzer no longer reads trace-pc, but
// it does read counters placed in its "extra counters" section: every
// instrumented block bumps the counter of a hash of its address and the
// previous block, which gives edge-like coverage. Comparisons reach libFuzzer
// directly through -fsanitize-coverage=trace-cmp.
#include <cstddef>
#include <cstdint>

namespace {
constexpr std::size_t kCounters = 1 << 16;
thread_local std::uintptr_t previous_block = 0;
}  // namespace

extern "C" {

__attribute__((section("__libfuzzer_extra_counters"), used))
std::uint8_t qv_fuzz_counters[kCounters];

__attribute__((no_sanitize_coverage, no_sanitize_address)) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t block = (pc ^ (pc >> 16)) & (kCounters - 1);
  qv_fuzz_counters[block ^ previous_block]++;
  previous_block = block >> 1;
}

// g++ also traces floating-point comparisons, which libFuzzer does not take.
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

// The integer comparison callbacks are libFuzzer's. Programs without it (the
// unit tests and tools of a build that also holds the fuzzers) link these weak
// stand-ins; in a fuzzer, libFuzzer's own definitions take their place.
#define QV_CMP_STUB(name, type) \
  __attribute__((weak, no_sanitize_coverage)) void name(type, type) {}
QV_CMP_STUB(__sanitizer_cov_trace_cmp1, std::uint8_t)
QV_CMP_STUB(__sanitizer_cov_trace_cmp2, std::uint16_t)
QV_CMP_STUB(__sanitizer_cov_trace_cmp4, std::uint32_t)
QV_CMP_STUB(__sanitizer_cov_trace_cmp8, std::uint64_t)
QV_CMP_STUB(__sanitizer_cov_trace_const_cmp1, std::uint8_t)
QV_CMP_STUB(__sanitizer_cov_trace_const_cmp2, std::uint16_t)
QV_CMP_STUB(__sanitizer_cov_trace_const_cmp4, std::uint32_t)
QV_CMP_STUB(__sanitizer_cov_trace_const_cmp8, std::uint64_t)
#undef QV_CMP_STUB
__attribute__((weak, no_sanitize_coverage)) void __sanitizer_cov_trace_switch(std::uint64_t,
                                                                              std::uint64_t*) {}

}  // extern "C"
