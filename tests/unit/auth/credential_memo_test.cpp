#include "auth/credential_memo.hpp"

#include <gtest/gtest.h>

namespace auth {
namespace {

using namespace std::chrono_literals;

TEST(CredentialMemo, RemembersMatchesForItsTimeUnderTheStoredHash) {
  CredentialMemo memo(60s, 3);
  const auto t0 = CredentialMemo::Clock::now();
  EXPECT_FALSE(memo.matched("$2b$10$hash", "secret", t0));
  memo.remember("$2b$10$hash", "secret", t0);
  EXPECT_TRUE(memo.matched("$2b$10$hash", "secret", t0 + 59s));
  // Another password, or the same one under a changed stored hash, is not remembered.
  EXPECT_FALSE(memo.matched("$2b$10$hash", "Secret", t0));
  EXPECT_FALSE(memo.matched("$2b$10$other", "secret", t0));
  // The separator keeps hash and password apart.
  EXPECT_FALSE(memo.matched("$2b$10$has", "hsecret", t0));
  EXPECT_FALSE(memo.matched("$2b$10$hash", "secret", t0 + 60s));
}

TEST(CredentialMemo, StaysWithinItsCapacity) {
  CredentialMemo memo(60s, 2);
  const auto t0 = CredentialMemo::Clock::now();
  memo.remember("h", "a", t0);
  memo.remember("h", "b", t0 + 30s);
  // Full: the expired entry goes first.
  memo.remember("h", "c", t0 + 61s);
  EXPECT_FALSE(memo.matched("h", "a", t0 + 61s));
  EXPECT_TRUE(memo.matched("h", "b", t0 + 61s));
  EXPECT_TRUE(memo.matched("h", "c", t0 + 61s));
  // Full of live entries: all go, the new one stays.
  memo.remember("h", "d", t0 + 62s);
  EXPECT_FALSE(memo.matched("h", "b", t0 + 62s));
  EXPECT_TRUE(memo.matched("h", "d", t0 + 62s));
}

}  // namespace
}  // namespace auth
