// The frames that travel between capture sources and encoders.
//
// Both pixel forms are 8 bits per sample, 4 bytes per pixel, rows exactly
// 4 × width bytes apart, origin at (0, 0). "No frame yet" is an empty answer
// (no pixels, zero width and height) and never an error: the caller asks
// again later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"

namespace qv::video {

struct FrameSize {
  int width = 0;
  int height = 0;

  friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

// Bytes of a 4-byte-per-pixel frame, 4 × width × height, computed in checked
// 64-bit arithmetic; nullopt for a negative side or when it does not fit.
std::optional<std::int64_t> FrameBytes(std::int64_t width, std::int64_t height);

// An RGBA image, red, green, blue, alpha per pixel. Capture sources make a
// fresh one per call, so the caller owns it.
struct RGBAImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pix;  // 4 × width × height bytes

  std::int64_t Stride() const { return std::int64_t{4} * width; }
  bool Empty() const { return width == 0 && height == 0 && pix.empty(); }
};

// A BGRA frame: blue, green, red, alpha per pixel, at least 4 × width ×
// height bytes. The bytes belong to the source that returned them and stay
// valid until that source's next capture call, Stop or Close; a caller that
// keeps a frame copies it.
struct BGRAFrame {
  std::span<const std::uint8_t> data;
  int width = 0;
  int height = 0;

  bool Empty() const { return data.empty() && width == 0 && height == 0; }
};

// A BGRA frame with the revision of its content: a repeated frame (the
// screen did not change) carries the revision of the frame it repeats, so a
// producer can skip encoding it.
struct VersionedBGRAFrame {
  BGRAFrame frame;
  std::uint64_t revision = 0;
  // Unix microseconds at which the grab of this content began and at which
  // the capture stored it; 0 when the source does not tell. For latency
  // breakdowns only.
  std::int64_t grabbed_at_us = 0;
  std::int64_t stored_at_us = 0;
};

// What one encode call produced. Empty data with keyframe false means the
// encoder wants more input; it is not an error.
struct EncodedFrame {
  std::vector<std::uint8_t> data;
  bool keyframe = false;
};

// Every encoder's size rule: ErrImageSizeMismatch unless `given` is exactly
// the configured size.
Result<void> CheckFrameSize(FrameSize configured, FrameSize given);

}  // namespace qv::video
