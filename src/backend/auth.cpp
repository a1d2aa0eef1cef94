#include <crypt.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "access/login_cost.hpp"
#include "backend/db.hpp"
#include "core/path.hpp"
#include "core/utf8.hpp"
#include "store/collections.hpp"

namespace backend {

namespace {

// A cost-10 hash of a password nobody knows, for an installation without configured hashes.
constexpr const char* kDummyHash = "$2b$10$iT2gLh7V9xcL6H7SqNEW5.w.4aMgKdRRL/mgOWOpQU7EZ9dDv2WRG";
constexpr int kDummyCost = 10;
// The costs bcrypt takes.
constexpr int kMinCost = 4;
constexpr int kMaxCost = 31;

// The cost of a "$2b$NN$..." hash; nullopt for anything else.
std::optional<int> bcryptCost(std::string_view hash) {
  if (hash.size() < 7 || !hash.starts_with("$2") || hash[3] != '$' || hash[6] != '$')
    return std::nullopt;
  const char tens = hash[4];
  const char ones = hash[5];
  if (tens < '0' || tens > '3' || ones < '0' || ones > '9') return std::nullopt;
  return (tens - '0') * 10 + (ones - '0');
}

enum class Bcrypt { Matched, Mismatched, Failed };

// Whether `password` hashes to `hash` under the cost and salt that `hash` carries. Only bcrypt
// values are tried: libxcrypt would read anything else as another scheme (DES for two
// arbitrary characters). A NUL byte would end the password early for libxcrypt, so such a
// password never matches.
Bcrypt bcryptCompare(const std::string& password, const std::string& hash) {
  if (!hash.starts_with("$2")) return Bcrypt::Mismatched;
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof *data);
  if (out == nullptr || out[0] == '*') return Bcrypt::Failed;
  const std::size_t len = std::strlen(out);
  const bool same = len == hash.size() && CRYPTO_memcmp(out, hash.data(), len) == 0 &&
                    password.find('\0') == std::string::npos;
  return same ? Bcrypt::Matched : Bcrypt::Mismatched;
}

}  // namespace

bool DBBackend::bcryptMatches(const std::string& password, const std::string& hash) const {
  const auto started = std::chrono::steady_clock::now();
  const Bcrypt outcome = bcryptCompare(password, hash);
  bcryptTime_.observe(std::chrono::steady_clock::now() - started);
  std::atomic<std::uint64_t>& counter = outcome == Bcrypt::Matched      ? bcryptMatched_
                                        : outcome == Bcrypt::Mismatched ? bcryptMismatched_
                                                                        : bcryptFailed_;
  counter.fetch_add(1, std::memory_order_relaxed);
  return outcome == Bcrypt::Matched;
}

namespace {

// A hash of a password nobody knows at `cost`.
core::Result<std::string> makeDummyHash(int cost) {
  if (cost == kDummyCost) return std::string(kDummyHash);
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  auto data = std::make_unique<crypt_data>();
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt) ==
      nullptr) {
    return core::plainError("cannot make a bcrypt salt");
  }
  const char* out = crypt_rn("no password is this", salt, data.get(), sizeof *data);
  if (out == nullptr || out[0] == '*') return core::plainError("cannot make a bcrypt hash");
  return std::string(out);
}

}  // namespace

// Every login costs one comparison at the strongest cost that a configured user's hash has: an
// unknown user's against a dummy of that cost, a user with a weaker hash's own one and dummies
// that make up the difference (acl::PaddingCosts). So the time tells neither whether a user
// exists nor which users have a stronger hash.
core::Result<void> DBBackend::prepareDummyHashes(const std::vector<store::UserRecord>& stored,
                                                 Configured& into) {
  int weakest = kDummyCost;
  int strongest = kDummyCost;
  bool any = false;
  for (const store::UserRecord& u : stored) {
    const auto cost = bcryptCost(u.passwordHash);
    if (!cost || *cost < kMinCost || *cost > kMaxCost) continue;
    weakest = any ? std::min(weakest, *cost) : *cost;
    strongest = any ? std::max(strongest, *cost) : *cost;
    any = true;
  }
  for (int cost = weakest; cost <= strongest; ++cost) {
    auto hash = makeDummyHash(cost);
    if (!hash) return core::fail(std::move(hash).error());
    into.dummyHashes.emplace(cost, std::move(*hash));
  }
  into.strongestCost = strongest;
  return core::ok();
}

core::Result<bool> DBBackend::VerifyUser(const core::Context&, const std::string& user,
                                         const std::string& password) const {
  // The users and hashes of one configuration, whatever a reload does meanwhile.
  const auto conf = configured();
  const std::string& strongestDummy = conf->dummyHashes.at(conf->strongestCost);
  // No configured name holds bytes that are not UTF-8 text, and the database would refuse to
  // compare them: such a name is an unknown user. So is a user taken out of the configuration,
  // whose row and password stay in the database.
  if (!core::IsUtf8Text(user) || !conf->directory.isConfiguredUser(user)) {
    // The same round trip to the database as a known user's, so that neither step tells.
    (void)store::PasswordOf(*pool, core::IsUtf8Text(user) ? user : std::string());
    (void)bcryptMatches(password, strongestDummy);
    return false;
  }
  auto stored = store::PasswordOf(*pool, user);
  // A store that cannot be asked is no wrong password: answering 401 would make clients
  // discard credentials that are right.
  if (!stored) return core::fail(std::move(stored).error());
  if (!*stored || !(*stored)->starts_with("$2")) {
    (void)bcryptMatches(password, strongestDummy);
    return false;
  }
  const auto now = auth::CredentialMemo::Clock::now();
  if (memo && memo->matched(**stored, password, now)) {
    memoHits_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  const bool matches = bcryptMatches(password, **stored);
  if (const auto cost = bcryptCost(**stored)) {
    for (int padding : acl::PaddingCosts(*cost, conf->strongestCost)) {
      if (const auto it = conf->dummyHashes.find(padding); it != conf->dummyHashes.end()) {
        (void)bcryptCompare(password, it->second);
      }
    }
  }
  if (matches && memo) memo->remember(**stored, password, now);
  return matches;
}

core::Result<std::string> DBBackend::CurrentUserPrincipal(const core::Context& ctx) const {
  if (!ctx.principal) return core::plainError("no principal in context");
  return *ctx.principal;
}

std::string DBBackend::getUsername(const core::Context& ctx) const {
  return ctx.principal ? core::PrincipalName(*ctx.principal, prefix) : "";
}

}  // namespace backend
