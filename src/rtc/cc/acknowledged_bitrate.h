// The rate the receiver acknowledged, from the arrival times and sizes in
// transport-wide feedback: bytes are summed over windows of arrival time
// (500 ms until the first estimate, 150 ms after) and each window's rate is
// blended in with a weight that shrinks as it strays from the estimate, so one
// bursty window moves it little. Not thread-safe: the estimator owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace qv::rtc::cc {

class AcknowledgedBitrate {
 public:
  using Micros = std::chrono::microseconds;

  static constexpr Micros kInitialWindow = std::chrono::milliseconds(500);
  static constexpr Micros kWindow = std::chrono::milliseconds(150);

  // One acknowledged packet, fed in arrival order (receiver clock).
  void OnPacket(Micros arrival_time, std::int64_t size_bytes);

  std::optional<std::int64_t> BitrateBps() const;

 private:
  // Closes the window when it is full; returns its rate in kbps.
  std::optional<double> UpdateWindow(Micros now, std::int64_t bytes, Micros window);

  std::optional<Micros> prev_time_;
  Micros current_window_{0};
  std::int64_t sum_bytes_ = 0;
  double estimate_kbps_ = -1;
  double variance_ = 50;
};

}  // namespace qv::rtc::cc
