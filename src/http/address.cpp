/*
 * Splits a listen address at its last colon, checks the host by whether it opens with a bracket,
 * then reads the port digit by digit. The first check that fails decides the error.
 */
#include "http/address.hpp"

namespace http {

core::Result<HostPort> SplitHostPort(std::string_view address) {
  // An IPv6 literal has colons of its own, so only the last one can separate: "[::1]:80" gives
  // "[::1]" and "80".
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return core::plainError("missing port in address");
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);

  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') {
      return core::plainError(host.find(']') == std::string_view::npos
                                  ? "missing ']' in address"
                                  : "too many colons in address");
    }
    // The first and last characters differ here, so the host has at least two bytes and the
    // subtraction cannot wrap.
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) {
      return core::plainError(host.find('[') != std::string_view::npos
                                  ? "unexpected '[' in address"
                                  : "unexpected ']' in address");
    }
  } else {
    if (host.find(':') != std::string_view::npos) {
      return core::plainError("too many colons in address");
    }
    if (host.find('[') != std::string_view::npos) {
      return core::plainError("unexpected '[' in address");
    }
    if (host.find(']') != std::string_view::npos) {
      return core::plainError("unexpected ']' in address");
    }
  }

  // An empty port, as in "localhost:", asks for any free port.
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return core::plainError("unknown port");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so value never passes 655359 and cannot overflow, however long the
    // port is.
    if (value > 65535) return core::plainError("invalid port");
  }
  return HostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

}  // namespace http
