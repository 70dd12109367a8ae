// How much padding the pacer asks for so that the rate it sends keeps up
// with the bandwidth estimate while the encoders send less. The estimator
// only grows a little past what the feedback shows got through (1.5 x the
// acknowledged rate): a still screen that sends a few hundred kb/s would
// hold the estimate there, and the quality ladder could never climb. Padding
// fills the gap up to the estimate, so the delay and loss the feedback shows
// are those of the rate we claim, and the estimate rises only as far as the
// link carries it.
//
// A byte level refilled at the padding target and drained by every byte
// sent (media, repairs, audio, padding): media that ran above the target
// leaves a debt padding does not refill, and an idle spell banks at most a
// short burst. Padding is asked for only while nothing waits in the queues.
//
// Plain logic on instants given by the caller; no clock, no lock.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/clock.h"

namespace qv::rtc::pacing {

class PaddingPlanner {
 public:
  // Padding is never worth more than this many times what the encoders are
  // configured to send: beyond it the estimate already covers any step the
  // quality ladder could take.
  static constexpr double kEncoderFactor = 4.0;
  // Nor more than this in absolute terms: a fast local link needs no proof.
  static constexpr std::int64_t kMaxPaddingBps = 10'000'000;
  // The most an idle spell banks, and the most debt media above the target
  // leaves, each as time at the target.
  static constexpr std::chrono::milliseconds kMaxCredit{20};
  static constexpr std::chrono::milliseconds kMaxDebt{500};
  // Smaller requests wait for the next tick: a packet of a few bytes costs
  // a whole header.
  static constexpr std::int64_t kMinRequestBytes = 200;
  // The rate padding fills to follows a falling target at once but a rising
  // one only this fast (a factor per second), the estimator's own growth.
  // Padding costs the receiver a packet per MTU: a probe that lifts the
  // estimate from 2 to 8 Mb/s at once would otherwise turn a still screen
  // into hundreds of packets a second from one tick to the next, which a
  // busy receiver falls behind on. The probe has already proved the rate; padding only
  // keeps what is sent near it, and may take its time.
  static constexpr double kRampPerSecond = 1.08;

  // The rate (b/s) padding fills up to: the estimate, capped by the two
  // limits above and by the path's ceiling (`ceiling_bps`, 0 or below: none),
  // since the service sets that ceiling on what the session may send at all;
  // 0 when no encoder is configured (nothing to pad for).
  static std::int64_t Target(std::int64_t estimate_bps, std::int64_t encoder_bps,
                             std::int64_t ceiling_bps = 0);

  explicit PaddingPlanner(Clock::MonoTime now) : last_(now) {}

  // Every packet that left the pacer, padding included.
  void OnSent(std::int64_t bytes) { level_ -= static_cast<double>(bytes); }

  // The padding bytes to ask for at `now`, at `target_bps` (from Target),
  // reached by the ramp above from the first target given; `idle`: no media
  // or repair waits in the pacer. 0 when none is due.
  std::int64_t Due(Clock::MonoTime now, std::int64_t target_bps, bool idle);

  double level() const { return level_; }

 private:
  Clock::MonoTime last_;
  double level_ = 0;     // bytes
  double rate_bps_ = 0;  // what the level refills at; 0 until the first target
};

}  // namespace qv::rtc::pacing
