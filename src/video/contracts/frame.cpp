#include "video/contracts/frame.h"

#include "core/checked_math.h"
#include "video/contracts/errors.h"

namespace qv::video {

std::optional<std::int64_t> FrameBytes(std::int64_t width, std::int64_t height) {
  if (width < 0 || height < 0) return std::nullopt;
  const auto row = CheckedMul(width, std::int64_t{4});
  if (!row) return std::nullopt;
  return CheckedMul(*row, height);
}

Result<void> CheckFrameSize(FrameSize configured, FrameSize given) {
  if (configured != given) return Fail(ErrImageSizeMismatch());
  return {};
}

}  // namespace qv::video
