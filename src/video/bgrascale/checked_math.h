// Overflow-checked 64-bit arithmetic for buffer sizes. Sizes of images come
// from callers and, through the tile encoder, from the relayed link, so every
// product that sizes or bounds a buffer goes through these.
#pragma once

#include <cstdint>
#include <optional>

namespace qv::bgrascale {

// a × b, or nullopt when the product does not fit an int64.
inline std::optional<std::int64_t> CheckedMul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// a + b, or nullopt when the sum does not fit an int64.
inline std::optional<std::int64_t> CheckedAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// The bytes an image of `height` rows of `width` 4-byte pixels, `stride`
// bytes apart, reaches into its buffer: 4 × width + stride × (height - 1).
// nullopt on overflow or for sizes below 1.
inline std::optional<std::int64_t> ImageSpan(std::int64_t stride, std::int64_t width,
                                             std::int64_t height) {
  if (width < 1 || height < 1) return std::nullopt;
  const auto row = CheckedMul(width, 4);
  const auto rest = CheckedMul(stride, height - 1);
  if (!row || !rest) return std::nullopt;
  return CheckedAdd(*row, *rest);
}

}  // namespace qv::bgrascale
