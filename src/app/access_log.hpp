#pragma once

#include <string>

#include "http/server.hpp"

namespace app {

// The access log line of one answered request, without the time stamp:
// "access: <method> <path> <status> <body bytes out> <duration>ms <user>", e.g.
// "access: PROPFIND /alice/calendars/work/ 207 5123 12.4ms alice". Method, path and user are
// percent-encoded like a path (no space, control character or byte above 0x7f is left); what is
// not known (the head was never read, nobody logged in) is "-".
std::string AccessLine(const http::Answered& a);

// Writes AccessLine to the log; an observer for http::ServerOptions::onAnswered.
void LogAccess(const http::Answered& a);

}  // namespace app
