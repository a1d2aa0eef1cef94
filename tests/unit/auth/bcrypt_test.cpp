/*
 * Checks password comparison, the reading of a hash's cost and the making of dummy hashes, all
 * against bcrypt's text form of prefix, two cost digits and salt.
 */
#include "auth/bcrypt.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// bcrypt of "secret" at cost 4.
constexpr const char* kSecret = "$2b$04$sqbRIGKVwm242JdrHIBj4uslLfJDSiGo6XqoLBm1yj9qudIN/yH1G";

TEST(BcryptCompare, OnlyTheWholePasswordUnderABcryptHashMatches) {
  struct Case {
    const char* name;
    // A std::string keeps the NUL byte of the 8-byte case; cut off there, the password would be
    // "secret" and match.
    std::string password;
    std::string hash;
    // A stored value without a bcrypt prefix counts as Mismatched, while Failed is for one that
    // has the prefix but an unusable salt.
    auth::Bcrypt want;
  };
  for (const Case& c : {
           Case{"RightPassword", "secret", kSecret, auth::Bcrypt::Matched},
           Case{"WrongPassword", "Secret", kSecret, auth::Bcrypt::Mismatched},
           Case{"EmptyPassword", "", kSecret, auth::Bcrypt::Mismatched},
           Case{"PasswordWithNulByte", std::string("secret\0x", 8), kSecret,
                auth::Bcrypt::Mismatched},
           // libxcrypt would take these as a plain value and as the DES hash of "test".
           Case{"PlainValue", "hunter2", "hunter2", auth::Bcrypt::Mismatched},
           Case{"DesValue", "test", "abgOeLfPimXQo", auth::Bcrypt::Mismatched},
           Case{"SaltThatIsNoBcryptSalt", "secret", "$2b$04$!!!!!!!!!!!!!!!!!!!!!!",
                auth::Bcrypt::Failed},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(auth::BcryptCompare(c.password, c.hash), c.want);
  }
}

TEST(BcryptCost, ReadsTheTwoDigitsOfABcryptHash) {
  struct Case {
    const char* hash;
    std::optional<int> want;
  };
  // Only the start of the value counts, so "$2b$31$" with nothing after it still has a cost. 94
  // has two digits but lies above 31, bcrypt's highest cost, and yields none.
  for (const Case& c : {
           Case{kSecret, 4},
           Case{"$2y$12$abc", 12},
           Case{"$2b$31$", 31},
           Case{"$2b$4$abc", std::nullopt},
           Case{"$2b$a4$abc", std::nullopt},
           Case{"$2b$94$abc", std::nullopt},
           Case{"$1$04$abc", std::nullopt},
           Case{"hunter2", std::nullopt},
           Case{"", std::nullopt},
       }) {
    SCOPED_TRACE(c.hash);
    EXPECT_EQ(auth::BcryptCost(c.hash), c.want);
  }
}

TEST(DummyHash, IsABcryptHashOfItsCostThatNoPasswordTriedMatches) {
  for (const int cost : {4, 5, auth::kDummyCost}) {
    SCOPED_TRACE(cost);
    auto hash = auth::DummyHash(cost);
    ASSERT_TRUE(hash) << hash.error().text();
    // The cost is read back from the hash itself, which shows that the requested cost was really
    // used.
    EXPECT_EQ(auth::BcryptCost(*hash), cost);
    for (const char* password : {"", "secret", "password"}) {
      EXPECT_EQ(auth::BcryptCompare(password, *hash), auth::Bcrypt::Mismatched) << password;
    }
  }
}

}  // namespace
