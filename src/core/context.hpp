#pragma once

#include <optional>
#include <string>

namespace core {

// What travels with one request into the backend. The router stores the authenticated user's
// principal path here ("<base path>/<user>/"); nothing else about the user is carried.
struct Context {
  std::optional<std::string> principal;

  static Context Background() { return {}; }
  Context withPrincipal(std::string p) const {
    Context c = *this;
    c.principal = std::move(p);
    return c;
  }
};

}  // namespace core
