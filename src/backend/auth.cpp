#include <atomic>
#include <chrono>

#include "auth/bcrypt.hpp"
#include "backend/db.hpp"
#include "core/path.hpp"
#include "core/utf8.hpp"
#include "store/collections.hpp"

namespace backend {

bool DBBackend::bcryptMatches(const std::string& password, const std::string& hash) const {
  const auto started = std::chrono::steady_clock::now();
  const auth::Bcrypt outcome = auth::BcryptCompare(password, hash);
  bcryptTime_.observe(std::chrono::steady_clock::now() - started);
  std::atomic<std::uint64_t>& counter = outcome == auth::Bcrypt::Matched      ? bcryptMatched_
                                        : outcome == auth::Bcrypt::Mismatched ? bcryptMismatched_
                                                                              : bcryptFailed_;
  counter.fetch_add(1, std::memory_order_relaxed);
  return outcome == auth::Bcrypt::Matched;
}

core::Result<bool> DBBackend::VerifyUser(const core::Context&, const std::string& user,
                                         const std::string& password) const {
  // The users and hashes of one configuration, whatever a reload does meanwhile.
  const auto conf = configured();
  // No configured name holds bytes that are not UTF-8 text, and the database would refuse to
  // compare them: such a name is an unknown user. So is a user taken out of the configuration,
  // whose row and password stay in the database.
  if (!core::IsUtf8Text(user) || !conf->directory.isConfiguredUser(user)) {
    // The same round trip to the database as a known user's, so that neither step tells.
    (void)store::PasswordOf(*pool, core::IsUtf8Text(user) ? user : std::string());
    (void)bcryptMatches(password, conf->dummyHashes.unknown());
    return false;
  }
  auto stored = store::PasswordOf(*pool, user);
  // A store that cannot be asked is no wrong password: answering 401 would make clients
  // discard credentials that are right.
  if (!stored) return core::fail(std::move(stored).error());
  if (!*stored || !(*stored)->starts_with("$2")) {
    (void)bcryptMatches(password, conf->dummyHashes.unknown());
    return false;
  }
  const auto now = auth::CredentialMemo::Clock::now();
  if (memo && memo->matched(**stored, password, now)) {
    memoHits_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  const bool matches = bcryptMatches(password, **stored);
  for (const std::string& padding : conf->dummyHashes.padding(**stored)) {
    (void)auth::BcryptCompare(password, padding);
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
