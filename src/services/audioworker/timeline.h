// The continuous 48 kHz sample timeline that the supervisor places every
// worker run's frames on, so that a restart or a Stop and Start neither
// rewinds nor compresses time. Plain logic: no lock, no clock; the
// supervisor guards it.
#pragma once

#include <cstdint>

#include "core/clock.h"
#include "services/audioworker/protocol.h"

namespace qv::audioworker {

class Timeline {
 public:
  // The offset that a run whose first frame is `f`, captured at `at`, adds
  // to its own sample indexes: the first frame ever starts the timeline at
  // 0; later runs continue from the last delivered frame's end, plus the
  // time between that frame and this one less this frame's own duration.
  std::int64_t Offset(const Frame& f, Clock::WallTime at) const;
  // Places `f` (with its run's offset) and numbers it; never before the end
  // of the last delivered frame.
  void Place(Frame& f, Clock::WallTime at, std::int64_t offset);

 private:
  bool have_last_ = false;
  std::uint64_t last_end_ = 0;
  Clock::WallTime last_at_{};
  std::uint64_t seq_ = 0;
};

}  // namespace qv::audioworker
