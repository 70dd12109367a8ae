#include "video/factory/rates.h"

#include <algorithm>
#include <limits>

namespace qv::video {
namespace {

// width × height × factor × fps, truncated and clamped. The product of two
// ints always fits 64 bits; the clamp happens on the real value so that a
// huge request never reaches a float-to-integer conversion out of range.
std::int64_t ScaledRate(int width, int height, int fps, double factor) {
  const std::int64_t pixels = std::int64_t{width} * std::int64_t{height};
  const double rate = static_cast<double>(pixels) * factor * static_cast<double>(fps);
  if (!(rate >= static_cast<double>(kMinAutoBitrate))) return kMinAutoBitrate;
  if (rate >= static_cast<double>(kMaxAutoBitrate)) return kMaxAutoBitrate;
  return static_cast<std::int64_t>(rate);
}

}  // namespace

std::int64_t AutomaticBitrate(int width, int height, int fps) {
  return ScaledRate(width, height, fps, 0.1);
}

std::int64_t EffectiveBitrate(std::int64_t requested, int width, int height, int fps) {
  return requested < 1 ? AutomaticBitrate(width, height, fps) : requested;
}

int VP8RateKbps(std::int64_t requested, int width, int height, int fps) {
  if (requested > 0) {
    // The VP8 layer takes an int; a caller's rate above 2^31 kbps would
    // otherwise wrap into a small or negative target.
    const std::int64_t kbps =
        std::clamp<std::int64_t>(requested / 1000, 1, std::numeric_limits<int>::max());
    return static_cast<int>(kbps);
  }
  return static_cast<int>(ScaledRate(width, height, fps, 0.15) / 1000);
}

}  // namespace qv::video
