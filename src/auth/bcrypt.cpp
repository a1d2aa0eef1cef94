/*
 * Reads the cost out of bcrypt hashes, compares passwords with them and makes dummy hashes, using
 * libxcrypt's reentrant calls with a work area allocated for each call.
 */
#include "auth/bcrypt.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

namespace auth {

namespace {

// A hash at kDummyCost of a password nobody knows.
constexpr const char* kDummyHash = "$2b$10$iT2gLh7V9xcL6H7SqNEW5.w.4aMgKdRRL/mgOWOpQU7EZ9dDv2WRG";

}  // namespace

std::optional<int> BcryptCost(std::string_view hash) {
  // The length is tested first, which makes the indexes up to 6 valid.
  if (hash.size() < 7 || !hash.starts_with("$2") || hash[3] != '$' || hash[6] != '$')
    return std::nullopt;
  const char tens = hash[4];
  const char ones = hash[5];
  if (tens < '0' || tens > '3' || ones < '0' || ones > '9') return std::nullopt;
  // For "$2b$12$..." this is 1 * 10 + 2 = 12. Values up to 39 pass, so callers check the range
  // bcrypt takes.
  return (tens - '0') * 10 + (ones - '0');
}

Bcrypt BcryptCompare(const std::string& password, const std::string& hash) {
  if (!hash.starts_with("$2")) return Bcrypt::Mismatched;
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof *data);
  // libxcrypt reports failure with null or with a string that starts with '*', which no bcrypt
  // hash does.
  if (out == nullptr || out[0] == '*') return Bcrypt::Failed;
  const std::size_t len = std::strlen(out);
  // Equal lengths keep the constant-time comparison inside both buffers.
  const bool same = len == hash.size() && CRYPTO_memcmp(out, hash.data(), len) == 0 &&
                    password.find('\0') == std::string::npos;
  return same ? Bcrypt::Matched : Bcrypt::Mismatched;
}

core::Result<std::string> DummyHash(int cost) {
  if (cost == kDummyCost) return std::string(kDummyHash);
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  auto data = std::make_unique<crypt_data>();
  // With null for the random bytes, libxcrypt draws the salt from the system itself.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt) ==
      nullptr) {
    return core::plainError("cannot make a bcrypt salt");
  }
  const char* out = crypt_rn("no password is this", salt, data.get(), sizeof *data);
  if (out == nullptr || out[0] == '*') return core::plainError("cannot make a bcrypt hash");
  return std::string(out);
}

}  // namespace auth
