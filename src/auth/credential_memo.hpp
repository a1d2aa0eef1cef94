#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace auth {

// Remembers for a while that a password matched a stored bcrypt hash, so that a client that sends
// its credentials with every request does not pay a bcrypt comparison each time. Entries are
// keyed by an HMAC-SHA-256, under a key made at random for this process, of the stored hash and
// the password: the password itself is never kept, and since the stored hash (read on every
// request) is part of the key, a changed password misses at once. Only matches are remembered.
// At most `capacity` entries are kept; when full, expired ones go first, then all.
class CredentialMemo {
 public:
  using Clock = std::chrono::steady_clock;

  CredentialMemo(std::chrono::seconds ttl, std::size_t capacity);

  // Whether `password` matched `storedHash` less than the time to live ago.
  bool matched(std::string_view storedHash, std::string_view password, Clock::time_point now);
  void remember(std::string_view storedHash, std::string_view password, Clock::time_point now);

 private:
  std::string keyOf(std::string_view storedHash, std::string_view password) const;

  std::chrono::seconds ttl_;
  std::size_t capacity_;
  std::string secret_;
  std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> expires_;
};

}  // namespace auth
