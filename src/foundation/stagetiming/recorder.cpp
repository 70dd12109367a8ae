#include "foundation/stagetiming/recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>

namespace qv::stagetiming {
namespace {

double Millis(Duration d) { return static_cast<double>(d.count()) / 1e6; }

// Index of the q-quantile among k sorted values: floor(q * (k - 1)), the
// product in floating point as the log format has always computed it.
std::size_t QuantileIndex(double q, std::size_t k) {
  return static_cast<std::size_t>(q * static_cast<double>(k - 1));
}

}  // namespace

void Recorder::Observe(std::string_view stage, Duration d) {
  if (stage.empty() || d < Duration::zero()) return;
  std::lock_guard lock(mu_);
  auto it = stages_.find(stage);
  if (it == stages_.end()) {
    it = stages_.emplace(std::string(stage), Stage{}).first;
    order_.emplace_back(stage);
  }
  Stage& s = it->second;
  s.window[static_cast<std::size_t>(s.window_n % static_cast<std::int64_t>(kWindowSize))] = d;
  ++s.window_n;
  ++s.window_seen;
  ++s.total_n;
  // A pathological duration must not wrap the sum (signed overflow is
  // undefined); a saturated sum still shows that something was huge.
  Duration::rep sum = 0;
  if (__builtin_add_overflow(s.total_sum.count(), d.count(), &sum)) {
    sum = std::numeric_limits<Duration::rep>::max();
  }
  s.total_sum = Duration(sum);
  s.total_max = std::max(s.total_max, d);
}

std::string Recorder::Window() {
  std::lock_guard lock(mu_);
  std::string out;
  std::array<Duration, kWindowSize> sorted;
  for (const std::string& name : order_) {
    Stage& s = stages_.find(name)->second;
    if (s.window_seen <= 0) continue;
    const std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(s.window_n, kWindowSize));
    std::copy_n(s.window.begin(), k, sorted.begin());
    std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k));
    if (!out.empty()) out.push_back(' ');
    fmt::format_to(std::back_inserter(out), "{}={}:{:.1f}/{:.1f}/{:.1f}", name, s.window_seen,
                   Millis(sorted[QuantileIndex(0.5, k)]), Millis(sorted[QuantileIndex(0.95, k)]),
                   Millis(sorted[k - 1]));
    s.window_n = 0;
    s.window_seen = 0;
  }
  return out;
}

std::string Recorder::Total() {
  std::lock_guard lock(mu_);
  std::string out;
  for (const std::string& name : order_) {
    const Stage& s = stages_.find(name)->second;
    if (s.total_n <= 0) continue;
    if (!out.empty()) out.push_back(' ');
    const double mean = Millis(s.total_sum) / static_cast<double>(s.total_n);
    fmt::format_to(std::back_inserter(out), "{}={}:{:.1f}/{:.1f}", name, s.total_n, mean,
                   Millis(s.total_max));
  }
  return out;
}

}  // namespace qv::stagetiming
