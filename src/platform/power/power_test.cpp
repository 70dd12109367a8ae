// The scripted keep-awake and screen lock that the controller's tests use.
#include "platform/power/power.h"

#include <gtest/gtest.h>

#include "platform/power/power_contract.h"

namespace qv::platform {
namespace {

TEST(ScriptedPowerTest, KeepsTheContract) {
  ScriptedPower power;
  ExpectKeepAwakeContract(power, [&](int n) { return power.held() == n; });
}

TEST(ScriptedPowerTest, RefusedHoldReleasesNothing) {
  ScriptedPower power;
  auto held = power.AcquireKeepAwake();
  power.SetRefused(true);
  auto refused = power.AcquireKeepAwake();
  refused();
  EXPECT_EQ(power.held(), 1);
  held();
  EXPECT_EQ(power.held(), 0);
  EXPECT_EQ(power.acquires(), 2);
}

TEST(ScriptedSessionTest, LockLocksUnlessTold) {
  ScriptedSession session;
  EXPECT_FALSE(session.Locked());
  session.FailLock(Error::New("denied"));
  EXPECT_FALSE(session.Lock());
  EXPECT_FALSE(session.Locked());
  session.FailLock(std::nullopt);
  EXPECT_TRUE(session.Lock());
  EXPECT_TRUE(session.Locked());
  EXPECT_EQ(session.locks(), 2);
}

}  // namespace
}  // namespace qv::platform
