#pragma once

// What every HTML page of the server shares: its head and the headers it is sent with.

#include <string>
#include <string_view>

#include "http/response.hpp"

namespace web {

// "<!DOCTYPE html>" up to and including "<body>": UTF-8, a viewport for small screens, the
// escaped `title`, and `style` as the one inline style sheet (none when empty; the page's
// Content-Security-Policy must allow it by its hash).
std::string PageHead(std::string_view title, std::string_view style = {});

// Answers `status` with `html`: Content-Type "text/html; charset=utf-8", no sniffing, no caching
// (pages show personal data), no framing, no referrer to other sites, and `contentSecurityPolicy`.
void WritePage(http::ResponseWriter& w, int status, std::string_view html,
               std::string_view contentSecurityPolicy);

}  // namespace web
