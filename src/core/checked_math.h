// Overflow-checked 64-bit arithmetic for sizes that come from outside input
// (frame dimensions, strides, counts read off a link or a child process).
// Every product or sum that sizes or bounds a buffer goes through these, so
// a hostile size yields "no answer" instead of a wrapped, too-small buffer.
//
// Both arguments must have the overload's type or convert to it; mixing an
// unsigned 32-bit value with a literal is ambiguous, so widen it first.
#pragma once

#include <cstdint>
#include <optional>

namespace qv {

// a × b, or nullopt when the product does not fit an int64.
inline std::optional<std::int64_t> CheckedMul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// a × b, or nullopt when the product does not fit a uint64.
inline std::optional<std::uint64_t> CheckedMul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// a + b, or nullopt when the sum does not fit an int64.
inline std::optional<std::int64_t> CheckedAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// a + b, or nullopt when the sum does not fit a uint64.
inline std::optional<std::uint64_t> CheckedAdd(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

}  // namespace qv
