#include "video/contracts/frame.h"

#include "video/contracts/errors.h"

namespace qv::video {

std::optional<std::int64_t> FrameBytes(std::int64_t width, std::int64_t height) {
  if (width < 0 || height < 0) return std::nullopt;
  std::int64_t row = 0;
  std::int64_t total = 0;
  if (__builtin_mul_overflow(width, std::int64_t{4}, &row)) return std::nullopt;
  if (__builtin_mul_overflow(row, height, &total)) return std::nullopt;
  return total;
}

Result<void> CheckFrameSize(FrameSize configured, FrameSize given) {
  if (configured != given) return Fail(ErrImageSizeMismatch());
  return {};
}

}  // namespace qv::video
