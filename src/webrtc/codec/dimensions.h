// The one rule for an encoder's frame size, and the percentile behind the
// encode-time figures the stream producers log. Pure functions; any thread.
#pragma once

#include <chrono>
#include <span>

#include "video/contracts/encoder.h"
#include "video/contracts/frame.h"

namespace qv::webrtc {

// The frame size an encoder is built for from a native capture size and a
// quality scale: a scale outside (0, 1] counts as 1; each side is scaled and
// truncated, raised to the next even number when odd, and at least 2. No
// upper bound: the level checks judge large sizes.
video::FrameSize EncodeDimensions(int native_width, int native_height, double scale);

// The encoder's own configured size when it reports one with both sides
// above 0, else EncodeDimensions of the native size.
video::FrameSize EncoderFrameDimensions(const video::Encoder* encoder, int native_width,
                                        int native_height, double scale);

// The duration at rank ceil(count × p) (1 = smallest, p clamped to [0, 1],
// rank at least 1) in milliseconds; 0 for an empty list. The caller's list
// is left unchanged.
double EncodePercentileMs(std::span<const std::chrono::nanoseconds> durations, double p);

}  // namespace qv::webrtc
