#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "access/access.hpp"
#include "auth/bcrypt.hpp"
#include "auth/credential_memo.hpp"
#include "auth/dummy_hashes.hpp"
#include "auth/verification_stats.hpp"
#include "core/histogram.hpp"
#include "core/result.hpp"

namespace auth {

// What one configuration knows of its users, for a login: who is configured, the dummy hashes
// made with it, and the stored password value of a user by exact name (nullopt for none; an
// error when the store cannot be asked).
struct Users {
  const acl::Directory& directory;
  const DummyHashes& dummies;
  std::function<core::Result<std::optional<std::string>>(const std::string& name)> passwordOf;
};

// Checks logins: one bcrypt comparison at the strongest cost in use each (see DummyHashes), the
// credential memo of server.auth_cache_seconds, and the counts of both.
class Authenticator {
 public:
  // How a password is compared with a hash: BcryptCompare, or what a test puts in its place.
  using Compare = std::function<Bcrypt(const std::string& password, const std::string& hash)>;

  // With a credential memo that keeps a match for `memoTtl`; none when it is 0.
  explicit Authenticator(std::chrono::seconds memoTtl, Compare compare = BcryptCompare);

  // Whether `password` matches the stored bcrypt hash of the user named exactly `user`.
  // A user the configuration no longer names (whose row stays), a missing user or a stored
  // value that is no bcrypt hash: false. A failed lookup is an error.
  core::Result<bool> Verify(const Users& users, const std::string& user,
                            const std::string& password) const;

  // What the comparisons and the memo came to since the start.
  VerificationStats stats() const;

 private:
  // Whether `password` hashes to `hash`, counted and timed.
  bool matches(const std::string& password, const std::string& hash) const;

  Compare compare_;
  std::unique_ptr<CredentialMemo> memo_;
  mutable std::atomic<std::uint64_t> matched_{0}, mismatched_{0}, failed_{0}, memoHits_{0};
  mutable core::DurationHistogram time_;
};

}  // namespace auth
