// Overflow-checked 64-bit arithmetic for the sizes GPP1 frames and limits are
// made of: the dimensions come from the child, which is outside input.
#pragma once

#include <cstdint>
#include <optional>

namespace qv::gpupipe {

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

}  // namespace qv::gpupipe
