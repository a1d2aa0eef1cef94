#pragma once

#include <cstdint>

#include "core/histogram.hpp"

namespace auth {

// The bcrypt comparisons of logins since the start.
struct VerificationStats {
  std::uint64_t matched = 0;
  std::uint64_t mismatched = 0;     // wrong passwords and unknown users alike
  std::uint64_t failed = 0;         // libxcrypt could not hash with the stored value
  core::HistogramSnapshot seconds;  // how long each comparison took
  bool memo = false;                // server.auth_cache_seconds is above 0
  std::uint64_t memoHits = 0;       // matches the memo answered without bcrypt
};

}  // namespace auth
