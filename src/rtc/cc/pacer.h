// What the send-side estimator drives: whatever paces the media it controls.
// The program may supply its own pacer; LeakyBucketPacer is the stack's.
#pragma once

#include <cstdint>

namespace qv::rtc::cc {

class Pacer {
 public:
  virtual ~Pacer() = default;

  // The estimator's target bitrate in bits per second. The pacer derives its
  // own send rate from it (a pacer drains faster than the encoder fills it, so
  // that frames do not wait behind each other). Called from whichever thread
  // fed the estimator, never under the estimator's lock.
  virtual void SetPacingRate(std::int64_t bps) = 0;
};

}  // namespace qv::rtc::cc
