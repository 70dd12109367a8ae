// Buffer reach of an image, checked. Sizes of images come from callers and,
// through the tile encoder, from the relayed link, so every product that
// sizes or bounds a buffer goes through the checked helpers of core.
#pragma once

#include <cstdint>
#include <optional>

#include "core/checked_math.h"

namespace qv::bgrascale {

// The bytes an image of `height` rows of `width` 4-byte pixels, `stride`
// bytes apart, reaches into its buffer: 4 × width + stride × (height - 1).
// nullopt on overflow or for sizes below 1.
inline std::optional<std::int64_t> ImageSpan(std::int64_t stride, std::int64_t width,
                                             std::int64_t height) {
  if (width < 1 || height < 1) return std::nullopt;
  const auto row = CheckedMul(width, std::int64_t{4});
  const auto rest = CheckedMul(stride, height - 1);
  if (!row || !rest) return std::nullopt;
  return CheckedAdd(*row, *rest);
}

}  // namespace qv::bgrascale
