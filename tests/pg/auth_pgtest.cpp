#include <string>
#include <vector>

#include "auth/bcrypt.hpp"
#include "pg_fixture.hpp"
#include "setup/configuration.hpp"

namespace {

class AuthTest : public PgTest {};

TEST_F(AuthTest, VerifyUserDecisionTable) {
  auto b = NewBackend(R"(
users:
  - {name: alice, password: secret}
  - {name: plain, password: x}
  - {name: des, password: x}
)");
  ASSERT_TRUE(b) << b.error().text();
  // Values that are no bcrypt hash, written by other means. libxcrypt would accept the second
  // one as the DES hash of "test".
  ASSERT_EQ(Exec("UPDATE users SET password = 'hunter2' WHERE name = 'plain'"), 1);
  ASSERT_EQ(Exec("UPDATE users SET password = 'abgOeLfPimXQo' WHERE name = 'des'"), 1);

  struct Case {
    const char* name;
    std::string user;
    std::string password;
    bool want;
  };
  for (const Case& c : {
           Case{"RightPassword", "alice", "secret", true},
           Case{"WrongPassword", "alice", "Secret", false},
           Case{"EmptyPassword", "alice", "", false},
           Case{"NameInOtherCase", "Alice", "secret", false},
           Case{"NameWithSpace", "alice ", "secret", false},
           Case{"UnknownUser", "mallory", "secret", false},
           Case{"PasswordWithNulByte", "alice", std::string("secret\0x", 8), false},
           Case{"PlainStoredValue", "plain", "hunter2", false},
           Case{"DesStoredValue", "des", "test", false},
       }) {
    SCOPED_TRACE(c.name);
    auto ok = (*b)->VerifyUser(core::Context::Background(), c.user, c.password);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(*ok, c.want);
  }
}

// The dummy hashes that unknown users and weaker hashes are compared against are made from the
// configured users' hashes, by each copy of the configuration (the start's and every reload's):
// a plain password is hashed at the default cost, a hash is taken as given.
TEST_F(AuthTest, DummyHashesFollowTheConfiguredHashes) {
  constexpr const char* kCheap = "\"$2b$04$sqbRIGKVwm242JdrHIBj4uslLfJDSiGo6XqoLBm1yj9qudIN/yH1G\"";
  auto b = NewBackend("users: [{name: alice, password: secret}]\n");
  ASSERT_TRUE(b) << b.error().text();
  const struct {
    std::string config;
    int wantUnknownCost;
    std::vector<int> wantCheapPadding;
  } cases[] = {
      {"users: [{name: alice, password: secret}]\n", 10, {}},
      {std::string("users: [{name: alice, password: ") + kCheap + "}]\n", 4, {}},
      {std::string("users: [{name: alice, password: secret}, {name: bob, password: ") + kCheap +
           "}]\n",
       10,
       {4, 5, 6, 7, 8, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto cfg = LoadConfig(c.config);
    ASSERT_TRUE(cfg) << cfg.error().text();
    auto configured = setup::CopyConfiguration(*pool_, *cfg);
    ASSERT_TRUE(configured) << configured.error().text();
    EXPECT_EQ(auth::BcryptCost((*configured)->dummyHashes.unknown()), c.wantUnknownCost);
    std::vector<int> padding;
    for (const std::string& h :
         (*configured)
             ->dummyHashes.padding(
                 "$2b$04$sqbRIGKVwm242JdrHIBj4uslLfJDSiGo6XqoLBm1yj9qudIN/yH1G")) {
      padding.push_back(auth::BcryptCost(h).value_or(-1));
    }
    EXPECT_EQ(padding, c.wantCheapPadding);
  }
}

// With server.auth_cache_seconds a password that matched is not compared again for a while;
// one that did not match always is, and a changed password or a removed user counts at once.
TEST_F(AuthTest, CredentialMemoSkipsRepeatedComparisonsOnly) {
  auto b =
      NewBackend("server: {auth_cache_seconds: 300}\nusers: [{name: alice, password: secret}]\n");
  ASSERT_TRUE(b) << b.error().text();
  // Each login is judged by what it added to the comparison counters: a bcrypt run counts as
  // matched or mismatched, an answer from the memo as a hit.
  struct Counts {
    std::uint64_t matched, mismatched, memoHits;
    bool operator==(const Counts&) const = default;
  };
  const auto counts = [&] {
    const auth::VerificationStats v = (*b)->ReadStats().verification;
    return Counts{v.matched, v.mismatched, v.memoHits};
  };
  const auto login = [&](const std::string& password, bool want, Counts added) {
    SCOPED_TRACE(password);
    const Counts before = counts();
    auto ok = (*b)->VerifyUser(core::Context::Background(), "alice", password);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(*ok, want);
    const Counts after = counts();
    EXPECT_EQ(after.matched - before.matched, added.matched) << "bcrypt matches";
    EXPECT_EQ(after.mismatched - before.mismatched, added.mismatched) << "bcrypt mismatches";
    EXPECT_EQ(after.memoHits - before.memoHits, added.memoHits) << "memo hits";
  };
  login("secret", true, {1, 0, 0});
  login("secret", true, {0, 0, 1});  // the match is not compared again
  login("wrong", false, {0, 1, 0});
  login("wrong", false, {0, 1, 0});  // a failure is never remembered
  login("wrong", false, {0, 1, 0});
  // The stored hash changes (another start with another password, an administrator's update).
  ASSERT_EQ(Exec("UPDATE users SET password = "
                 "'$2b$04$sqbRIGKVwm242JdrHIBj4uslLfJDSiGo6XqoLBm1yj9qudIN/yH1G' "
                 "WHERE name = 'alice'"),
            1);
  login("wrong", false, {0, 1, 0});
  login("secret", true, {1, 0, 0});  // the new hash is of the same password, compared afresh
  login("secret", true, {0, 0, 1});
  ASSERT_EQ(
      Exec("UPDATE users SET password = '$2b$04$aaaaaaaaaaaaaaaaaaaaaa' WHERE name = 'alice'"), 1);
  auto changed = (*b)->VerifyUser(core::Context::Background(), "alice", "secret");
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_EQ(counts().memoHits, 2u) << "a changed hash was answered from the memo";
}

// Every bcrypt comparison is counted by outcome and timed; a match the memo answers is a hit
// and no comparison.
TEST_F(AuthTest, StatsCountComparisonsByOutcomeAndMemoHits) {
  for (const bool memo : {false, true}) {
    SCOPED_TRACE(memo ? "memo" : "no memo");
    auto b = NewBackend(std::string(memo ? "server: {auth_cache_seconds: 300}\n" : "") +
                        "users: [{name: alice, password: secret}]\n");
    ASSERT_TRUE(b) << b.error().text();
    for (const auto& [user, password] : {std::pair{"alice", "secret"},
                                         {"alice", "secret"},
                                         {"alice", "wrong"},
                                         {"mallory", "secret"}}) {
      ASSERT_TRUE((*b)->VerifyUser(core::Context::Background(), user, password));
    }
    auth::VerificationStats v = (*b)->ReadStats().verification;
    EXPECT_EQ(v.memo, memo);
    EXPECT_EQ(v.matched, memo ? 1u : 2u);
    EXPECT_EQ(v.memoHits, memo ? 1u : 0u);
    EXPECT_EQ(v.mismatched, 2u);
    EXPECT_EQ(v.failed, 0u);
    EXPECT_EQ(v.seconds.count, v.matched + v.mismatched);
    EXPECT_GT(v.seconds.sumSeconds, 0);

    // A stored value libxcrypt cannot hash with: its salt is no bcrypt salt.
    ASSERT_EQ(
        Exec("UPDATE users SET password = '$2b$04$!!!!!!!!!!!!!!!!!!!!!!' WHERE name = 'alice'"),
        1);
    ASSERT_TRUE((*b)->VerifyUser(core::Context::Background(), "alice", "secret"));
    v = (*b)->ReadStats().verification;
    EXPECT_EQ(v.failed, 1u);
    EXPECT_EQ(v.seconds.count, v.matched + v.mismatched + 1);
  }
}

TEST_F(AuthTest, NameThatIsNotUtf8IsAnUnknownUser) {
  auto b = NewBackend("users: [{name: alice, password: secret}]\n");
  ASSERT_TRUE(b) << b.error().text();
  for (const std::string& name : {std::string("J\xFCrgen"), std::string("alice\0", 6)}) {
    auto ok = (*b)->VerifyUser(core::Context::Background(), name, "secret");
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_FALSE(*ok);
  }
}

// The router answers a verifier error 500 rather than 401, so clients keep their credentials
// while the database is away.
TEST_F(AuthTest, DatabaseFailureIsAnError) {
  auto b = NewBackend("users: [{name: alice, password: secret}]\n");
  ASSERT_TRUE(b) << b.error().text();
  ASSERT_GE(Exec("DROP TABLE users CASCADE"), 0);
  auto ok = (*b)->VerifyUser(core::Context::Background(), "alice", "secret");
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().sqlState(), "42P01");
}

TEST_F(AuthTest, CurrentUserPrincipalComesFromTheContext) {
  auto b = NewBackend("server: {public_url: 'https://h/dav/'}\n");
  ASSERT_TRUE(b) << b.error().text();
  auto p = (*b)->CurrentUserPrincipal(As(**b, "bob"));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, "/dav/bob/");
  EXPECT_THAT((*b)->CurrentUserPrincipal(core::Context::Background()),
              IsPlainError("no principal in context"));
}

// The user name behind a principal shows in the home set paths built from it.
TEST_F(AuthTest, UserNameStripsBasePathAndSlashes) {
  struct Case {
    const char* name;
    const char* publicUrl;
    std::optional<std::string> principal;
    const char* wantHome;
  };
  for (const Case& c : {
           Case{"NoBasePath", "https://h/", "/bob/", "/bob/addressbooks/"},
           Case{"BasePath", "https://h/dav/", "/dav/bob/", "/dav/bob/addressbooks/"},
           Case{"BasePathNotInPrincipal", "https://h/dav", "/bob/", "/dav/bob/addressbooks/"},
           Case{"ExtraSlashes", "https://h/dav", "/dav//bob//", "/dav/bob/addressbooks/"},
           Case{"NoPrincipal", "https://h/dav", std::nullopt, "/dav//addressbooks/"},
       }) {
    SCOPED_TRACE(c.name);
    auto b = NewBackend(std::string("server: {public_url: '") + c.publicUrl + "'}\n");
    ASSERT_TRUE(b) << b.error().text();
    core::Context ctx = core::Context::Background();
    ctx.principal = c.principal;
    auto home = (*b)->AddressBookHomeSetPath(ctx);
    ASSERT_TRUE(home) << home.error().text();
    EXPECT_EQ(*home, c.wantHome);
  }
}

}  // namespace
