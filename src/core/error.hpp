#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace core {

// A WebDAV precondition or postcondition (RFC 4918 16) that a refusal names, answered as the
// element of a DAV:error body, e.g. CalDAV's no-uid-conflict holding the conflicting href.
struct Condition {
  std::string ns;    // namespace URI of the element
  std::string name;  // local name, "" for none
  std::string href;  // a path the element holds as DAV:href, "" for none
};

// An error that tells the protocol layer which HTTP status to answer. Answered as
// "<code> <reason>: <message>", e.g. "403 Forbidden: read-only access", or as a DAV:error body
// when it names a condition.
struct StatusError {
  int status;
  std::string message;
  Condition condition = {};
};

// The one error type of the server: either a StatusError or a plain text (answered 500).
class [[nodiscard]] Error {
 public:
  Error(StatusError s) : v_(std::move(s)) {}  // NOLINT(google-explicit-constructor)
  static Error Plain(std::string text) { return Error(std::move(text), 0); }
  // A plain error the database reported, with its SQLSTATE code (e.g. "23505").
  static Error Database(std::string text, std::string sqlState) {
    Error e(std::move(text), 0);
    e.sqlState_ = std::move(sqlState);
    return e;
  }

  // "<what>: <inner text>"; the result is a plain error that keeps the SQLSTATE.
  Error wrap(std::string_view what) && {
    std::string t(what);
    t += ": ";
    t += text();
    Error e = Plain(std::move(t));
    e.sqlState_ = std::move(sqlState_);
    return e;
  }

  // nullptr unless this is a status error.
  const StatusError* status() const { return std::get_if<StatusError>(&v_); }

  // The message of a status error, or the plain text.
  const std::string& text() const {
    if (auto* s = status()) return s->message;
    return std::get<std::string>(v_);
  }

  // The SQLSTATE of an error the database reported, "" for any other.
  const std::string& sqlState() const { return sqlState_; }

 private:
  Error(std::string text, int) : v_(std::move(text)) {}
  std::variant<StatusError, std::string> v_;
  std::string sqlState_;
};

// The HTTP status an error is answered with: a status error's own, 500 for any other.
inline int StatusOf(const Error& e) { return e.status() ? e.status()->status : 500; }

// Whether the error is a status error with that status.
inline bool IsStatus(const Error& e, int status) {
  return e.status() && e.status()->status == status;
}
inline bool IsNotFound(const Error& e) { return IsStatus(e, 404); }
inline bool IsForbidden(const Error& e) { return IsStatus(e, 403); }

}  // namespace core
