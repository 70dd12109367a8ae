// Row kernels of the scaler's paths. Each works on whole rows, holds no state
// and touches only the memory it is given, so bands can run them in parallel.
//
// They are written as plain loops and the compiler's generic vector types,
// and compiled once per instruction-set level; the caller names the level
// (BestIsa() for this machine), so tests can run every level the machine has
// and show they agree bit for bit.
#pragma once

#include <cstdint>
#include <vector>

#include "video/bgrascale/taps.h"

namespace qv::bgrascale::rows {

// Instruction-set levels the kernels are compiled for: x86-64 (SSE2),
// x86-64-v3 (AVX2) and x86-64-v4 (AVX-512). Other architectures have only
// kBaseline.
enum class Isa {
  kBaseline,
  kAvx2,
  kAvx512,
};

// The highest level this machine runs.
Isa BestIsa();
// Every level this machine runs, lowest first.
std::vector<Isa> SupportedIsas();

// One destination row of the 2x2 box: pixel x averages pixels 2x and 2x + 1
// of the two source rows, (sum + 2) / 4 per byte.
void Box2(Isa isa, const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* dst,
          int dst_width);

// One destination row of the NxN box (n = 3..8) from the n source rows that
// start at `src`, `stride` bytes apart. `sums` holds 4 x n x dst_width
// entries of scratch.
void BoxN(Isa isa, int n, const std::uint8_t* src, std::int64_t stride, std::uint16_t* sums,
          std::uint8_t* dst, int dst_width);

// How the horizontal pass of one axis runs: destination pixels in blocks of
// eight, each block reading one window of `regs` x 8 source pixels that holds
// all of its taps, so the taps are picked from registers rather than gathered
// from memory; pixels past the last whole block (or all of them, when the
// taps are too wide for a window) take the plain per-pixel loop.
struct HorizontalPlan {
  int regs = 0;  // 1, 2 or 4 registers of 8 pixels; 0: no blocks
  int taps = 0;  // taps per pixel in the blocks, 1..8
  int blocks = 0;
  std::vector<std::int32_t> base;  // first window pixel per block
  // Per block 8 window positions of the first tap, in the lane order the
  // kernel unpacks them in.
  std::vector<std::uint32_t> index;
  // Per block and tap, 32 lanes (8 pixels x 4 bytes): the weight split as
  // high = w >> 4 and low = w & 15, so that every product and sum stays
  // within 16 bits (the high parts of one pixel add up to at most 256, the
  // low parts of at most 8 taps to 8 x 15 x 255).
  std::vector<std::uint16_t> high;
  std::vector<std::uint16_t> low;
};

// Plans the horizontal pass for `taps` over a source row of src_width pixels.
// May throw std::bad_alloc.
void PlanHorizontal(const Taps& taps, int src_width, HorizontalPlan& plan);

// The horizontal pass of one source row into `out` (4 x dst_width entries):
// for each pixel and byte, (sum of weight x byte over the taps + 8) >> 4.
void Horizontal(Isa isa, const HorizontalPlan& plan, const Taps& taps, const std::uint8_t* src,
                std::uint16_t* out, int dst_width);

// The vertical pass: dst[j] = (sum over t of w[t] x rows[t][j] + 2^19) >> 20
// for j below len. `acc` (len entries) is scratch used when n exceeds 8.
void Vertical(Isa isa, const std::uint16_t* const* rows, const std::uint16_t* w, int n,
              std::int64_t len, std::uint8_t* dst, std::uint32_t* acc);

}  // namespace qv::bgrascale::rows
