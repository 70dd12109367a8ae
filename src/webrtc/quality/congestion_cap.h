// The manual congestion cap: while the viewer has chosen a manual quality
// (the ladder is off), heavy loss on the primary stream lowers the encoder's
// bitrate below the manual value, probes back up in steps and finally
// restores the manual value.
//
// Pure logic on values: the peer calls Step once a second from the automatic
// quality loop under its own lock, with the floor gate's signals and the
// pacer's sent rate. Not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "webrtc/quality/auto_ladder.h"

namespace qv::webrtc {

struct CapStepInput {
  LadderTime now;
  std::int64_t manual_bps = 0;  // the manual bitrate (M)
  bool congested = false;       // the floor gate is suppressed
  bool window_known = false;
  std::int64_t sent_bps = 0;  // what the pacer sent this step (S)
  bool keyframe_storm = false;
  double window_loss = 0;     // percent, last 2 s
  double aggregate_loss = 0;  // percent, the gate's last evaluation
};

struct CapResult {
  std::int64_t cap_bps = 0;  // 0: no cap
  bool changed = false;
  std::string reason;
};

class ManualCongestionCap {
 public:
  CapResult Step(const CapStepInput& in);
  // Back to no cap, nothing remembered.
  void Reset() { *this = ManualCongestionCap(); }

  std::int64_t cap_bps() const { return cap_bps_; }
  int backoff() const { return backoff_; }
  std::int64_t ceiling_bps() const { return ceiling_bps_; }

 private:
  CapResult Unchanged() const { return {cap_bps_, false, ""}; }
  CapResult Release(const std::string& reason);
  CapResult Raise(double factor, const std::string& reason);
  CapResult StepDown(double loss, std::int64_t peak, const std::string& reason,
                     std::chrono::nanoseconds min_gap);

  const CapStepInput* in_ = nullptr;  // the step being taken

  std::int64_t cap_bps_ = 0;
  LadderTime last_change_, last_down_, restored_at_;
  std::int64_t ceiling_bps_ = 0;
  LadderTime ceiling_at_;
  std::int64_t episode_min_bps_ = 0;
  LadderTime last_raise_;
  int backoff_ = 0;
  bool backoff_counted_ = false;
  bool storm_applied_ = false;
  double raise_loss_ = 0;
  double last_down_loss_ = 0;
  int residual_samples_ = 0;
  std::int64_t prev_sent_bps_ = 0;
};

}  // namespace qv::webrtc
