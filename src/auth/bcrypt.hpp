#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace auth {

// The cost of the dummy hash that an installation without configured bcrypt hashes compares
// against.
inline constexpr int kDummyCost = 10;

// The cost of a "$2b$NN$..." hash; nullopt for anything else.
std::optional<int> BcryptCost(std::string_view hash);

enum class Bcrypt { Matched, Mismatched, Failed };

// Whether `password` hashes to `hash` under the cost and salt that `hash` carries. Only bcrypt
// values are tried: libxcrypt would read anything else as another scheme (DES for two
// arbitrary characters). A NUL byte would end the password early for libxcrypt, so such a
// password never matches. Failed: libxcrypt could not hash with `hash`.
Bcrypt BcryptCompare(const std::string& password, const std::string& hash);

// A hash at `cost` of a password nobody knows.
core::Result<std::string> DummyHash(int cost);

}  // namespace auth
