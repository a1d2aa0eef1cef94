#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace store {

// A statement text with each placeholder "@<letter>" replaced by what `names` gives that letter
// (a table or column name of ours, never outside input). A placeholder `names` does not know, or
// an "@" that ends the text, is refused: "unknown placeholder @<letter> in: <text>".
core::Result<std::string> FillTemplate(std::string_view text,
                                       const std::map<char, std::string>& names);

}  // namespace store
