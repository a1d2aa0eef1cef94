#pragma once

#include <string>
#include <string_view>

namespace store {

// The entity tag of a stored text: a quoted hex digest (the first 32 hex digits of its SHA-256),
// so that the tag changes whenever the text does.
std::string EntityTag(std::string_view storedText);

// The entity tag a reader who does not see the object whole is given for the stored tag: a
// quoted hex HMAC-SHA-256 of it under the installation's `key`. It changes whenever the stored
// object does, and cannot be recomputed from what the reader sees plus a guess of what the
// privacy filter hides.
std::string ReaderTag(std::string_view storedTag, std::string_view key);

}  // namespace store
