// Resizing of 4-byte-per-pixel images (BGRA or RGBA: all four bytes are
// treated alike) fast enough for every captured frame.
//
// A Scaler picks the cheapest exact path for a size pair: a plain copy, a 2x2
// box average, an NxN box average for integer factors 3 to 8, or a general
// separable filter with 12-bit fixed-point taps. Destination rows are split
// into bands of at least 64 rows that run in parallel: band 0 on the calling
// thread, the others on worker threads the Scaler owns and wakes per call.
//
// A Scaler serves one Scale call at a time; its owner serialises calls (and
// setter calls). Taps and scratch rows are kept between calls, so a stream of
// frames of one geometry allocates nothing after the first call.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "video/bgrascale/taps.h"

namespace qv::bgrascale {

enum class Path {
  kInvalid,
  kCopy,
  kBox2,
  kBoxN,
  kGeneral,
};

// "invalid", "copy", "box2", "boxN" or "general".
std::string_view PathText(Path path);
// Lets Sprintf print a Path with %s and %v.
std::string FormatValue(Path path);

// The path for scaling src_width x src_height to dst_width x dst_height:
// kInvalid when any size is below 1, kCopy for equal sizes, kBox2 / kBoxN
// when both source sides are the destination sides times one integer N (2,
// or 3 to 8), else kGeneral (different or non-integer factors, larger N, any
// enlargement).
Path PathFor(int src_width, int src_height, int dst_width, int dst_height);

class Scaler {
 public:
  Scaler();
  ~Scaler();
  Scaler(const Scaler&) = delete;
  Scaler& operator=(const Scaler&) = delete;

  // Filter of the general path (default kTriangle).
  Kernel kernel() const { return kernel_; }
  void set_kernel(Kernel kernel) { kernel_ = kernel; }

  // Most bands to run at once; 0 or less (the default) means half the
  // processors this process may run on (at least one).
  int workers() const { return workers_; }
  void set_workers(int workers) { workers_ = workers; }

  // When set, the box paths are replaced by the general path.
  bool no_box() const { return no_box_; }
  void set_no_box(bool no_box) { no_box_ = no_box; }

  // PathFor, except that with no_box() set kBox2 and kBoxN become kGeneral.
  Path PathFor(int src_width, int src_height, int dst_width, int dst_height) const;

  // The number of bands a destination of dst_height rows is split into.
  int BandsFor(int dst_height) const;

  // Scales the source image into the destination; strides are in bytes.
  // Returns false, writing nothing, when the path is kInvalid, a stride is
  // smaller than 4 x its width, a buffer is shorter than
  // 4 x width + stride x (height - 1), or memory for the filter cannot be
  // had. The two images must not overlap.
  bool Scale(std::span<std::uint8_t> dst, int dst_stride, int dst_width, int dst_height,
             std::span<const std::uint8_t> src, int src_stride, int src_width, int src_height);

 private:
  struct State;

  Kernel kernel_ = Kernel::kTriangle;
  int workers_ = 0;
  bool no_box_ = false;
  std::unique_ptr<State> state_;
};

}  // namespace qv::bgrascale
