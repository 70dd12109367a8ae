// Per-stage durations of a frame's journey (capture, fit, encode, write, and
// stages that capture sources and encoders report), summarised for the log.
//
// A Recorder keeps, per stage, the last 256 durations of the current window
// and running totals over its life. Window() renders
// "name=n:p50/p95/max ..." in milliseconds and starts a new window; Total()
// renders "name=n:avg/max ..." and resets nothing. Stages appear in the order
// they were first observed. Observe, Window and Total may be called from
// different threads; Observe does fixed work and allocates only for a new
// stage name.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qv::stagetiming {

using Duration = std::chrono::nanoseconds;

// One stage's duration, as capture sources and encoders report them.
struct Sample {
  std::string name;
  Duration d{};
};

class Recorder {
 public:
  static constexpr std::size_t kWindowSize = 256;

  Recorder() = default;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Adds one duration to `stage`. An empty name or a negative duration is
  // ignored; zero counts.
  void Observe(std::string_view stage, Duration d);

  // Each stage observed since the last window, as "name=n:p50/p95/max" with
  // one decimal of milliseconds, separated by blanks; the percentiles cover
  // the newest 256 samples while n counts all of them. Empty when nothing
  // was observed. Starts a new window.
  std::string Window();

  // Each stage ever observed, as "name=n:avg/max" with one decimal of
  // milliseconds, separated by blanks.
  std::string Total();

 private:
  struct Stage {
    std::array<Duration, kWindowSize> window{};
    std::int64_t window_n = 0;     // next slot is window_n % kWindowSize
    std::int64_t window_seen = 0;  // the count printed by Window
    std::int64_t total_n = 0;
    Duration total_sum{};  // saturates rather than wrapping
    Duration total_max{};
  };

  std::mutex mu_;
  std::map<std::string, Stage, std::less<>> stages_;  // guarded by mu_
  std::vector<std::string> order_;                    // guarded by mu_
};

}  // namespace qv::stagetiming
