/*
 * Keeps a table from keyed digests of stored hash and password to expiry times. A lookup and a
 * later remember() meet because both derive the same digest, and one mutex guards the table.
 */
#include "auth/credential_memo.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace auth {

CredentialMemo::CredentialMemo(std::chrono::seconds ttl, std::size_t capacity)
    : ttl_(ttl), capacity_(capacity), secret_(32, '\0') {
  if (RAND_bytes(reinterpret_cast<unsigned char*>(secret_.data()),
                 static_cast<int>(secret_.size())) != 1) {
    throw std::runtime_error("no random bytes for the credential memo");
  }
}

std::string CredentialMemo::keyOf(std::string_view storedHash, std::string_view password) const {
  std::string message(storedHash);
  // The NUL marks where the hash ends: without it, "ab" with "c" and "a" with "bc" would give the
  // same message.
  message += '\0';
  message += password;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &len);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

bool CredentialMemo::matched(std::string_view storedHash, std::string_view password,
                             Clock::time_point now) {
  const std::string key = keyOf(storedHash, password);
  // Taken after the digest is computed, so threads do not wait for each other's hashing.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = expires_.find(key);
  if (it == expires_.end()) return false;
  // An entry ends at its expiry time exactly: remembered at 100 s with a ttl of 60 s, it misses
  // from 160 s on.
  if (it->second <= now) {
    expires_.erase(it);
    return false;
  }
  return true;
}

void CredentialMemo::remember(std::string_view storedHash, std::string_view password,
                              Clock::time_point now) {
  const std::string key = keyOf(storedHash, password);
  std::lock_guard<std::mutex> lock(mu_);
  // Renewing a known key does not grow the table, so it evicts nothing.
  if (expires_.size() >= capacity_ && !expires_.contains(key)) {
    std::erase_if(expires_, [&](const auto& entry) { return entry.second <= now; });
    if (expires_.size() >= capacity_) expires_.clear();
  }
  expires_[key] = now + ttl_;
}

}  // namespace auth
