#include "services/audioworker/timeline.h"

#include <chrono>

namespace qv::audioworker {

std::int64_t Timeline::Offset(const Frame& f, Clock::WallTime at) const {
  if (!have_last_) return -static_cast<std::int64_t>(f.sample_index);
  const auto duration = std::chrono::nanoseconds(std::int64_t{f.samples} * 1'000'000'000 / 48000);
  auto gap = std::chrono::duration_cast<std::chrono::nanoseconds>(at - last_at_) - duration;
  if (gap < std::chrono::nanoseconds::zero()) gap = std::chrono::nanoseconds::zero();
  const std::int64_t secs = gap.count() / 1'000'000'000;
  const std::int64_t rem = gap.count() % 1'000'000'000;
  const std::int64_t samples = secs * 48000 + rem * 48000 / 1'000'000'000;
  return samples + static_cast<std::int64_t>(last_end_) - static_cast<std::int64_t>(f.sample_index);
}

void Timeline::Place(Frame& f, Clock::WallTime at, std::int64_t offset) {
  auto index = static_cast<std::uint64_t>(static_cast<std::int64_t>(f.sample_index) + offset);
  if (have_last_ && index < last_end_) index = last_end_;
  f.sample_index = index;
  f.seq = seq_++;
  last_end_ = index + f.samples;
  last_at_ = at;
  have_last_ = true;
}

}  // namespace qv::audioworker
