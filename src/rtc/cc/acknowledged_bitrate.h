// The rate the receiver acknowledged, from the arrival times and sizes in
// transport-wide feedback: bytes are summed over windows of arrival time
// (500 ms until the first estimate, 150 ms after) and each window's rate is
// blended in with a weight that shrinks as it strays from the estimate, so one
// bursty window moves it little. Not thread-safe: the estimator owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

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

// What the receiver got over the last quarter second of arrivals, unsmoothed.
// A delay-based cut goes a little under what the link delivered while the
// queue built; the smoothed rate above weighs a window far from its
// estimate so little that, after a quiet spell (before the stream started,
// a still screen), it stays at the quiet rate for seconds after the sender
// fills the link. Not thread-safe: the estimator owns it.
class RecentReceiveRate {
 public:
  using Micros = std::chrono::microseconds;

  static constexpr Micros kWindow = std::chrono::milliseconds(250);
  // Arrivals spanning less than this are not read by their arrivals alone:
  // a receiver that stamps a backlog at once would read as a burst far
  // above the link.
  static constexpr Micros kMinSpan = std::chrono::milliseconds(150);

  // One acknowledged packet, fed in arrival order (receiver clock), with
  // its send time on the sender's clock.
  void OnPacket(Micros arrival_time, std::int64_t size_bytes, Micros send_time = Micros{0});

  // Bytes after the window's first arrival over the span to its last.
  // nullopt when the arrivals span under kMinSpan.
  std::optional<std::int64_t> BitrateBps() const;

  // For arrivals spanning under kMinSpan (a burst after a silence: a new
  // encoder's first frame after the fraction of a second it took to make
  // it), the lower of their receive rate and the rate the same packets were
  // sent at, as a probe's result is taken: a link cannot deliver faster
  // than the packets were sent, so a backlog stamped at once reads no higher
  // than its sending. nullopt when the arrivals span kMinSpan (BitrateBps
  // reads them) or either span is empty.
  std::optional<std::int64_t> BurstBitrateBps() const;

 private:
  struct Arrival {
    Micros arrival;
    std::int64_t size;
    Micros send;
  };

  std::deque<Arrival> arrivals_;
  std::int64_t bytes_ = 0;
};

}  // namespace qv::rtc::cc
