#pragma once

#include <string>
#include <string_view>

namespace http {

// Escapes text for HTML (and XML) character data and quoted attribute values: & < > " ' become
// character references.
std::string HtmlEscape(std::string_view text);

}  // namespace http
