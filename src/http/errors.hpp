#pragma once

#include "core/error.hpp"
#include "http/response.hpp"

// The one translation of an error into an answer, for every handler.
namespace http {

// A status error answers its status with "<code> <reason>: <message>" in the plain error form;
// any other error answers 500 "Internal Server Error": its text may hold what only the log
// should see (a database message), so the caller logs it. A 503 carries "Retry-After: 2".
void WriteErrorAnswer(ResponseWriter& w, const core::Error& err);

// The same for WebDAV answers, except that a status error naming a condition (RFC 4918 16)
// answers a DAV:error body (application/xml) holding the condition's element, with its href
// when it has one, and the message as DAV:responsedescription.
void WriteDavErrorAnswer(ResponseWriter& w, const core::Error& err);

}  // namespace http
