/*
 * Checks which dummy hashes are prepared from the stored ones, looking at their costs alone. Each
 * case stores some hashes, then asks for the unknown user's dummy and for the padding of one
 * login.
 */
#include "auth/dummy_hashes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/bcrypt.hpp"

namespace {

std::vector<store::UserRecord> usersWith(const std::vector<std::string>& hashes) {
  std::vector<store::UserRecord> out;
  for (const std::string& h : hashes) out.push_back({"u" + std::to_string(out.size()), h, {}});
  return out;
}

// A value that is no bcrypt hash shows up as -1, which no case expects, so a malformed dummy fails
// the comparison.
std::vector<int> costsOf(const std::vector<std::string>& hashes) {
  std::vector<int> out;
  for (const std::string& h : hashes) out.push_back(auth::BcryptCost(h).value_or(-1));
  return out;
}

// Which dummy an unknown user is compared against, and which ones pad a login against a
// stored hash: together they cost one comparison at the strongest cost in use.
TEST(DummyHashes, ComparisonsMakeUpTheStrongestCostInUse) {
  struct Case {
    const char* name;
    std::vector<std::string> stored;
    int wantUnknownCost;
    std::string login;
    // In ascending order, as the vectors are compared element by element. Padding starts at the
    // login's own cost or at the weakest stored one, whichever is higher, and ends below the
    // strongest: cost 7 under 10 gives 128 + 128 + 256 + 512 = 1024 rounds.
    std::vector<int> wantPadding;
  };
  const std::string cost4 = "$2b$04$sqbRIGKVwm242JdrHIBj4uslLfJDSiGo6XqoLBm1yj9qudIN/yH1G";
  // Salt without a digest is enough here, since only the cost digits are read and no password is
  // compared.
  const std::string cost7 = "$2b$07$abcdefghijklmnopqrstuv";
  const std::string cost10 = "$2b$10$abcdefghijklmnopqrstuv";
  for (const Case& c : {
           Case{"NoUsers", {}, auth::kDummyCost, cost10, {}},
           Case{"NoBcryptHashes", {"hunter2", "abgOeLfPimXQo"}, auth::kDummyCost, cost10, {}},
           Case{"CostsBcryptDoesNotTake", {"$2b$03$x", "$2b$39$x"}, auth::kDummyCost, cost10, {}},
           Case{"OneCheapCost", {cost4}, 4, cost4, {}},
           Case{"CheapBesideStrong", {cost4, cost10, cost4}, 10, cost4, {4, 5, 6, 7, 8, 9}},
           Case{"StrongAmongCheap", {cost4, cost10}, 10, cost10, {}},
           Case{"BetweenTheWeakestAndTheStrongest", {cost4, cost10}, 10, cost7, {7, 8, 9}},
           Case{"StoredValueThatIsNoBcryptHash", {cost4, cost10}, 10, "hunter2", {}},
           Case{"StoredHashStrongerThanAnyConfigured", {cost4}, 4, cost10, {}},
           Case{"StoredHashWeakerThanAnyConfigured", {cost7, cost10}, 10, cost4, {7, 8, 9}},
       }) {
    SCOPED_TRACE(c.name);
    auto dummies = auth::DummyHashes::Prepare(usersWith(c.stored));
    ASSERT_TRUE(dummies) << dummies.error().text();
    EXPECT_EQ(auth::BcryptCost(dummies->unknown()), c.wantUnknownCost);
    EXPECT_EQ(costsOf(dummies->padding(c.login)), c.wantPadding);
  }
}

}  // namespace
