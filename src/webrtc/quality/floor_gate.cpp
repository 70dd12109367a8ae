#include "webrtc/quality/floor_gate.h"

#include <algorithm>

namespace qv::webrtc {
namespace {
using namespace std::chrono_literals;
}  // namespace

FloorVerdict ManualFloorGate::ObserveReport(std::uint32_t seq, std::uint32_t cumulative_lost,
                                            LadderTime now) {
  if (!have_prev_) {
    have_prev_ = true;
    prev_seq_ = seq;
    prev_lost_ = cumulative_lost;
    prev_at_ = now;
    return {!suppressed_, false, last_agg_loss_};
  }
  const LadderTime start = std::min(prev_at_, now);
  // Counters that run backwards (a reset receiver, a reordered report) give
  // an empty sample, never a negative count.
  const std::uint32_t seq_delta = seq - prev_seq_;
  const std::uint64_t expected = seq_delta > (1u << 31) ? 0 : seq_delta;
  std::uint64_t lost = cumulative_lost >= prev_lost_ ? cumulative_lost - prev_lost_ : 0;
  lost = std::min(lost, expected);
  prev_seq_ = seq;
  prev_lost_ = cumulative_lost;
  prev_at_ = now;

  std::erase_if(samples_, [&](const Sample& s) { return now - s.end > 5s; });
  if (expected > 0) samples_.push_back({start, now, lost, expected});
  UpdateWindow(now);

  if (suppressed_) {
    // At least 3 s suppressed, then 3 s under 5 % loss to come back.
    if (now - epoch_ < 3s) return {false, false, last_agg_loss_};
    std::uint64_t sum_expected = 0, sum_lost = 0;
    for (const Sample& s : samples_) {
      if (now - s.end <= 3s) {
        sum_expected += s.expected;
        sum_lost += s.lost;
      }
    }
    if (sum_expected >= 60 && sum_lost * 100 >= sum_expected * 5) {
      return {false, false, last_agg_loss_};
    }
    last_lost_ = sum_lost;
    last_expected_ = sum_expected;
    last_agg_loss_ = sum_expected == 0
                         ? 0
                         : static_cast<double>(sum_lost) / static_cast<double>(sum_expected) * 100;
    suppressed_ = false;
    epoch_ = now;
    samples_.clear();
    return {true, true, last_agg_loss_};
  }

  std::uint64_t sum_expected = 0, sum_lost = 0;
  for (auto it = samples_.rbegin(); it != samples_.rend() && now - it->start <= 5s; ++it) {
    sum_expected += it->expected;
    sum_lost += it->lost;
    if (samples_.back().end - it->start >= 1s && sum_expected >= 100) {
      last_lost_ = sum_lost;
      last_expected_ = sum_expected;
      last_agg_loss_ = static_cast<double>(sum_lost) / static_cast<double>(sum_expected) * 100;
      if (sum_lost * 100 > sum_expected * 10) {
        suppressed_ = true;
        epoch_ = now;
        samples_.clear();
        return {false, true, last_agg_loss_};
      }
      return {true, false, last_agg_loss_};
    }
  }
  return {true, false, last_agg_loss_};
}

void ManualFloorGate::UpdateWindow(LadderTime now) {
  std::uint64_t expected = 0, lost = 0;
  for (const Sample& s : samples_) {
    if (now - s.end <= 2s) {
      expected += s.expected;
      lost += s.lost;
    }
  }
  window_known_ = expected >= 20;
  window_loss_ =
      window_known_ ? static_cast<double>(lost) / static_cast<double>(expected) * 100 : 0;
}

}  // namespace qv::webrtc
