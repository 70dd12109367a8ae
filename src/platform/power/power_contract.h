// What every Power promises, checked against the scripted fake in every
// build and against logind (as python-dbusmock plays it) under D-Bus.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "platform/power/power.h"

namespace qv::platform {

// `await_held(n)` waits (bounded) until exactly `n` holds are in force and
// answers whether that came about.
inline void ExpectKeepAwakeContract(Power& power, const std::function<bool(int)>& await_held) {
  ASSERT_TRUE(await_held(0));
  auto first = power.AcquireKeepAwake();
  ASSERT_TRUE(first);
  EXPECT_TRUE(await_held(1));
  // A second hold is independent of the first: releasing one keeps the other.
  auto second = power.AcquireKeepAwake();
  EXPECT_TRUE(await_held(2));
  first();
  EXPECT_TRUE(await_held(1));
  first();  // a second call of a release does nothing
  EXPECT_TRUE(await_held(1));
  second();
  EXPECT_TRUE(await_held(0));
}

}  // namespace qv::platform
