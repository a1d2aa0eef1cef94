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

#include "backend/db.hpp"
#include "core/path.hpp"
#include "core/utf8.hpp"
#include "store/collections.hpp"

namespace backend {

namespace {

// A cost-10 hash of a password nobody knows, for an installation without configured hashes.
constexpr const char* kDummyHash = "$2b$10$iT2gLh7V9xcL6H7SqNEW5.w.4aMgKdRRL/mgOWOpQU7EZ9dDv2WRG";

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

// Unknown users are compared against a hash of the cost most configured users' hashes have, so
// that a login takes as long whether or not the user exists.
core::Result<void> DBBackend::prepareDummyHash() {
  std::map<int, int> costs;
  for (const std::string& name : directory.configuredUsers()) {
    auto stored = store::PasswordOf(*pool, name);
    if (!stored) return core::fail(std::move(stored).error());
    if (!*stored) continue;
    if (auto cost = bcryptCost(**stored)) ++costs[*cost];
  }
  dummyHash = kDummyHash;
  if (costs.empty()) return core::ok();
  const int cost = std::max_element(costs.begin(), costs.end(), [](const auto& a, const auto& b) {
                     return a.second < b.second;
                   })->first;
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  auto data = std::make_unique<crypt_data>();
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt) ==
      nullptr) {
    return core::plainError("cannot make a bcrypt salt");
  }
  const char* out = crypt_rn("no password is this", salt, data.get(), sizeof *data);
  if (out == nullptr || out[0] == '*') return core::plainError("cannot make a bcrypt hash");
  dummyHash = out;
  return core::ok();
}

core::Result<bool> DBBackend::VerifyUser(const core::Context&, const std::string& user,
                                         const std::string& password) const {
  // No configured name holds bytes that are not UTF-8 text, and the database would refuse to
  // compare them: such a name is an unknown user. So is a user taken out of the configuration,
  // whose row and password stay in the database.
  if (!core::IsUtf8Text(user) || !directory.isConfiguredUser(user)) {
    // The same round trip to the database as a known user's, so that neither step tells.
    (void)store::PasswordOf(*pool, core::IsUtf8Text(user) ? user : std::string());
    (void)bcryptMatches(password, dummyHash);
    return false;
  }
  auto stored = store::PasswordOf(*pool, user);
  // A store that cannot be asked is no wrong password: answering 401 would make clients
  // discard credentials that are right.
  if (!stored) return core::fail(std::move(stored).error());
  if (!*stored || !(*stored)->starts_with("$2")) {
    (void)bcryptMatches(password, dummyHash);
    return false;
  }
  const auto now = CredentialMemo::Clock::now();
  if (memo && memo->matched(**stored, password, now)) {
    memoHits_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  const bool matches = bcryptMatches(password, **stored);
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
