#pragma once

#include <string_view>

#include "http/headers.hpp"

namespace http {

// Whether the Accept fields of a request (RFC 9110 12.5.1) name `mediaType` ("text/html") itself,
// letter case ignored, with a weight above zero. Ranges with wildcards ("*/*", "text/*") do not
// name it: only clients that ask for the type by name get it.
bool NamesMediaType(const Headers& headers, std::string_view mediaType);

}  // namespace http
