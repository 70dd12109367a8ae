// Filter taps of the general path: for each destination index along one axis,
// the run of source indexes it reads and their 12-bit fixed-point weights.
#pragma once

#include <cstdint>
#include <vector>

namespace qv::bgrascale {

// The filter of the general path. Values other than kArea act as kTriangle.
enum class Kernel : int {
  kTriangle = 0,
  kArea = 1,
};

// The weights of one destination index add up to exactly this.
inline constexpr int kTapOne = 4096;

// Taps of one axis. Index i of the destination reads source indexes
// start[i] .. start[i] + n[i] - 1 with weights w[off[i]] .. w[off[i] + n[i] - 1].
//
// The padded form holds the same weights laid out for the row kernels: every
// index reads exactly `max` source indexes from pad_start[i] (never past the
// source's end), with zero weights where the real taps do not reach, so the
// kernels run without a per-pixel tap count. pad_w is index-major:
// pad_w[i * max + t].
struct Taps {
  std::vector<std::int32_t> start;
  std::vector<std::int32_t> n;
  std::vector<std::int32_t> off;
  std::vector<std::uint16_t> w;
  int max = 0;

  std::vector<std::int32_t> pad_start;
  std::vector<std::uint16_t> pad_w;
};

// Builds the taps for a source of src_len indexes scaled to dst_len (both at
// least 1). False, with `out` in an unspecified state, when the taps would not
// fit 32-bit offsets. May throw std::bad_alloc.
bool BuildTaps(int src_len, int dst_len, Kernel kernel, Taps& out);

}  // namespace qv::bgrascale
