#include "video/bgrascale/scaler.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "video/bgrascale/band_pool.h"
#include "video/bgrascale/checked_math.h"
#include "video/bgrascale/row_kernels.h"

namespace qv::bgrascale {
namespace {

constexpr int kMaxBands = 8;
constexpr int kRowsPerBand = 64;

// Half the processors this process may run on, at least one.
int DefaultWorkers() {
  static const int workers = [] {
    int cpus = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
    if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
    return std::max(1, cpus / 2);
  }();
  return workers;
}

template <class T>
void GrowTo(std::vector<T>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
}

}  // namespace

std::string_view PathText(Path path) {
  switch (path) {
    case Path::kInvalid:
      return "invalid";
    case Path::kCopy:
      return "copy";
    case Path::kBox2:
      return "box2";
    case Path::kBoxN:
      return "boxN";
    case Path::kGeneral:
      return "general";
  }
  return "invalid";
}

std::string FormatValue(Path path) { return std::string(PathText(path)); }

Path PathFor(int src_width, int src_height, int dst_width, int dst_height) {
  if (src_width < 1 || src_height < 1 || dst_width < 1 || dst_height < 1) return Path::kInvalid;
  if (src_width == dst_width && src_height == dst_height) return Path::kCopy;
  if (src_width % dst_width == 0 && src_height % dst_height == 0) {
    const int n = src_width / dst_width;
    if (n == src_height / dst_height) {
      if (n == 2) return Path::kBox2;
      if (n >= 3 && n <= 8) return Path::kBoxN;
    }
  }
  return Path::kGeneral;
}

// Scratch of one band; sized on first use for a geometry and then reused.
struct BandScratch {
  std::vector<std::uint16_t> ring;  // vertical max rows of 4 x dst width
  std::vector<std::int32_t> tags;   // source row held by each ring row, -1 none
  std::vector<const std::uint16_t*> picked;
  std::vector<std::uint32_t> acc;   // one row, for tall vertical filters
  std::vector<std::uint16_t> sums;  // box N column sums
};

struct Scaler::State {
  const rows::Isa isa = rows::BestIsa();
  // Taps and plan for the cached geometry and kernel.
  bool have_taps = false;
  int src_width = 0;
  int src_height = 0;
  int dst_width = 0;
  int dst_height = 0;
  Kernel kernel = Kernel::kTriangle;
  Taps x_taps;
  Taps y_taps;
  rows::HorizontalPlan plan;

