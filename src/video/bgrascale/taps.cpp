#include "video/bgrascale/taps.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv::bgrascale {
namespace {

// The raw weights of destination index i before trimming, for source indexes
// first .. first + count - 1, clipped on the fly to what the trimming would
// keep: a weight whose index lies before 0 or from src_len on is dropped while
// more than one weight remains, so only the surviving run is ever computed.
struct Window {
  std::int64_t first = 0;
  std::int64_t count = 0;
};

Window Clip(std::int64_t first, std::int64_t count, std::int64_t src_len) {
  if (first < 0) {
    const std::int64_t drop = std::min(-first, count - 1);
    first += drop;
    count -= drop;
  }
  if (first + count > src_len) {
    const std::int64_t drop = std::min(first + count - src_len, count - 1);
    count -= drop;
  }
  return {first, count};
}

}  // namespace

bool BuildTaps(int src_len, int dst_len, Kernel kernel, Taps& out) {
  const double f = static_cast<double>(src_len) / static_cast<double>(dst_len);
  const bool area = kernel == Kernel::kArea;

  out.start.assign(dst_len, 0);
  out.n.assign(dst_len, 0);
  out.off.assign(dst_len, 0);
  out.w.clear();
  out.max = 0;

  std::vector<double> ws;
  std::int64_t total = 0;
  for (int i = 0; i < dst_len; ++i) {
    // Every candidate index and its weight, in the kernel's own terms.
    std::int64_t first = 0;
    std::int64_t count = 0;
    double c = 0;
    double s = 0;
    if (area) {
      const auto lo = static_cast<std::int64_t>(std::floor(i * f));
      const auto hi = static_cast<std::int64_t>(std::ceil((i + 1) * f));
      first = lo;
      count = std::max(hi - 1, lo) - lo + 1;
    } else {
      s = std::max(f, 1.0);
      c = (i + 0.5) * f;
      first = static_cast<std::int64_t>(std::floor(c - s));
      count = static_cast<std::int64_t>(std::ceil(c + s)) - 1 - first + 1;
    }
    const Window win = Clip(first, std::max<std::int64_t>(count, 1), src_len);
    auto weight = [&](std::int64_t k) {
      const double kd = static_cast<double>(k);
      if (area) {
        return std::max(0.0, std::min((i + 1) * f, kd + 1) - std::max(i * f, kd));
      }
      return std::max(0.0, 1 - std::abs(kd + 0.5 - c) / s);
    };
    ws.resize(static_cast<std::size_t>(win.count));
    for (std::int64_t t = 0; t < win.count; ++t) ws[t] = weight(win.first + t);

    std::int64_t start = std::clamp<std::int64_t>(win.first, 0, src_len - 1);
    std::size_t lo = 0;
    std::size_t hi = ws.size();
    while (hi - lo > 1 && ws[lo] <= 0) {
      ++lo;
      ++start;
    }
    while (hi - lo > 1 && ws[hi - 1] <= 0) --hi;
    double sum = 0;
    for (std::size_t t = lo; t < hi; ++t) sum += ws[t];
    if (sum <= 0) {
      ws.assign(1, 1.0);
      lo = 0;
      hi = 1;
      sum = 1.0;
    }

    const std::size_t n = hi - lo;
    if (total + static_cast<std::int64_t>(n) > std::numeric_limits<std::int32_t>::max()) {
      return false;
    }
    out.start[i] = static_cast<std::int32_t>(start);
    out.n[i] = static_cast<std::int32_t>(n);
    out.off[i] = static_cast<std::int32_t>(total);
    total += static_cast<std::int64_t>(n);
    out.max = std::max(out.max, static_cast<int>(n));

    const std::size_t base = out.w.size();
    int rounded_total = 0;
    std::size_t largest = base;
    for (std::size_t t = lo; t < hi; ++t) {
      const auto q = static_cast<std::uint16_t>(std::round(ws[t] / sum * kTapOne));
      out.w.push_back(q);
      rounded_total += q;
      if (q > out.w[largest]) largest = out.w.size() - 1;
    }
    const int fix = kTapOne - rounded_total;
    if (out.w[largest] + fix >= 0) {
      out.w[largest] = static_cast<std::uint16_t>(out.w[largest] + fix);
    } else {
      // Only at extreme reductions (thousands of source pixels to one) can
      // rounding overshoot by more than the largest weight holds; moving the
      // whole excess onto one unsigned weight would wrap it and break every
      // sum the row kernels rely on, so the excess is taken one unit at a
      // time from the weights in turn instead.
      int excess = -fix;
      while (excess > 0) {
        for (std::size_t t = base; t < out.w.size() && excess > 0; ++t) {
          if (out.w[t] > 0) {
            --out.w[t];
            --excess;
          }
        }
      }
    }
  }

  // The padded form for the row kernels.
  const int m = out.max;
  out.pad_start.assign(dst_len, 0);
  out.pad_w.assign(static_cast<std::size_t>(dst_len) * m, 0);
  for (int i = 0; i < dst_len; ++i) {
    // start + n never passes src_len, and so max never exceeds it.
    const std::int32_t ps = std::min(out.start[i], src_len - m);
    out.pad_start[i] = ps;
    const int shift = out.start[i] - ps;
    for (int t = 0; t < out.n[i]; ++t) {
      out.pad_w[static_cast<std::size_t>(i) * m + shift + t] = out.w[out.off[i] + t];
    }
  }
  return true;
}

}  // namespace qv::bgrascale
