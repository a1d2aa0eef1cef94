#pragma once

#include <string>
#include <string_view>

namespace store {

// The entity tag of a stored text: a quoted hex digest (the first 32 hex digits of its SHA-256),
// so that the tag changes whenever the text does.
std::string EntityTag(std::string_view storedText);

}  // namespace store
