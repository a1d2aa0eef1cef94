#pragma once

#include <chrono>
#include <string>

#include "config/config.hpp"
#include "core/result.hpp"

namespace setup {

// The stored form of `u`'s password: a bcrypt hash as given, or one of the plain password or of
// what password_cmd prints (run through "sh -c" within `timeout`, its output trimmed). An empty
// password, a command that fails, times out or prints nothing, and a password bcrypt cannot take
// whole (over 72 bytes, a NUL byte) are errors.
core::Result<std::string> StoredPassword(const config::User& u, std::chrono::seconds timeout);

}  // namespace setup
