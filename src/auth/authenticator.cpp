#include "auth/authenticator.hpp"

#include <utility>

#include "core/utf8.hpp"

namespace auth {

namespace {

// Credentials the memo holds at most (a few hundred bytes each).
constexpr std::size_t kMemoEntries = 10000;

}  // namespace

Authenticator::Authenticator(std::chrono::seconds memoTtl, Compare compare)
    : compare_(std::move(compare)) {
  if (memoTtl > std::chrono::seconds::zero()) {
    memo_ = std::make_unique<CredentialMemo>(memoTtl, kMemoEntries);
  }
}

bool Authenticator::matches(const std::string& password, const std::string& hash) const {
  const auto started = std::chrono::steady_clock::now();
  const Bcrypt outcome = compare_(password, hash);
  time_.observe(std::chrono::steady_clock::now() - started);
  std::atomic<std::uint64_t>& counter = outcome == Bcrypt::Matched      ? matched_
                                        : outcome == Bcrypt::Mismatched ? mismatched_
                                                                        : failed_;
  counter.fetch_add(1, std::memory_order_relaxed);
  return outcome == Bcrypt::Matched;
}

core::Result<bool> Authenticator::Verify(const Users& users, const std::string& user,
                                         const std::string& password) const {
  // No configured name holds bytes that are not UTF-8 text, and the database would refuse to
  // compare them: such a name is an unknown user. So is a user taken out of the configuration,
  // whose row and password stay in the database.
  if (!core::IsUtf8Text(user) || !users.directory.isConfiguredUser(user)) {
    // The same round trip to the database as a known user's, so that neither step tells.
    (void)users.passwordOf(core::IsUtf8Text(user) ? user : std::string());
    (void)matches(password, users.dummies.unknown());
    return false;
  }
  auto stored = users.passwordOf(user);
  // A store that cannot be asked is no wrong password: answering 401 would make clients
  // discard credentials that are right.
  if (!stored) return core::fail(std::move(stored).error());
  if (!*stored || !(*stored)->starts_with("$2")) {
    (void)matches(password, users.dummies.unknown());
    return false;
  }
  const auto now = CredentialMemo::Clock::now();
  if (memo_ && memo_->matched(**stored, password, now)) {
    memoHits_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  const bool matched = matches(password, **stored);
  for (const std::string& padding : users.dummies.padding(**stored)) {
    (void)compare_(password, padding);
  }
  if (matched && memo_) memo_->remember(**stored, password, now);
  return matched;
}

VerificationStats Authenticator::stats() const {
  return VerificationStats{
      .matched = matched_.load(std::memory_order_relaxed),
      .mismatched = mismatched_.load(std::memory_order_relaxed),
      .failed = failed_.load(std::memory_order_relaxed),
      .seconds = time_.snapshot(),
      .memo = memo_ != nullptr,
      .memoHits = memoHits_.load(std::memory_order_relaxed),
  };
}

}  // namespace auth