  std::vector<BandScratch> scratch;
  // Last member: its workers stop before the scratch they write goes away.
  BandPool pool;
};

Scaler::Scaler() = default;
Scaler::~Scaler() = default;

Path Scaler::PathFor(int src_width, int src_height, int dst_width, int dst_height) const {
  const Path path = bgrascale::PathFor(src_width, src_height, dst_width, dst_height);
  if (no_box_ && (path == Path::kBox2 || path == Path::kBoxN)) return Path::kGeneral;
  return path;
}

int Scaler::BandsFor(int dst_height) const {
  const int cap = std::min(workers_ > 0 ? workers_ : DefaultWorkers(), kMaxBands);
  return std::max(1, std::min(dst_height / kRowsPerBand, cap));
}

bool Scaler::Scale(std::span<std::uint8_t> dst, int dst_stride, int dst_width, int dst_height,
                   std::span<const std::uint8_t> src, int src_stride, int src_width,
                   int src_height) {
  const Path path = PathFor(src_width, src_height, dst_width, dst_height);
  if (path == Path::kInvalid) return false;
  if (static_cast<std::int64_t>(dst_stride) < 4 * static_cast<std::int64_t>(dst_width) ||
      static_cast<std::int64_t>(src_stride) < 4 * static_cast<std::int64_t>(src_width)) {
    return false;
  }
  const auto dst_need = ImageSpan(dst_stride, dst_width, dst_height);
  const auto src_need = ImageSpan(src_stride, src_width, src_height);
  if (!dst_need || !src_need || static_cast<std::uint64_t>(*dst_need) > dst.size() ||
      static_cast<std::uint64_t>(*src_need) > src.size()) {
    return false;
  }

  std::uint8_t* const out = dst.data();
  const std::uint8_t* const in = src.data();
  const std::int64_t out_stride = dst_stride;
  const std::int64_t in_stride = src_stride;
  const std::int64_t row_bytes = 4 * static_cast<std::int64_t>(dst_width);

  if (path == Path::kCopy) {
    for (int y = 0; y < dst_height; ++y) {
      std::memcpy(out + y * out_stride, in + y * in_stride, static_cast<std::size_t>(row_bytes));
    }
    return true;
  }

  if (!state_) {
    try {
      state_ = std::make_unique<State>();
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  State& st = *state_;
  const int bands = BandsFor(dst_height);
  const int n = src_width / dst_width;

  // Everything that may allocate happens here, before any band runs, so that
  // a failure leaves the destination untouched.
  try {
    if (path == Path::kGeneral) {
      const Kernel kernel = kernel_ == Kernel::kArea ? Kernel::kArea : Kernel::kTriangle;
      if (!st.have_taps || st.src_width != src_width || st.src_height != src_height ||
          st.dst_width != dst_width || st.dst_height != dst_height || st.kernel != kernel) {
        st.have_taps = false;
        st.scratch.clear();
        if (!BuildTaps(src_width, dst_width, kernel, st.x_taps) ||
            !BuildTaps(src_height, dst_height, kernel, st.y_taps)) {
          return false;
        }
        rows::PlanHorizontal(st.x_taps, src_width, st.plan);
        st.have_taps = true;
        st.src_width = src_width;
        st.src_height = src_height;
        st.dst_width = dst_width;
        st.dst_height = dst_height;
        st.kernel = kernel;
      }
    }
    GrowTo(st.scratch, static_cast<std::size_t>(bands));
    for (int b = 0; b < bands; ++b) {
      BandScratch& s = st.scratch[b];
      if (path == Path::kBoxN) {
        const auto len = CheckedMul(row_bytes, n);
        if (!len) return false;
        GrowTo(s.sums, static_cast<std::size_t>(*len));
      } else if (path == Path::kGeneral) {
        const int ring_rows = st.y_taps.max;
        const auto ring = CheckedMul(row_bytes, ring_rows);
        if (!ring) return false;
        GrowTo(s.ring, static_cast<std::size_t>(*ring));
        GrowTo(s.tags, static_cast<std::size_t>(ring_rows));
        GrowTo(s.picked, static_cast<std::size_t>(ring_rows));
        if (ring_rows > 8) GrowTo(s.acc, static_cast<std::size_t>(row_bytes));
      }
    }
  } catch (const std::bad_alloc&) {
    st.have_taps = false;
    st.scratch.clear();
    return false;
  }

  auto band = [&](int b) {
    const int y0 = static_cast<int>(static_cast<std::int64_t>(b) * dst_height / bands);
    const int y1 = static_cast<int>(static_cast<std::int64_t>(b + 1) * dst_height / bands);
    BandScratch& s = st.scratch[b];
    switch (path) {
      case Path::kBox2:
        for (int y = y0; y < y1; ++y) {
          const std::uint8_t* r0 = in + 2 * static_cast<std::int64_t>(y) * in_stride;
          rows::Box2(st.isa, r0, r0 + in_stride, out + y * out_stride, dst_width);
        }
        break;
      case Path::kBoxN:
        for (int y = y0; y < y1; ++y) {
          rows::BoxN(st.isa, n, in + static_cast<std::int64_t>(n) * y * in_stride, in_stride,
                     s.sums.data(), out + y * out_stride, dst_width);
        }
        break;
      case Path::kGeneral: {
        const Taps& ty = st.y_taps;
        const int ring_rows = ty.max;
        std::fill(s.tags.begin(), s.tags.begin() + ring_rows, -1);
        for (int y = y0; y < y1; ++y) {
          const int first = ty.start[y];
          const int count = ty.n[y];
          for (int t = 0; t < count; ++t) {
            const int r = first + t;
            const int slot = r % ring_rows;
            std::uint16_t* ring_row = s.ring.data() + slot * row_bytes;
            if (s.tags[slot] != r) {
              rows::Horizontal(st.isa, st.plan, st.x_taps, in + r * in_stride, ring_row, dst_width);
              s.tags[slot] = r;
            }
            s.picked[t] = ring_row;
          }
          rows::Vertical(st.isa, s.picked.data(), ty.w.data() + ty.off[y], count, row_bytes,
                         out + y * out_stride, s.acc.data());
        }
        break;
      }
      case Path::kInvalid:
      case Path::kCopy:
        break;
    }
  };
  st.pool.Run(bands, band);
  return true;
}

}  // namespace qv::bgrascale
