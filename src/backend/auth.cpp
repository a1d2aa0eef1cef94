#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "backend/db.hpp"
#include "core/path.hpp"
#include "core/utf8.hpp"
#include "store/collections.hpp"

namespace backend {

namespace {

// A cost-10 hash of a password nobody knows. Unknown users are compared against it, so that a
// login takes as long whether or not the user exists.
constexpr const char* kDummyHash = "$2b$10$iT2gLh7V9xcL6H7SqNEW5.w.4aMgKdRRL/mgOWOpQU7EZ9dDv2WRG";

// Whether `password` hashes to `hash` under the cost and salt that `hash` carries. Only bcrypt
// values are tried: libxcrypt would read anything else as another scheme (DES for two
// arbitrary characters). A NUL byte would end the password early for libxcrypt, so such a
// password never matches.
bool bcryptMatches(const std::string& password, const std::string& hash) {
  if (!hash.starts_with("$2")) return false;
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof *data);
  if (out == nullptr || out[0] == '*') return false;
  const std::size_t len = std::strlen(out);
  return len == hash.size() && CRYPTO_memcmp(out, hash.data(), len) == 0 &&
         password.find('\0') == std::string::npos;
}

}  // namespace

core::Result<bool> DBBackend::VerifyUser(const core::Context&, const std::string& user,
                                         const std::string& password) const {
  // No configured name holds bytes that are not UTF-8 text, and the database would refuse to
  // compare them: such a name is an unknown user. So is a user taken out of the configuration,
  // whose row and password stay in the database.
  if (!core::IsUtf8Text(user) || !directory.isConfiguredUser(user)) {
    (void)bcryptMatches(password, kDummyHash);
    return false;
  }
  auto stored = store::PasswordOf(*pool, user);
  // A store that cannot be asked is no wrong password: answering 401 would make clients
  // discard credentials that are right.
  if (!stored) return core::fail(std::move(stored).error());
  if (!*stored || !(*stored)->starts_with("$2")) {
    (void)bcryptMatches(password, kDummyHash);
    return false;
  }
  return bcryptMatches(password, **stored);
}

core::Result<std::string> DBBackend::CurrentUserPrincipal(const core::Context& ctx) const {
  if (!ctx.principal) return core::plainError("no principal in context");
  return *ctx.principal;
}

std::string DBBackend::getUsername(const core::Context& ctx) const {
  return ctx.principal ? core::PrincipalName(*ctx.principal, prefix) : "";
}

}  // namespace backend
