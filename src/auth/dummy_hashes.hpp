#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "store/config_copy.hpp"

namespace auth {

// Hashes of a password nobody knows, one for each bcrypt cost from the weakest to the strongest
// that a configured user's hash has. Every login costs one comparison at the strongest cost in
// use: an unknown user's against the dummy of that cost, a user with a weaker hash's own one and
// dummies that make up the difference (acl::PaddingCosts). So the time tells neither whether a
// user exists nor which users have a stronger hash. Made with each configuration, and replaced
// with it.
class DummyHashes {
 public:
  // From the configured users' stored hashes; a value that is no bcrypt hash, or one of a cost
  // bcrypt does not take, counts for nothing. Without any, one hash at kDummyCost.
  static core::Result<DummyHashes> Prepare(const std::vector<store::UserRecord>& stored);

  // What the password of an unknown user, or of one whose stored value is no bcrypt hash, is
  // compared against: the dummy of the strongest cost.
  const std::string& unknown() const;
  // What the password of a user whose stored hash is `storedHash` is compared against after it:
  // none for the strongest cost or a value that is no bcrypt hash.
  std::vector<std::string> padding(std::string_view storedHash) const;

 private:
  std::map<int, std::string> byCost_;
  int strongestCost_ = 0;
};

}  // namespace auth
