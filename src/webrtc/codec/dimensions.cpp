#include "webrtc/codec/dimensions.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace qv::webrtc {
namespace {

int ScaleSide(int side, double scale) {
  // Truncation toward zero, computed in double and clamped so that a huge or
  // negative native size cannot overflow the conversion.
  double scaled = std::trunc(static_cast<double>(side) * scale);
  scaled = std::clamp(scaled, 0.0, 2147483646.0);
  int v = static_cast<int>(scaled);
  if (v % 2 != 0) ++v;
  return std::max(v, 2);
}

}  // namespace

video::FrameSize EncodeDimensions(int native_width, int native_height, double scale) {
  if (!(scale > 0) || scale > 1) scale = 1;
  return {ScaleSide(native_width, scale), ScaleSide(native_height, scale)};
}

video::FrameSize EncoderFrameDimensions(const video::Encoder* encoder, int native_width,
                                        int native_height, double scale) {
  if (const auto* dims = dynamic_cast<const video::DimensionReporter*>(encoder)) {
    const video::FrameSize size = dims->ConfiguredDimensions();
    if (size.width > 0 && size.height > 0) return size;
  }
  return EncodeDimensions(native_width, native_height, scale);
}

double EncodePercentileMs(std::span<const std::chrono::nanoseconds> durations, double p) {
  if (durations.empty()) return 0;
  p = std::clamp(p, 0.0, 1.0);
  std::vector<std::chrono::nanoseconds> sorted(durations.begin(), durations.end());
  std::sort(sorted.begin(), sorted.end());
  const auto n = static_cast<std::int64_t>(sorted.size());
  auto rank = static_cast<std::int64_t>(static_cast<double>(n) * p + 0.999999);
  rank = std::clamp<std::int64_t>(rank, 1, n);
  return static_cast<double>(sorted[static_cast<std::size_t>(rank - 1)].count()) / 1e6;
}

}  // namespace qv::webrtc
