/*
 * Checks passwords and turns the principal carried by a request into the plain user name that the
 * other methods use for access decisions.
 */
#include "backend/db.hpp"
#include "core/path.hpp"
#include "store/collections.hpp"

namespace backend {

core::Result<bool> DBBackend::VerifyUser(const core::Context&, const std::string& user,
                                         const std::string& password) const {
  // The users and hashes of one configuration, whatever a reload does meanwhile.
  const auto conf = configured();
  // Passed as a callback, so the stored password is looked up only when Verify calls it. It
  // captures this and is meant for the duration of that call.
  const auto passwordOf = [this](const std::string& name) {
    return store::PasswordOf(*pool, name);
  };
  return authenticator->Verify({conf->directory, conf->dummyHashes, passwordOf}, user, password);
}

core::Result<std::string> DBBackend::CurrentUserPrincipal(const core::Context& ctx) const {
  if (!ctx.principal) return core::plainError("no principal in context");
  return *ctx.principal;
}

std::string DBBackend::getUsername(const core::Context& ctx) const {
  return ctx.principal ? core::PrincipalName(*ctx.principal, prefix) : "";
}

}  // namespace backend
