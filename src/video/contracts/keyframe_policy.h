// How often every encoder of the program emits a periodic keyframe, and how
// large a VP8 keyframe may grow. Decided once per process from
// QUORVANE_KEYFRAME_POLICY: "legacy" (trimmed, any case) keeps the old
// 2-second interval without the intra cap; anything else is the default.
// Thread-safe: the first call decides under a once-only latch and logs once.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace qv::video {

inline constexpr std::chrono::seconds kDefaultKeyframeInterval{15};
inline constexpr std::chrono::seconds kLegacyKeyframeInterval{2};

// VP8 rate-control buffers of the default policy, in milliseconds.
inline constexpr int kVP8BufferMs = 1000;
inline constexpr int kVP8BufferInitialMs = 500;
inline constexpr int kVP8BufferOptimalMs = 600;

// Whether the legacy policy is in force (decided on the first call).
bool KeyframePolicyLegacyConfigured();
// The periodic keyframe interval in frames for `fps` under the process's
// policy.
int KeyframeIntervalFrames(int fps);
// The VP8 intra-frame size cap in percent (0: none).
int VP8MaxIntraBitratePct(int fps);

// The decisions themselves, for a given environment value and policy.
bool KeyframePolicyIsLegacy(std::optional<std::string_view> env_value);
int KeyframeIntervalFramesFor(bool legacy, int fps);
int VP8MaxIntraBitratePctFor(bool legacy, int fps);

}  // namespace qv::video
