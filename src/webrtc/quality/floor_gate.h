// Turns the primary stream's RTCP receiver reports into loss windows and
// decides whether the manual bitrate floor is suppressed. Its suppression is
// the congestion cap's signal, its 2-second window a loss input of the cap
// and of the ladder.
//
// Pure logic on values; the peer feeds it under its own lock from the RTCP
// reader. Not thread-safe.
#pragma once

#include <cstdint>
#include <deque>

#include "webrtc/quality/auto_ladder.h"

namespace qv::webrtc {

struct FloorVerdict {
  bool allowed = true;  // the manual floor applies
  bool changed = false;
  double aggregate_loss = 0;  // percent
};

class ManualFloorGate {
 public:
  // One receiver-report block: the extended highest sequence number and the
  // cumulative lost count, as the viewer reported them.
  FloorVerdict ObserveReport(std::uint32_t seq, std::uint32_t cumulative_lost, LadderTime now);
  void Reset() { *this = ManualFloorGate(); }

  bool suppressed() const { return suppressed_; }
  bool window_known() const { return window_known_; }
  double window_loss() const { return window_loss_; }
  double aggregate_loss() const { return last_agg_loss_; }

 private:
  struct Sample {
    LadderTime start, end;
    std::uint64_t lost, expected;
  };
  void UpdateWindow(LadderTime now);

  std::deque<Sample> samples_;
  std::uint32_t prev_seq_ = 0, prev_lost_ = 0;
  LadderTime prev_at_;
  bool have_prev_ = false;
  bool suppressed_ = false;
  LadderTime epoch_;
  double last_agg_loss_ = 0;
  std::uint64_t last_lost_ = 0, last_expected_ = 0;
  double window_loss_ = 0;
  bool window_known_ = false;
};

}  // namespace qv::webrtc
