/*
 * Makes one dummy hash for each cost in the range of the stored hashes, then picks from them by
 * cost: the strongest for unknown users, a set of weaker ones as padding for known users.
 */
#include "auth/dummy_hashes.hpp"

#include <algorithm>

#include "access/login_cost.hpp"
#include "auth/bcrypt.hpp"

namespace auth {

namespace {

// The costs bcrypt takes.
constexpr int kMinCost = 4;
constexpr int kMaxCost = 31;

}  // namespace

core::Result<DummyHashes> DummyHashes::Prepare(const std::vector<store::UserRecord>& stored) {
  int weakest = kDummyCost;
  int strongest = kDummyCost;
  bool any = false;
  for (const store::UserRecord& u : stored) {
    const auto cost = BcryptCost(u.passwordHash);
    if (!cost || *cost < kMinCost || *cost > kMaxCost) continue;
    // The first usable cost replaces the default instead of widening it: stored costs 12 and 14
    // give dummies for 12, 13 and 14, not from 10 on.
    weakest = any ? std::min(weakest, *cost) : *cost;
    strongest = any ? std::max(strongest, *cost) : *cost;
    any = true;
  }
  DummyHashes out;
  for (int cost = weakest; cost <= strongest; ++cost) {
    auto hash = DummyHash(cost);
    if (!hash) return core::fail(std::move(hash).error());
    out.byCost_.emplace(cost, std::move(*hash));
  }
  out.strongestCost_ = strongest;
  return out;
}

// at() relies on Prepare, whose loop ends at the strongest cost and so has stored its hash.
const std::string& DummyHashes::unknown() const { return byCost_.at(strongestCost_); }

std::vector<std::string> DummyHashes::padding(std::string_view storedHash) const {
  std::vector<std::string> out;
  const auto cost = BcryptCost(storedHash);
  if (!cost) return out;
  for (int padding : acl::PaddingCosts(*cost, strongestCost_)) {
    // A padding cost without a dummy is skipped.
    if (const auto it = byCost_.find(padding); it != byCost_.end()) out.push_back(it->second);
  }
  return out;
}

}  // namespace auth
