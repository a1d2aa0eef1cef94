#include "core/budget.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SharedBudget, HoldersShareTheCapAndGiveBackWhenTheyGo) {
  core::SharedBudget budget(1000);
  {
    core::BudgetHold a(budget);
    EXPECT_TRUE(a.hold(600));
    EXPECT_TRUE(a.hold(400));  // grows to 600 in all: nothing more is taken
    EXPECT_EQ(budget.used(), 600);
    core::BudgetHold b(budget);
    EXPECT_FALSE(b.hold(401));
    EXPECT_EQ(budget.used(), 600);
    EXPECT_TRUE(b.hold(400));
    EXPECT_FALSE(a.hold(601));  // refused growth keeps what it held
    EXPECT_EQ(budget.used(), 1000);
    a.release();
    EXPECT_EQ(budget.used(), 400);
    EXPECT_FALSE(b.hold(1001));  // more than the whole cap
  }
  EXPECT_EQ(budget.used(), 0);
}

}  // namespace
