#include "auth/authenticator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace {

using namespace std::chrono_literals;

std::uint64_t rounds(int cost) { return std::uint64_t{1} << cost; }

// Every login asks the store once and costs one comparison at the strongest cost in use, so
// that the time it takes tells neither which users exist nor which have a stronger hash: an
// unknown user, one taken out of the configuration, one without a stored value or with one
// that is no bcrypt hash, one with the strongest hash and one with a weaker hash, with the
// default cost and with a cheap one. Judged by the costs of the hashes compared (a comparison
// at cost c takes 2^c rounds), as bcrypt's time follows them.
TEST(Authenticator, EveryLoginAsksTheStoreOnceAndComparesAtTheStrongestCost) {
  const std::string cheap = "$2b$04$sqbRIGKVwm242JdrHIBj4uslLfJDSiGo6XqoLBm1yj9qudIN/yH1G";
  const std::string strong = "$2b$10$iT2gLh7V9xcL6H7SqNEW5.w.4aMgKdRRL/mgOWOpQU7EZ9dDv2WRG";
  struct Case {
    const char* name;
    std::map<std::string, std::string> configured;  // user and stored value
    int strongest;
  };
  for (const Case& c : {
           Case{"DefaultCost", {{"alice", strong}}, 10},
           Case{"CheapCost", {{"alice", cheap}}, 4},
           Case{"CheapBesideStrong", {{"alice", strong}, {"bob", cheap}, {"carol", cheap}}, 10},
       }) {
    SCOPED_TRACE(c.name);
    std::string yaml = "users:\n";
    std::vector<store::UserRecord> records;
    std::map<std::string, std::string> stored = c.configured;
    for (const auto& [name, hash] : c.configured) {
      yaml += "  - {name: " + name + ", password: x}\n";
      records.push_back({name, hash, {}});
    }
    // Configured without a stored value, and with one that is no bcrypt hash.
    yaml += "  - {name: erin, password: x}\n  - {name: plain, password: x}\n";
    stored["plain"] = "hunter2";
    // A user taken out of the configuration, whose row stays.
    stored["dave"] = cheap;
    auto cfg = config::LoadFromString(yaml);
    ASSERT_TRUE(cfg) << cfg.error().text();
    auto directory = acl::Directory::Build(*cfg);
    ASSERT_TRUE(directory) << directory.error().text();
    auto dummies = auth::DummyHashes::Prepare(records);
    ASSERT_TRUE(dummies) << dummies.error().text();

    std::vector<std::string> asked;
    std::vector<std::string> compared;
    const auth::Users users{
        *directory, *dummies,
        [&](const std::string& name) -> core::Result<std::optional<std::string>> {
          asked.push_back(name);
          const auto it = stored.find(name);
          if (it == stored.end()) return std::nullopt;
          return it->second;
        }};
    const auth::Authenticator authenticator(0s, [&](const std::string&, const std::string& hash) {
      compared.push_back(hash);
      return auth::Bcrypt::Mismatched;
    });
    std::vector<std::string> logins;
    for (const auto& entry : c.configured) logins.push_back(entry.first);
    for (const char* other : {"mallory", "dave", "erin", "plain", "J\xFCrgen"}) {
      logins.push_back(other);
    }
    for (const std::string& login : logins) {
      SCOPED_TRACE(login);
      asked.clear();
      compared.clear();
      auto ok = authenticator.Verify(users, login, "wrong");
      ASSERT_TRUE(ok) << ok.error().text();
      EXPECT_FALSE(*ok);
      EXPECT_EQ(asked.size(), 1u) << "round trips to the store";
      std::uint64_t total = 0;
      for (const std::string& hash : compared) total += rounds(auth::BcryptCost(hash).value_or(0));
      EXPECT_EQ(total, rounds(c.strongest)) << compared.size() << " comparisons";
    }
  }
}

}  // namespace
