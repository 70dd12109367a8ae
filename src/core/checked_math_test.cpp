#include "core/checked_math.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace qv {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kUMax = std::numeric_limits<std::uint64_t>::max();

struct SignedCase {
  const char* name;
  std::int64_t a;
  std::int64_t b;
  std::optional<std::int64_t> want;
};

TEST(CheckedMulTest, Signed) {
  const SignedCase cases[] = {
      {"zero times max", 0, kMax, 0},
      {"zero times min", kMin, 0, 0},
      {"max times one", kMax, 1, kMax},
      {"min times one", kMin, 1, kMin},
      {"frame bytes", 3840 * 4, 2160, std::int64_t{33177600}},
      {"largest even product", kMax / 2, 2, kMax - 1},
      {"over by one", kMax / 2 + 1, 2, std::nullopt},
      {"max squared", kMax, kMax, std::nullopt},
      {"negative times positive", -3, 7, -21},
      {"negative times negative", -3, -7, 21},
      {"min times minus one", kMin, -1, std::nullopt},
      {"max times minus one", kMax, -1, kMin + 1},
      {"min by two below", kMin / 2, 2, kMin},
      {"min over by one below", kMin / 2 - 1, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckedMul(c.a, c.b), c.want);
    EXPECT_EQ(CheckedMul(c.b, c.a), c.want);
  }
}

TEST(CheckedAddTest, Signed) {
  const SignedCase cases[] = {
      {"zeros", 0, 0, 0},
      {"max plus zero", kMax, 0, kMax},
      {"up to max", kMax - 1, 1, kMax},
      {"over by one", kMax, 1, std::nullopt},
      {"min plus zero", kMin, 0, kMin},
      {"under by one", kMin, -1, std::nullopt},
      {"max plus min", kMax, kMin, -1},
      {"negative sum", -5, -6, -11},
      {"min plus min", kMin, kMin, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckedAdd(c.a, c.b), c.want);
    EXPECT_EQ(CheckedAdd(c.b, c.a), c.want);
  }
}

struct UnsignedCase {
  const char* name;
  std::uint64_t a;
  std::uint64_t b;
  std::optional<std::uint64_t> want;
};

TEST(CheckedMulTest, Unsigned) {
  const UnsignedCase cases[] = {
      {"zero times max", 0, kUMax, 0},
      {"max times one", kUMax, 1, kUMax},
      {"beyond int64", std::uint64_t{1} << 63, 1, std::uint64_t{1} << 63},
      {"two 32-bit maxima", 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFE00000001u},
      {"largest even product", kUMax / 2, 2, kUMax - 1},
      {"over by one", kUMax / 2 + 1, 2, std::nullopt},
      {"max squared", kUMax, kUMax, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckedMul(c.a, c.b), c.want);
    EXPECT_EQ(CheckedMul(c.b, c.a), c.want);
  }
}

TEST(CheckedAddTest, Unsigned) {
  const UnsignedCase cases[] = {
      {"zeros", 0, 0, 0},
      {"max plus zero", kUMax, 0, kUMax},
      {"up to max", kUMax - 1, 1, kUMax},
      {"over by one", kUMax, 1, std::nullopt},
      {"max plus max", kUMax, kUMax, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckedAdd(c.a, c.b), c.want);
    EXPECT_EQ(CheckedAdd(c.b, c.a), c.want);
  }
}

}  // namespace
}  // namespace qv
