#include "identity/hostkey/pq_budget.h"

#include <gtest/gtest.h>

namespace qv::hostkey {
namespace {

TEST(PQBudgetTest, LabelRidesTheContextAndTheNearestWins) {
  const Context parent = WithCancel(Context::Background());
  EXPECT_EQ(PQBudget(parent), std::nullopt);

  const Context outer = WithPQBudget(parent, "signaling");
  const Context inner = WithPQBudget(WithCancel(outer), "");
  EXPECT_EQ(PQBudget(outer), "signaling");
  EXPECT_EQ(PQBudget(WithCancel(outer)), "signaling");
  // An empty label is still a label, and hides the outer one.
  EXPECT_EQ(PQBudget(inner), "");
  EXPECT_EQ(PQBudget(parent), std::nullopt);

  // The labelled context ends with the call it was made for.
  parent.Cancel();
  EXPECT_TRUE(outer.IsDone());
}

}  // namespace
}  // namespace qv::hostkey
