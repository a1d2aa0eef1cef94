#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace http {

// A listen address split into its parts. An empty host means every local address.
struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::uint16_t port = 0;
};

// Splits "host:port", ":port" or "[v6addr]:port". The port must be decimal; an empty
// one means any free port. Errors are the bare
// reasons: "missing port in address", "too many colons in address", "missing ']' in address",
// "unexpected '[' in address", "unexpected ']' in address", "unknown port", "invalid port".
core::Result<HostPort> SplitHostPort(std::string_view address);

}  // namespace http
