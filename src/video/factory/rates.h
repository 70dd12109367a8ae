// The bitrates the factory asks of its encoders when the caller leaves the
// choice to it. Pure arithmetic, callable from any thread.
#pragma once

#include <cstdint>

namespace qv::video {

inline constexpr std::int64_t kMinAutoBitrate = 1'000'000;
inline constexpr std::int64_t kMaxAutoBitrate = 50'000'000;

// Bits per second for the hardware encoders: width × height × 0.1 × fps,
// truncated toward zero, clamped to kMinAutoBitrate..kMaxAutoBitrate.
std::int64_t AutomaticBitrate(int width, int height, int fps);

// The request's bitrate, or AutomaticBitrate when it is below 1.
std::int64_t EffectiveBitrate(std::int64_t requested, int width, int height, int fps);

// The VP8 target in kbps. A caller bitrate above 0 gives bitrate / 1000, at
// least 1 (and at most INT_MAX, which libvpx then judges); otherwise the
// richer 0.15 rule, clamped like AutomaticBitrate, / 1000. VP8 gets more
// than the hardware encoders because it compresses screen content worse.
int VP8RateKbps(std::int64_t requested, int width, int height, int fps);

}  // namespace qv::video
