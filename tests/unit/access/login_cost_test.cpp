/*
 * Checks that the extra comparisons listed by PaddingCosts bring a login up to the rounds of one
 * at the strongest cost.
 */
#include "access/login_cost.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

std::uint64_t rounds(int cost) { return std::uint64_t{1} << cost; }

TEST(PaddingCosts, EveryLoginCostsAsMuchAsTheStrongestHash) {
  struct Case {
    const char* name;
    int cost, strongest;
    std::size_t wantComparisons;
  };
  const Case cases[] = {
      {"Strongest", 12, 12, 0}, {"OneBelow", 11, 12, 1},          {"Default", 10, 12, 2},
      {"Weakest", 4, 12, 8},    {"AboveTheStrongest", 13, 12, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto padding = acl::PaddingCosts(tc.cost, tc.strongest);
    EXPECT_EQ(padding.size(), tc.wantComparisons);
    std::uint64_t total = rounds(tc.cost);
    for (int c : padding) total += rounds(c);
    // Cost 10 under 12 is padded with 10 and 11: 1024 + 1024 + 2048 = 4096 rounds.
    EXPECT_EQ(total, rounds(std::max(tc.cost, tc.strongest)));
  }
}

}  // namespace
