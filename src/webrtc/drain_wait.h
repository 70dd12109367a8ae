// How long a sender that waits for a channel's queue to drain sleeps before
// it reads the queue again. Polling at a fixed short interval costs a
// wake-up (a system call and a switch) per interval for as long as the
// drain takes, which at a slow channel is hundreds per megabyte; sleeping
// most of the time the drain is expected to take costs a few.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace qv::webrtc {

struct DrainWait {
  std::chrono::nanoseconds first;    // also the shortest sleep
  std::chrono::nanoseconds longest;  // bounds what a sudden faster drain overshoots
};

// `before` bytes were queued when the sender began a sleep of `slept`, `now`
// are queued after it, and the sender waits for `resume`. The next sleep
// covers three quarters of the time the rest would take at the rate just
// seen, so a slower drain is met by the next reading; without a drain
// seen, the shortest sleep.
inline std::chrono::nanoseconds NextDrainSleep(const DrainWait& w, std::uint64_t before,
                                               std::uint64_t now, std::chrono::nanoseconds slept,
                                               std::uint64_t resume) {
  if (now <= resume || before <= now || slept <= std::chrono::nanoseconds::zero()) return w.first;
  const double per_byte = static_cast<double>(slept.count()) / static_cast<double>(before - now);
  const double rest = per_byte * static_cast<double>(now - resume) * 0.75;
  if (rest >= static_cast<double>(w.longest.count())) return w.longest;
  return std::max(w.first, std::chrono::nanoseconds(static_cast<std::int64_t>(rest)));
}

}  // namespace qv::webrtc
