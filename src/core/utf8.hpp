#pragma once

#include <cstddef>
#include <string_view>

namespace core {

// The length of the well-formed UTF-8 sequence at text[i] (RFC 3629 4: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when it is malformed or cut short.
std::size_t Utf8Length(std::string_view text, std::size_t i);

// True when the text is well-formed UTF-8 without NUL bytes: what a PostgreSQL text value
// accepts.
bool IsUtf8Text(std::string_view text);

}  // namespace core
