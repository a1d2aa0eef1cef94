/*
 * Gives core functions one return type holding either a value or a core::Error. The helpers build
 * just the error half as tl::unexpected<Error>, which converts to Result<T> for whichever T the
 * caller returns.
 */
#pragma once

#include <tl/expected.hpp>

#include "core/error.hpp"

namespace core {

template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using tl::expected<T, Error>::expected;
  // Deliberately implicit, so that a function declared to return Result can return a plain
  // tl::expected directly.
  Result(tl::expected<T, Error> e) : tl::expected<T, Error>(std::move(e)) {}  // NOLINT
};

inline tl::unexpected<Error> statusError(int status, std::string message) {
  return tl::unexpected<Error>(Error(StatusError{status, std::move(message)}));
}

// A refusal that names the WebDAV condition it failed (RFC 4918 16).
inline tl::unexpected<Error> conditionError(int status, Condition condition, std::string message) {
  return tl::unexpected<Error>(
      Error(StatusError{status, std::move(message), std::move(condition)}));
}

inline tl::unexpected<Error> plainError(std::string text) {
  return tl::unexpected<Error>(Error::Plain(std::move(text)));
}

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

// Success value for Result<void>.
inline Result<void> ok() { return {}; }

}  // namespace core
